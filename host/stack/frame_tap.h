// The camera's side of the bus, recorded: a device model in front of the simulated camera that
// forwards every USB call to it and keeps a copy of each video frame the camera starts sending
// (its bytes between the markers: the 10-byte frame header and the data), numbered from 1 in the
// order they were started since recording began. With no packet lost and no frame cut, that is
// the driver's frame number (framesCaptured, reset at the pause).
//
// Which frames the driver hands to a read is decided later, on the bus's completion path, so
// every frame is kept until a later one is asked for. An unpaced bus with a still scene sends
// many frames a second, each differing from the last only in its header (the camera does not
// re-encode an unchanged picture), so a frame keeps its header and shares its data with the
// frame before when they are equal. Memory stays bounded: beyond 64 MiB of data or 2^20 frames
// the oldest are dropped.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "host/camsim/camera.h"
#include "host/camsim/frame_format.h"
#include "host/usbbus/usb_device_model.h"

namespace nimbra::host {

class FrameTap : public UsbDeviceModel {
public:
    explicit FrameTap(camsim::Camera& camera) : camera_(camera) {}

    UsbHandshake HandleControl(const UsbSetupPacket& setup, std::span<uint8_t> data, size_t* actual) override;
    UsbHandshake HandleDataOut(uint8_t endpoint, std::span<const uint8_t> data) override;
    UsbHandshake HandleDataIn(uint8_t endpoint, std::span<uint8_t> buffer, size_t* actual) override;
    UsbIsoOutcome HandleIsoIn(uint8_t endpoint, uint64_t busFrame, std::span<uint8_t> packet,
                              size_t* actual) override;
    void OnBusFrame(uint64_t busFrame) override;
    void OnBusReset() override;

    // Starts numbering the frames the camera starts from now on at 1, forgetting those kept.
    void StartRecording();
    // The frame numbered `number`, forgetting every earlier frame; nothing when it was not seen
    // (or was dropped already).
    std::optional<std::vector<uint8_t>> Take(uint64_t number);

private:
    struct KeptFrame {
        std::array<uint8_t, camsim::kFrameHeaderSize> header{};
        std::shared_ptr<const std::vector<uint8_t>> data;  // shared with equal neighbours
    };

    // Bus thread: keeps the frame the camera started in the call just made, if any.
    void NoteFrames();
    void DropOldestLocked();

    static constexpr size_t kKeptBytes = 64u << 20;
    static constexpr size_t kKeptFrames = 1u << 20;
    camsim::Camera& camera_;
    std::mutex mutex_;  // guards everything below
    bool recording_ = false;
    uint64_t seen_ = 0;   // the camera's FramesStarted() at the last look
    uint64_t front_ = 1;  // number of frames_.front()
    size_t keptBytes_ = 0;
    std::deque<KeptFrame> frames_;
};

}  // namespace nimbra::host
