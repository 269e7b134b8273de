// The camera's standard descriptors as a USB viewer reads them: the device descriptor's
// identifiers, and for each alternate setting of interface 0 its endpoints.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace nimbra::tool {

struct DeviceIdentity {
    uint16_t bcdUSB = 0;
    uint16_t idVendor = 0;
    uint16_t idProduct = 0;
    uint16_t bcdDevice = 0;
};

struct EndpointView {
    uint8_t address = 0;
    uint8_t attributes = 0;  // bits 0..1: 0 control, 1 isochronous, 2 bulk, 3 interrupt
    uint16_t maxPacketSize = 0;
};

struct AlternateView {
    uint8_t alternate = 0;
    std::vector<EndpointView> endpoints;  // in the order the descriptor set gives them
};

// False when the bytes are not an 18-byte device descriptor.
bool ReadDeviceDescriptor(std::span<const uint8_t> bytes, DeviceIdentity* identity);
// The alternate settings of interface 0 in a configuration descriptor set, every length checked
// against the set; a descriptor that runs past its end ends the walk.
std::vector<AlternateView> ReadInterfaceZero(std::span<const uint8_t> configuration);

}  // namespace nimbra::tool
