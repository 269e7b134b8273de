/*
 * Replays a recorded USB conversation against a driver: each request is checked against the next
 * recorded transfer, and the recorded answer is given back. Open sets up a TransferReader that
 * skips isochronous traffic; Peek buffers one transfer in head_, skipping refusals and bulk video;
 * Respond compares the request with it through Matches and consumes it. A transfer that was never
 * answered leaves the conversation waiting, so the driver's repeats of that request are absorbed.
 */
#include "host/replay/replay_conversation.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/usb_bus.h"

namespace nimbra::replay {

namespace {

std::string Format(const char* format, unsigned a, unsigned b = 0, unsigned c = 0)
{
    char text[96];
    std::snprintf(text, sizeof text, format, a, b, c);
    return text;
}

std::string DescribeSetup(const uint8_t* s)
{
    // Setup fields are little-endian: bytes 0x00, 0x01 at offsets 2 and 3 give value 0x0100, which
    // GET_DESCRIPTOR shows as type 1 index 0.
    const unsigned value = s[2] | s[3] << 8;
    const unsigned index = s[4] | s[5] << 8;
    const unsigned length = s[6] | s[7] << 8;
    // Only standard requests (type bits 5 and 6 clear) are named; class, vendor and unknown ones
    // fall through to a hex dump of all 8 bytes.
    if ((s[0] & 0x60) == 0) {
        switch (s[1]) {
        case USB_REQUEST_GET_DESCRIPTOR:
            return Format("GET_DESCRIPTOR type %u index %u, %u bytes", value >> 8, value & 0xFF, length);
        case USB_REQUEST_SET_CONFIGURATION: return Format("SET_CONFIGURATION %u", value);
        case USB_REQUEST_SET_INTERFACE: return Format("SET_INTERFACE interface %u alternate %u", index, value);
        case USB_REQUEST_CLEAR_FEATURE: return Format("CLEAR_FEATURE %u of endpoint 0x%02X", value, index);
        default: break;
        }
    }
    return "control " + HexBytes(std::span<const uint8_t>(s, 8));
}

// Cancelled (unlinked), or never completed before the trace ended.
bool NeverAnswered(const RecordedTransfer& t)
{
    // -ENOENT, -ECONNRESET and -ESHUTDOWN are the Linux statuses of an unlinked or shut-down URB,
    // so such a completion carries no device answer.
    return !t.Completed() || t.status == -ENOENT || t.status == -ECONNRESET || t.status == -ESHUTDOWN;
}

}  // namespace

std::string HexBytes(std::span<const uint8_t> bytes)
{
    std::string text;
    // At most 16 bytes are shown; 20 bytes print as 16 pairs followed by an ellipsis.
    const size_t shown = std::min<size_t>(bytes.size(), 16);
    for (size_t i = 0; i < shown; ++i) {
        char byte[4];
        std::snprintf(byte, sizeof byte, i == 0 ? "%02x" : " %02x", bytes[i]);
        text += byte;
    }
    if (bytes.size() > shown) text += " …";
    return text;
}

std::string DescribeRequest(const DeviceRequest& request)
{
    switch (request.kind) {
    case DeviceRequest::Kind::Control: {
        const host::UsbSetupPacket& p = request.setup;
        const uint8_t s[8] = {p.bmRequestType, p.bRequest, static_cast<uint8_t>(p.wValue), static_cast<uint8_t>(p.wValue >> 8),
                              static_cast<uint8_t>(p.wIndex), static_cast<uint8_t>(p.wIndex >> 8),
                              static_cast<uint8_t>(p.wLength), static_cast<uint8_t>(p.wLength >> 8)};
        return DescribeSetup(s);
    }
    case DeviceRequest::Kind::DataOut:
        return Format("OUT 0x%02X, %u bytes: ", request.endpoint, static_cast<unsigned>(request.outData.size())) +
               HexBytes(request.outData);
    case DeviceRequest::Kind::DataIn:
        return Format("IN 0x%02X, %u bytes", request.endpoint, static_cast<unsigned>(request.inLength));
    }
    return "request";
}

std::string DescribeRecorded(const RecordedTransfer& t)
{
    std::string text;
    if (t.hasSetup) {
        text = DescribeSetup(t.setup);
    } else if (t.In()) {
        text = Format("IN 0x%02X", t.endpoint);
        if (t.requestedLengthKnown) text += Format(", %u bytes", t.requestedLength);
    } else {
        text = Format("OUT 0x%02X, %u bytes: ", t.endpoint, static_cast<unsigned>(t.outData.size())) + HexBytes(t.outData);
    }
    // The record number is the submission's, or the completion's when the trace began after the
    // submission.
    text += Format(" (record %u", static_cast<unsigned>(t.submitIndex != 0 ? t.submitIndex : t.completeIndex));
    if (!t.Completed()) {
        text += ", never completed)";
    } else if (t.status != 0) {
        text += ", status " + std::to_string(t.status) + ")";
    } else {
        text += ")";
    }
    return text;
}

bool Conversation::Open(const TraceSource& source, const SurveyedDevice& camera, std::string* error)
{
    videoEndpoint_ = camera.videoEndpoint;
    videoStart_ = camera.videoStart;
    const uint8_t video = camera.videoEndpoint;
    const bool isoVideo = camera.videoTransferType == kTransferIsochronous;
    // Isochronous transfers are never replayed here; when video is isochronous, other transfers on
    // that endpoint address are dropped too. A video endpoint of 0 disables the second test.
    reader_.emplace(camera.address.bus, camera.address.device, [video, isoVideo](uint8_t type, uint8_t endpoint) {
        if (type == kTransferIsochronous) return false;
        return !(isoVideo && endpoint == video && video != 0);
    });
    return reader_->Open(source, error);
}

bool Conversation::Peek()
{
    while (!head_ && !ended_) {
        RecordedTransfer transfer;
        if (!reader_ || !reader_->Next(&transfer)) {
            ended_ = true;
            break;
        }
        if (transfer.refused) continue;  // never reached the device
        // Bulk video on the video endpoint is skipped once it reaches videoStart_: by its
        // completion record, or, if it never completed, by its submission record.
        if (videoEndpoint_ != 0 && transfer.endpoint == videoEndpoint_ && !transfer.hasSetup &&
            (transfer.completeIndex >= videoStart_ || (!transfer.Completed() && transfer.submitIndex >= videoStart_))) {
            continue;  // bulk video
        }
        head_ = std::move(transfer);
    }
    return head_.has_value();
}

uint64_t Conversation::NextSubmission()
{
    // A transfer whose submission predates the trace has submitIndex 0; it reports 1 so that 0
    // still means nothing is left.
    return Peek() ? std::max<uint64_t>(head_->submitIndex, 1) : 0;
}

std::string Conversation::DescribeNext()
{
    if (!Peek()) return "nothing: the recording's conversation has ended";
    return DescribeRecorded(*head_);
}

bool Conversation::Matches(const DeviceRequest& request, const RecordedTransfer& t) const
{
    switch (request.kind) {
    case DeviceRequest::Kind::Control: {
        if (!t.hasSetup) return false;
        const host::UsbSetupPacket& p = request.setup;
        const uint8_t s[8] = {p.bmRequestType, p.bRequest, static_cast<uint8_t>(p.wValue), static_cast<uint8_t>(p.wValue >> 8),
                              static_cast<uint8_t>(p.wIndex), static_cast<uint8_t>(p.wIndex >> 8),
                              static_cast<uint8_t>(p.wLength), static_cast<uint8_t>(p.wLength >> 8)};
        return std::memcmp(s, t.setup, 8) == 0;
    }
    case DeviceRequest::Kind::DataOut: {
        if (t.hasSetup || t.In() || t.endpoint != request.endpoint) return false;
        if (t.submitIndex == 0) return true;  // the trace began after its submission: bytes unknown
        if (t.dataCut) {
            // A cut record holds only the first bytes sent, so the recorded bytes need only be a
            // prefix of the request's.
            return t.outData.size() <= request.outData.size() &&
                   std::equal(t.outData.begin(), t.outData.end(), request.outData.begin());
        }
        return std::equal(t.outData.begin(), t.outData.end(), request.outData.begin(), request.outData.end());
    }
    case DeviceRequest::Kind::DataIn:
        if (t.hasSetup || !t.In() || t.endpoint != request.endpoint) return false;
        // The requested length is compared only when the trace holds the submission and knew its
        // length.
        return !t.requestedLengthKnown || t.submitIndex == 0 || t.requestedLength == request.inLength;
    }
    return false;
}

Conversation::Answer Conversation::Respond(const DeviceRequest& request)
{
    Answer answer;
    const bool in = request.kind == DeviceRequest::Kind::DataIn;
    if (!Peek() || !Matches(request, *head_)) {
        // An unmatched IN gets a default answer and is not a divergence, and head_ stays for later
        // requests.
        if (in) return answer;  // an IN request may wait: the device has nothing for it
        // A repeat of the request that matched a never-answered transfer, with the same kind,
        // endpoint and bytes, is absorbed instead of diverging.
        if (waiting_ && request.kind == waitingKind_ && request.endpoint == waitingEndpoint_ &&
            std::equal(request.outData.begin(), request.outData.end(), waitingBytes_.begin(), waitingBytes_.end())) {
            return answer;
        }
        answer.diverged = true;
        answer.divergence = "the driver sent " + DescribeRequest(request) + "; the recording expects " + DescribeNext();
        return answer;
    }
    RecordedTransfer recorded = std::move(*head_);
    head_.reset();
    // Consuming head_ first means the next Peek moves on to the following transfer even when this
    // one is left unanswered.
    waiting_ = NeverAnswered(recorded);
    if (waiting_) {
        // The recording shows no answer: the driver gave up on it (or the trace ends here).
        waitingKind_ = request.kind;
        waitingEndpoint_ = request.endpoint;
        waitingBytes_.assign(request.outData.begin(), request.outData.end());
        return answer;
    }
    // -EREMOTEIO (a short read) still carries data, so it is acknowledged with the bytes received,
    // like success.
    if (recorded.status == 0 || recorded.status == -EREMOTEIO) {
        answer.handshake = host::UsbHandshake::Ack;
        answer_ = std::move(recorded.inData);
        answer.data = answer_;
        return answer;
    }
    // A stall, or an error no device-side answer can reproduce better than refusing.
    answer.handshake = host::UsbHandshake::Stall;
    return answer;
}

}  // namespace nimbra::replay
