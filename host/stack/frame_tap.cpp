// The recording device model in front of the simulated camera.
#include "host/stack/frame_tap.h"

#include <algorithm>

namespace nimbra::host {

UsbHandshake FrameTap::HandleControl(const UsbSetupPacket& setup, std::span<uint8_t> data, size_t* actual)
{
    return camera_.HandleControl(setup, data, actual);
}

UsbHandshake FrameTap::HandleDataOut(uint8_t endpoint, std::span<const uint8_t> data)
{
    return camera_.HandleDataOut(endpoint, data);
}

// The camera starts a frame only inside an IN call for video, so looking after each one sees
// every frame.
UsbHandshake FrameTap::HandleDataIn(uint8_t endpoint, std::span<uint8_t> buffer, size_t* actual)
{
    const UsbHandshake handshake = camera_.HandleDataIn(endpoint, buffer, actual);
    NoteFrames();
    return handshake;
}

UsbIsoOutcome FrameTap::HandleIsoIn(uint8_t endpoint, uint64_t busFrame, std::span<uint8_t> packet, size_t* actual)
{
    const UsbIsoOutcome outcome = camera_.HandleIsoIn(endpoint, busFrame, packet, actual);
    NoteFrames();
    return outcome;
}

void FrameTap::OnBusFrame(uint64_t busFrame)
{
    camera_.OnBusFrame(busFrame);
}

void FrameTap::OnBusReset()
{
    camera_.OnBusReset();
}

void FrameTap::StartRecording()
{
    std::lock_guard lock(mutex_);
    frames_.clear();
    keptBytes_ = 0;
    front_ = 1;
    seen_ = camera_.FramesStarted();
    recording_ = true;
}

std::optional<std::vector<uint8_t>> FrameTap::Take(uint64_t number)
{
    std::lock_guard lock(mutex_);
    while (!frames_.empty() && front_ < number) DropOldestLocked();
    if (frames_.empty() || front_ != number) return std::nullopt;
    const KeptFrame& kept = frames_.front();
    std::vector<uint8_t> frame(kept.header.begin(), kept.header.end());
    frame.insert(frame.end(), kept.data->begin(), kept.data->end());
    return frame;
}

void FrameTap::NoteFrames()
{
    std::lock_guard lock(mutex_);
    if (!recording_) return;
    const uint64_t started = camera_.FramesStarted();
    if (started == seen_) return;
    seen_ = started;  // one call starts at most one frame
    const std::vector<uint8_t> bytes = camera_.LastFrame();
    KeptFrame kept;
    const size_t headerBytes = std::min(bytes.size(), kept.header.size());
    std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(headerBytes), kept.header.begin());
    const auto data = bytes.begin() + static_cast<std::ptrdiff_t>(headerBytes);
    if (!frames_.empty() && std::equal(data, bytes.end(), frames_.back().data->begin(), frames_.back().data->end())) {
        kept.data = frames_.back().data;
    } else {
        kept.data = std::make_shared<const std::vector<uint8_t>>(data, bytes.end());
        keptBytes_ += kept.data->size();
    }
    frames_.push_back(std::move(kept));
    while (frames_.size() > 1 && (keptBytes_ > kKeptBytes || frames_.size() > kKeptFrames)) DropOldestLocked();
}

// Data is counted once, by the first frame that holds it; a later one may take it over.
void FrameTap::DropOldestLocked()
{
    const auto data = frames_.front().data;
    frames_.pop_front();
    ++front_;
    if (frames_.empty() || frames_.front().data != data) keptBytes_ -= data->size();
}

}  // namespace nimbra::host
