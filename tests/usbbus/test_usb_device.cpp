/*
 * Emulates one USB device for the bus tests. The constructor builds fixed device and configuration
 * descriptor bytes, and the Handle methods answer control, bulk, interrupt and isochronous traffic
 * from them with ACK, NAK or STALL. Control requests move the device between unconfigured,
 * configured and a chosen alternate setting, and a bus reset returns it to unconfigured. Tests
 * feed it bulk IN replies and an isochronous length, then read back logs of setups, OUT payloads
 * and frame numbers. Every method after construction takes the one mutex, so the bus thread and
 * the test thread may call in any order.
 */
#include "tests/usbbus/test_usb_device.h"

#include <algorithm>
#include <cstring>

#include "platform/usb_bus.h"

namespace nimbra::host::test {

namespace {

// Appends a standard 9-byte interface descriptor for interface 0 with the given alternate setting
// and endpoint count, and class 0xFF, which the select-configuration test reads back.
void AddInterface(std::vector<uint8_t>& out, uint8_t alternate, uint8_t endpoints)
{
    const uint8_t interface[9] = {9, USB_INTERFACE_DESCRIPTOR_TYPE, 0, alternate, endpoints, 0xFF, 0x01, 0x02, 0};
    out.insert(out.end(), interface, interface + 9);
}

// Appends a 7-byte endpoint descriptor. wMaxPacketSize is stored low byte first, as the USB
// standard lays it out, so 512 becomes 0x00, 0x02.
void AddEndpoint(std::vector<uint8_t>& out, uint8_t address, uint8_t attributes, uint16_t packetSize, uint8_t interval)
{
    const uint8_t endpoint[7] = {7,          USB_ENDPOINT_DESCRIPTOR_TYPE,   address, attributes,
                                 static_cast<uint8_t>(packetSize), static_cast<uint8_t>(packetSize >> 8), interval};
    out.insert(out.end(), endpoint, endpoint + 7);
}

}  // namespace

TestUsbDevice::TestUsbDevice()
{
    // The device descriptor is fixed at 18 bytes, so a request for 64 bytes gets 18.
    device_ = {18, USB_DEVICE_DESCRIPTOR_TYPE, 0x10, 0x01, 0, 0, 0, 64, 0x34, 0x12, 0x78, 0x56, 0x00, 0x01, 0, 0, 0, 1};
    config_ = {9, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, 1, 1, 0, 0x80, 50};
    // Isochronous packet size per alternate setting. Setting 0 declares 0, so its isochronous pipe
    // carries nothing.
    const uint16_t isoSizes[4] = {0, 256, 512, 512};
    for (uint8_t alternate = 0; alternate < 4; ++alternate) {
        // Setting 3 declares four endpoints because it appends the interrupt endpoint below. Each
        // count must match the endpoints actually appended.
        AddInterface(config_, alternate, alternate == 3 ? 4 : 3);
        if (alternate == 1) {
            // A class-specific descriptor between interface and endpoints: parsers skip it.
            const uint8_t classSpecific[5] = {5, 0x24, 0x01, 0x02, 0x03};
            config_.insert(config_.end(), classSpecific, classSpecific + 5);
        }
        AddEndpoint(config_, 0x83, USB_ENDPOINT_TYPE_ISOCHRONOUS, isoSizes[alternate], 1);
        AddEndpoint(config_, 0x81, USB_ENDPOINT_TYPE_BULK, 64, 0);
        AddEndpoint(config_, 0x02, USB_ENDPOINT_TYPE_BULK, 64, 0);
        if (alternate == 3) AddEndpoint(config_, 0x84, USB_ENDPOINT_TYPE_INTERRUPT, 8, 10);
    }
    // wTotalLength is patched only after everything is appended, little-endian. The header is 9
    // bytes and the four settings add 30, 35, 30 and 37, giving 141, so byte 2 is 141 and byte 3
    // is 0.
    config_[2] = static_cast<uint8_t>(config_.size());
    config_[3] = static_cast<uint8_t>(config_.size() >> 8);
}

UsbHandshake TestUsbDevice::HandleControl(const UsbSetupPacket& setup, std::span<uint8_t> data, size_t* actual)
{
    std::lock_guard guard(lock_);
    setups_.push_back(setup);
    *actual = 0;
    // Only standard device-to-host GET_DESCRIPTOR is served. wValue holds the type in its high
    // byte and the index in its low byte, so 0x0200 asks for configuration descriptor 0.
    if (setup.bmRequestType == 0x80 && setup.bRequest == USB_REQUEST_GET_DESCRIPTOR) {
        const std::vector<uint8_t>* source = nullptr;
        if (setup.wValue >> 8 == USB_DEVICE_DESCRIPTOR_TYPE) source = &device_;
        if (setup.wValue >> 8 == USB_CONFIGURATION_DESCRIPTOR_TYPE) source = &config_;
        // Other types, such as string descriptors, and any nonzero index STALL with nothing
        // transferred.
        if (source == nullptr || (setup.wValue & 0xFF) != 0) return UsbHandshake::Stall;
        *actual = std::min(source->size(), data.size());
        std::memcpy(data.data(), source->data(), *actual);
        return UsbHandshake::Ack;
    }
    if (setup.bmRequestType == 0x00 && setup.bRequest == USB_REQUEST_SET_CONFIGURATION) {
        // Only configuration values 0 and 1 exist, and selecting either drops back to alternate
        // setting 0.
        if (setup.wValue > 1) return UsbHandshake::Stall;
        configuration_ = static_cast<uint8_t>(setup.wValue);
        alternate_ = 0;
        return UsbHandshake::Ack;
    }
    if (setup.bmRequestType == 0x01 && setup.bRequest == USB_REQUEST_SET_INTERFACE) {
        // SET_INTERFACE needs a configured device and interface 0. Setting 2 and anything above 3
        // STALL, which gives the tests a refusal that comes from the device itself.
        if (configuration_ == 0 || setup.wIndex != 0 || setup.wValue == 2 || setup.wValue > 3) return UsbHandshake::Stall;
        alternate_ = static_cast<uint8_t>(setup.wValue);
        return UsbHandshake::Ack;
    }
    // CLEAR_FEATURE to an endpoint with feature 0 is acknowledged whatever endpoint wIndex names.
    // No halt state is kept on the device side.
    if (setup.bmRequestType == 0x02 && setup.bRequest == USB_REQUEST_CLEAR_FEATURE && setup.wValue == 0) {
        return UsbHandshake::Ack;
    }
    return UsbHandshake::Stall;
}

UsbHandshake TestUsbDevice::HandleDataOut(uint8_t endpoint, std::span<const uint8_t> data)
{
    std::lock_guard guard(lock_);
    // Only bulk OUT 0x02 accepts data, and each accepted transfer is logged as its own entry.
    if (endpoint != 0x02) return UsbHandshake::Stall;
    received_.emplace_back(data.begin(), data.end());
    return UsbHandshake::Ack;
}

UsbHandshake TestUsbDevice::HandleDataIn(uint8_t endpoint, std::span<uint8_t> buffer, size_t* actual)
{
    std::lock_guard guard(lock_);
    if (endpoint != 0x81 && endpoint != 0x84) return UsbHandshake::Stall;
    // The interrupt endpoint is accepted but always NAKs. Bulk IN NAKs until a reply is queued, so
    // the host keeps retrying it frame after frame.
    if (endpoint == 0x84 || replies_.empty()) return UsbHandshake::Nak;
    std::vector<uint8_t> reply = std::move(replies_.front());
    replies_.pop_front();
    // Logs the frame last announced through OnBusFrame, so the value is only as fresh as the bus's
    // last notification.
    replyFrames_.push_back(busFrame_);
    *actual = std::min(reply.size(), buffer.size());
    if (*actual != 0) std::memcpy(buffer.data(), reply.data(), *actual);
    return UsbHandshake::Ack;
}

UsbIsoOutcome TestUsbDevice::HandleIsoIn(uint8_t /*endpoint*/, uint64_t busFrame, std::span<uint8_t> packet,
                                         size_t* actual)
{
    std::lock_guard guard(lock_);
    isoFrames_.push_back(busFrame);
    *actual = std::min(isoLength_, packet.size());
    // Every byte is the frame number's low byte, so frame 300 fills the packet with 44. The
    // endpoint is ignored and the outcome is always Data.
    std::memset(packet.data(), static_cast<uint8_t>(busFrame), *actual);
    return UsbIsoOutcome::Data;
}

void TestUsbDevice::OnBusFrame(uint64_t busFrame)
{
    std::lock_guard guard(lock_);
    busFrame_ = busFrame;
}

void TestUsbDevice::OnBusReset()
{
    std::lock_guard guard(lock_);
    // A reset is counted, and configuration and alternate fall back to 0, so the host must
    // configure again.
    ++resets_;
    configuration_ = 0;
    alternate_ = 0;
}

void TestUsbDevice::QueueReply(std::vector<uint8_t> reply)
{
    std::lock_guard guard(lock_);
    replies_.push_back(std::move(reply));
}

void TestUsbDevice::SetIsoLength(size_t length)
{
    std::lock_guard guard(lock_);
    isoLength_ = length;
}

// The accessors return copies taken under the lock, so a test can inspect them while the bus
// thread keeps adding entries.
std::vector<UsbSetupPacket> TestUsbDevice::Setups() const
{
    std::lock_guard guard(lock_);
    return setups_;
}

std::vector<std::vector<uint8_t>> TestUsbDevice::Received() const
{
    std::lock_guard guard(lock_);
    return received_;
}

std::vector<uint64_t> TestUsbDevice::IsoFrames() const
{
    std::lock_guard guard(lock_);
    return isoFrames_;
}

std::vector<uint64_t> TestUsbDevice::ReplyFrames() const
{
    std::lock_guard guard(lock_);
    return replyFrames_;
}

uint32_t TestUsbDevice::Resets() const
{
    std::lock_guard guard(lock_);
    return resets_;
}

uint8_t TestUsbDevice::Configuration() const
{
    std::lock_guard guard(lock_);
    return configuration_;
}

uint8_t TestUsbDevice::Alternate() const
{
    std::lock_guard guard(lock_);
    return alternate_;
}

}  // namespace nimbra::host::test
