// The recorded conversation of the camera: every control transfer and every bulk or interrupt
// transfer that is not video, in the order they completed. Each request the live driver sends
// is matched against the next one recorded and answered as the camera answered it then.
//
// Matching: a control request matches when its 8 setup bytes are equal; a data OUT transfer
// when its endpoint and bytes are equal; a data IN transfer when its endpoint and requested
// length are equal. The recorded outcome is the answer: data and ACK, STALL for a stall, NAK
// (no answer) for a transfer the recording shows cancelled or never completed. An IN request
// that does not match the next recorded transfer is left waiting (NAK), as a device that has
// nothing to send would; any other request that does not match is a divergence.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/replay/recorded_transfer.h"
#include "host/replay/trace_survey.h"
#include "host/usbbus/usb_device_model.h"

namespace nimbra::replay {

// A request as the device sees it on the wire.
struct DeviceRequest {
    enum class Kind { Control, DataOut, DataIn };
    Kind kind = Kind::Control;
    uint8_t endpoint = 0;  // address with the direction bit; 0x00 or 0x80 for control
    host::UsbSetupPacket setup{};
    std::span<const uint8_t> outData;
    size_t inLength = 0;
};

// "SET_INTERFACE interface 0 alternate 8", "bulk OUT 0x04: 1f 00 03 00", "bulk IN 0x83, 16 bytes".
std::string DescribeRequest(const DeviceRequest& request);
// The same for a recorded transfer, with its record number and outcome.
std::string DescribeRecorded(const RecordedTransfer& transfer);
// Up to 16 bytes in hex, "…" after more.
std::string HexBytes(std::span<const uint8_t> bytes);

class Conversation {
public:
    // The camera's conversation; `videoEndpoint`'s transfers from `videoStart` on are video.
    bool Open(const TraceSource& source, const SurveyedDevice& camera, std::string* error);

    struct Answer {
        host::UsbHandshake handshake = host::UsbHandshake::Nak;
        std::span<const uint8_t> data;  // IN data, valid until the next call
        bool diverged = false;          // the request matches nothing: `divergence` says how
        std::string divergence;
    };
    Answer Respond(const DeviceRequest& request);

    // Submission record of the next recorded transfer still to be matched; 0 when none is left.
    uint64_t NextSubmission();
    // What the recording expects next, for reports ("nothing: the recording's conversation ended").
    std::string DescribeNext();

private:
    bool Peek();  // loads head_; false when nothing is left
    bool Matches(const DeviceRequest& request, const RecordedTransfer& recorded) const;

    std::optional<TransferReader> reader_;
    uint8_t videoEndpoint_ = 0;
    uint64_t videoStart_ = 0;
    std::optional<RecordedTransfer> head_;
    bool ended_ = false;
    // The last request left waiting because the recording never answered it: the bus asks again
    // every frame until the driver withdraws it, and those polls are left waiting too.
    bool waiting_ = false;
    DeviceRequest::Kind waitingKind_ = DeviceRequest::Kind::DataIn;
    uint8_t waitingEndpoint_ = 0;
    std::vector<uint8_t> waitingBytes_;
    std::vector<uint8_t> answer_;
};

}  // namespace nimbra::replay
