#include "host/replay/replay_device.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "host/camsim/frame_format.h"
#include "platform/usb_bus.h"

namespace nimbra::replay {

std::unique_ptr<ReplayDevice> ReplayDevice::Open(ReplayOptions options, std::string* error)
{
    std::unique_ptr<ReplayDevice> device(new ReplayDevice(std::move(options)));
    if (!SurveyTrace(device->options_.source, device->options_.device, &device->survey_, error)) return nullptr;
    if (!device->survey_.unreplayable.empty()) {
        *error = "cannot replay this trace: ";
        for (size_t i = 0; i < device->survey_.unreplayable.size(); ++i) {
            *error += (i ? "; " : "") + device->survey_.unreplayable[i];
        }
        return nullptr;
    }
    const SurveyedDevice& camera = *device->survey_.Camera();
    if (!device->conversation_.Open(device->options_.source, camera, error) ||
        !device->video_.Open(device->options_.source, camera, error)) {
        return nullptr;
    }
    if (!device->options_.clock) {
        device->options_.clock = [] {
            return static_cast<int64_t>(std::chrono::steady_clock::now().time_since_epoch().count() / 100);
        };
    }
    device->lastProgress_ = device->options_.clock();
    return device;
}

host::UsbHandshake ReplayDevice::HandleControl(const host::UsbSetupPacket& setup, std::span<uint8_t> data,
                                               size_t* actual)
{
    DeviceRequest request;
    request.kind = DeviceRequest::Kind::Control;
    request.endpoint = setup.bmRequestType & 0x80;
    request.setup = setup;
    if (!(setup.bmRequestType & 0x80)) request.outData = data;
    std::lock_guard guard(lock_);
    const host::UsbHandshake handshake = RespondLocked(request, (setup.bmRequestType & 0x80) ? data : std::span<uint8_t>(), actual);
    NoteSelectionLocked(request, handshake);
    return handshake;
}

host::UsbHandshake ReplayDevice::HandleDataOut(uint8_t endpoint, std::span<const uint8_t> data)
{
    DeviceRequest request;
    request.kind = DeviceRequest::Kind::DataOut;
    request.endpoint = endpoint;
    request.outData = data;
    size_t actual = 0;
    std::lock_guard guard(lock_);
    return RespondLocked(request, {}, &actual);
}

host::UsbHandshake ReplayDevice::HandleDataIn(uint8_t endpoint, std::span<uint8_t> buffer, size_t* actual)
{
    *actual = 0;
    std::lock_guard guard(lock_);
    if (!IsBulkVideoLocked(endpoint)) {
        DeviceRequest request;
        request.kind = DeviceRequest::Kind::DataIn;
        request.endpoint = endpoint;
        request.inLength = buffer.size();
        return RespondLocked(request, buffer, actual);
    }
    VideoStream::Unit unit;
    if (divergence_ && options_.mode == ReplayMode::Strict) return host::UsbHandshake::Nak;
    if (!video_.Peek(0, &unit)) {
        stats_.videoEnded = true;
        return host::UsbHandshake::Nak;
    }
    if (!VideoMayGoLocked(unit.submission)) return host::UsbHandshake::Nak;
    if (unit.status != 0 && unit.status != -EREMOTEIO) {
        video_.Take(unit.bytes.size());
        ++stats_.videoUnitsServed;
        ++stats_.errorUnitsServed;
        return host::UsbHandshake::Stall;
    }
    const size_t count = std::min(unit.bytes.size(), buffer.size());
    if (count != 0) std::memcpy(buffer.data(), unit.bytes.data(), count);
    *actual = count;
    if (camsim::FindFrameMarker(unit.bytes.first(count), 0, true) < count) ++stats_.markersServed;
    video_.Take(count);
    ++stats_.videoUnitsServed;
    stats_.videoBytesServed += count;
    return host::UsbHandshake::Ack;
}

// A bulk IN request on the bulk video endpoint is video, unless the recording's conversation
// still has transfers of that endpoint to come before the video started (still-image data).
// Caller holds lock_.
bool ReplayDevice::IsBulkVideoLocked(uint8_t endpoint)
{
    if (!video_.Bulk() || endpoint != video_.Endpoint()) return false;
    if (!matching_) return true;
    const uint64_t next = conversation_.NextSubmission();
    return next == 0 || next >= survey_.Camera()->videoStart;
}

host::UsbIsoOutcome ReplayDevice::HandleIsoIn(uint8_t endpoint, uint64_t /*busFrame*/, std::span<uint8_t> packet,
                                              size_t* actual)
{
    *actual = 0;
    std::lock_guard guard(lock_);
    if (endpoint != video_.Endpoint() || video_.Bulk()) return host::UsbIsoOutcome::Data;
    if (divergence_ && options_.mode == ReplayMode::Strict) return host::UsbIsoOutcome::Data;
    VideoStream::Unit unit;
    if (!video_.Peek(static_cast<uint32_t>(packet.size()), &unit)) {
        stats_.videoEnded = true;
        return host::UsbIsoOutcome::Data;  // nothing more to send: empty packets
    }
    // Held back: empty packets, which the driver passes over in every state.
    if (!VideoMayGoLocked(unit.submission)) return host::UsbIsoOutcome::Data;
    video_.Take(unit.bytes.size());
    ++stats_.videoUnitsServed;
    if (unit.guessed) ++stats_.guessedUnits;
    if (unit.status == -EXDEV && unit.bytes.empty()) {
        ++stats_.lostUnitsServed;
        return host::UsbIsoOutcome::Lost;
    }
    // A camera with a frame rate sends empty packets between its frames: nothing to copy.
    const size_t count = std::min(unit.bytes.size(), packet.size());
    if (count != 0) std::memcpy(packet.data(), unit.bytes.data(), count);
    *actual = count;
    stats_.videoBytesServed += count;
    if (camsim::FindFrameMarker(unit.bytes.first(count)) < count) ++stats_.markersServed;
    if (unit.status != 0) {
        ++stats_.errorUnitsServed;
        return host::UsbIsoOutcome::Error;
    }
    return host::UsbIsoOutcome::Data;
}

// The video does not run ahead of the driver: a unit whose transfer was submitted after a
// recorded request waits until the driver has sent that request, so that the driver sees the
// camera's answers to its own requests only after it made them. If the driver is slow to make
// it (it may need more frames than the recording run did before it asks, or it has no read
// waiting and decodes nothing), the video goes on after kVideoPatience and no longer waits for
// that request; the first request gone without is kept for the end of the run. A request the
// driver does not send is no divergence: only one it sends that the recording does not answer.
// Caller holds lock_.
bool ReplayDevice::VideoMayGoLocked(uint64_t submission)
{
    if (!matching_ || submission == 0) return true;
    const uint64_t next = conversation_.NextSubmission();
    // Once the video went on without a request, waiting for it again only slows the replay.
    if (next == 0 || next > submission || next == releasedWaitingFor_) return true;
    const int64_t now = options_.clock();
    if (now - lastProgress_ < kVideoPatience) return false;
    lastProgress_ = now;
    releasedWaitingFor_ = next;
    if (!wentOnWithout_) wentOnWithout_ = conversation_.DescribeNext();
    ++stats_.videoReleases;
    return true;
}

host::UsbHandshake ReplayDevice::RespondLocked(const DeviceRequest& request, std::span<uint8_t> in, size_t* actual)
{
    *actual = 0;
    if (!matching_) return AcceptLocked(request, in, actual);
    Conversation::Answer answer = conversation_.Respond(request);
    if (answer.diverged) {
        DivergeLocked(answer.divergence);
        return AcceptLocked(request, in, actual);
    }
    if (answer.handshake != host::UsbHandshake::Nak) {
        lastProgress_ = options_.clock();
        ++stats_.requestsMatched;
        if (conversation_.NextSubmission() > releasedWaitingFor_) releasedWaitingFor_ = 0;
    }
    const size_t count = std::min(answer.data.size(), in.size());
    if (count != 0) std::memcpy(in.data(), answer.data.data(), count);
    *actual = count;
    return answer.handshake;
}

// A device that no longer follows the recording: descriptors as recorded, selections and OUT
// data accepted, other IN requests refused at once (a request left waiting would hold the
// driver for its whole time-out, a still-image poll 32,000 times over). Caller holds lock_.
host::UsbHandshake ReplayDevice::AcceptLocked(const DeviceRequest& request, std::span<uint8_t> in, size_t* actual)
{
    *actual = 0;
    if (request.kind == DeviceRequest::Kind::DataOut) return host::UsbHandshake::Ack;
    if (request.kind == DeviceRequest::Kind::DataIn) return host::UsbHandshake::Stall;
    if (!(request.setup.bmRequestType & 0x80)) return host::UsbHandshake::Ack;
    if (request.setup.bRequest != USB_REQUEST_GET_DESCRIPTOR) return host::UsbHandshake::Stall;
    const SurveyedDevice& camera = *survey_.Camera();
    const uint8_t type = static_cast<uint8_t>(request.setup.wValue >> 8);
    const std::vector<uint8_t>* descriptor = type == USB_DEVICE_DESCRIPTOR_TYPE          ? &camera.deviceDescriptor
                                             : type == USB_CONFIGURATION_DESCRIPTOR_TYPE ? &camera.configDescriptor
                                                                                : nullptr;
    if (descriptor == nullptr) return host::UsbHandshake::Stall;
    const size_t count = std::min(descriptor->size(), in.size());
    std::memcpy(in.data(), descriptor->data(), count);
    *actual = count;
    return host::UsbHandshake::Ack;
}

void ReplayDevice::DivergeLocked(std::string text)
{
    matching_ = false;
    if (!divergence_) divergence_ = Divergence{std::move(text)};
}

void ReplayDevice::NoteSelectionLocked(const DeviceRequest& request, host::UsbHandshake handshake)
{
    if (handshake == host::UsbHandshake::Ack && request.setup.bmRequestType == 0x01 &&
        request.setup.bRequest == USB_REQUEST_SET_INTERFACE && request.setup.wIndex == 0) {
        alternate_ = static_cast<uint8_t>(request.setup.wValue);
    }
}

void ReplayDevice::BeginStop()
{
    std::lock_guard guard(lock_);
    matching_ = false;
}

std::optional<std::string> ReplayDevice::WentOnWithout() const
{
    std::lock_guard guard(lock_);
    return wentOnWithout_;
}

std::optional<Divergence> ReplayDevice::FirstDivergence() const
{
    std::lock_guard guard(lock_);
    return divergence_;
}

bool ReplayDevice::MustEnd() const
{
    std::lock_guard guard(lock_);
    return divergence_.has_value() && options_.mode == ReplayMode::Strict;
}

ReplayStats ReplayDevice::Stats() const
{
    std::lock_guard guard(lock_);
    ReplayStats stats = stats_;
    stats.videoEnded = video_.Ended();
    return stats;
}

uint8_t ReplayDevice::AlternateSetting() const
{
    std::lock_guard guard(lock_);
    return alternate_;
}

}  // namespace nimbra::replay
