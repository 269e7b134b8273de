// A USB device model that answers from a recorded trace instead of simulating the camera: the
// recorded descriptors, the recorded answers to configuration and interface selection, the
// recorded reply to each bulk request in order, and the recorded video. See README.md.
// All USB calls come from the bus's host-controller thread; the other methods may be called
// from any thread (one lock guards the state).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/replay/replay_conversation.h"
#include "host/replay/replay_video.h"
#include "host/replay/trace_survey.h"
#include "host/usbbus/usb_device_model.h"

namespace nimbra::replay {

enum class ReplayMode {
    Strict,     // the first divergence ends the run
    VideoOnly,  // after the first divergence only the video is answered
};

struct ReplayOptions {
    TraceSource source;
    std::optional<DeviceAddress> device;  // the camera in a trace of several devices
    ReplayMode mode = ReplayMode::Strict;
    // Host time in 100 ns units (the host clock); measures how long the video has waited.
    std::function<int64_t()> clock;
};

// The first request of the live driver that the recording does not answer.
struct Divergence {
    std::string text;  // which request, what the recording expected, what came
};

struct ReplayStats {
    uint64_t requestsMatched = 0;   // control and bulk requests answered from the recording
    uint64_t videoUnitsServed = 0;  // isochronous packets or bulk video transfers
    uint64_t videoBytesServed = 0;
    uint64_t markersServed = 0;     // units that start a frame
    uint64_t errorUnitsServed = 0;  // packets served marked in error
    uint64_t lostUnitsServed = 0;   // packets served as lost
    uint64_t guessedUnits = 0;      // packets whose length had to be guessed
    uint64_t videoReleases = 0;     // times the video went on although the driver lagged behind
    bool videoEnded = false;        // every recorded video unit has been served
};

class ReplayDevice : public host::UsbDeviceModel {
public:
    // Surveys the trace and opens its conversation and video. Nothing, with *error, when the
    // trace cannot be read or cannot be replayed (the reasons in one line each).
    static std::unique_ptr<ReplayDevice> Open(ReplayOptions options, std::string* error);

    host::UsbHandshake HandleControl(const host::UsbSetupPacket& setup, std::span<uint8_t> data,
                                     size_t* actual) override;
    host::UsbHandshake HandleDataOut(uint8_t endpoint, std::span<const uint8_t> data) override;
    host::UsbHandshake HandleDataIn(uint8_t endpoint, std::span<uint8_t> buffer, size_t* actual) override;
    host::UsbIsoOutcome HandleIsoIn(uint8_t endpoint, uint64_t busFrame, std::span<uint8_t> packet,
                                    size_t* actual) override;

    // The run is ending: from now on requests are accepted without matching (the recording may
    // have stopped elsewhere).
    void BeginStop();

    std::optional<Divergence> FirstDivergence() const;
    // The first recorded request the video went on without (the driver had not sent it within
    // kVideoPatience), described; the driver may have sent it later.
    std::optional<std::string> WentOnWithout() const;
    // Strict mode after a divergence: the run must end.
    bool MustEnd() const;
    ReplayStats Stats() const;
    const TraceSurvey& Survey() const { return survey_; }
    // The alternate setting of interface 0 last selected (SET_INTERFACE answered with success).
    uint8_t AlternateSetting() const;

    // How long (host time, 100 ns units) the video waits for a recorded request the driver has
    // not sent yet before it goes on without it.
    static constexpr int64_t kVideoPatience = 1000000;  // 100 ms

private:
    explicit ReplayDevice(ReplayOptions options) : options_(std::move(options)) {}

    // Answers one request from the conversation, or as a plain device once it no longer counts.
    host::UsbHandshake RespondLocked(const DeviceRequest& request, std::span<uint8_t> in, size_t* actual);
    host::UsbHandshake AcceptLocked(const DeviceRequest& request, std::span<uint8_t> in, size_t* actual);
    bool IsBulkVideoLocked(uint8_t endpoint);
    // Whether the video unit from `submission` may be served now.
    bool VideoMayGoLocked(uint64_t submission);
    void DivergeLocked(std::string text);
    void NoteSelectionLocked(const DeviceRequest& request, host::UsbHandshake handshake);

    ReplayOptions options_;
    TraceSurvey survey_;
    mutable std::mutex lock_;  // guards everything below
    Conversation conversation_;
    VideoStream video_;
    ReplayStats stats_;
    std::optional<Divergence> divergence_;
    bool matching_ = true;  // false after a divergence or BeginStop
    int64_t lastProgress_ = 0;   // host time of the last matched request or video release
    uint64_t releasedWaitingFor_ = 0;  // the recorded request the video went on without
    std::optional<std::string> wentOnWithout_;
    uint8_t alternate_ = 0;
};

}  // namespace nimbra::replay
