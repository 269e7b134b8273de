// Reading the camera's descriptors.
#include "tools/nimbra/usb_descriptors.h"

namespace nimbra::tool {

namespace {

constexpr uint8_t kDeviceDescriptor = 1;
constexpr uint8_t kInterfaceDescriptor = 4;
constexpr uint8_t kEndpointDescriptor = 5;

// Reads a little-endian 16-bit value. The caller must make sure at + 1 is within bytes.
uint16_t Word(std::span<const uint8_t> bytes, size_t at)
{
    return static_cast<uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

}  // namespace

bool ReadDeviceDescriptor(std::span<const uint8_t> bytes, DeviceIdentity* identity)
{
    // The declared length (bLength, byte 0) must be at least 18 and the type (byte 1) must be 1.
    // The fields sit at fixed offsets within the descriptor.
    if (bytes.size() < 18 || bytes[0] < 18 || bytes[1] != kDeviceDescriptor) return false;
    identity->bcdUSB = Word(bytes, 2);
    identity->idVendor = Word(bytes, 8);
    identity->idProduct = Word(bytes, 10);
    identity->bcdDevice = Word(bytes, 12);
    return true;
}

std::vector<AlternateView> ReadInterfaceZero(std::span<const uint8_t> configuration)
{
    std::vector<AlternateView> alternates;
    bool inInterfaceZero = false;
    for (size_t at = 0; at + 2 <= configuration.size();) {
        const uint8_t length = configuration[at];
        // A length below 2 would stop the walk from advancing, and a length that runs past the end
        // would read outside the buffer. Either ends the walk, keeping what was gathered so far.
        if (length < 2 || at + length > configuration.size()) break;
        const uint8_t type = configuration[at + 1];
        if (type == kInterfaceDescriptor && length >= 9) {
            // Each interface descriptor decides whether the endpoints after it belong to interface
            // 0. An endpoint that comes before any interface is skipped, so back() is never called
            // on an empty vector.
            inInterfaceZero = configuration[at + 2] == 0;
            if (inInterfaceZero) alternates.push_back({configuration[at + 3], {}});
        } else if (type == kEndpointDescriptor && length >= 7 && inInterfaceZero) {
            alternates.back().endpoints.push_back(
                {configuration[at + 2], configuration[at + 3], static_cast<uint16_t>(Word(configuration, at + 4) & 0x7FF)});
        }
        at += length;
    }
    return alternates;
}

}  // namespace nimbra::tool
