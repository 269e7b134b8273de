// The video pin as a capture application drives it: a published format chosen by its size,
// the pin opened in it, run with a master clock (pause, then run), stopped and closed in order.
// Every failing step leaves one line in Error() naming the step and the driver's status.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/streamclass/ks_client.h"

namespace nimbra::tool {

// The sizes the driver publishes, in its order: "640x480, 352x288, ...".
std::string OfferedSizes(const host::StreamClassHost& host);

class VideoPin {
public:
    VideoPin() = default;
    ~VideoPin();  // Close()
    VideoPin(const VideoPin&) = delete;
    VideoPin& operator=(const VideoPin&) = delete;

    // Opens the pin on the filter in the published format of this size (the driver's data
    // intersection). *notOffered when no format has this size.
    NTSTATUS Open(host::StreamClassHost& host, host::KsHandle& filter, int width, int height, bool* notOffered = nullptr);
    // A new master clock for the stream, KSSTATE_PAUSE, then KSSTATE_RUN. A run that failed is
    // still stopped by Stop and Close.
    NTSTATUS Run();
    // KSSTATE_STOP, when the pin was run.
    NTSTATUS Stop();
    // Stop, the clock dropped, the pin closed (the driver closes the stream) and the clock
    // destroyed. The status of the first step that failed.
    NTSTATUS Close();

    host::KsHandle& Handle() { return pin_; }
    bool IsOpen() const { return pin_.IsOpen(); }
    // Bytes of one picture: the format's SampleSize (at least width × height × 3).
    ULONG ImageBytes() const { return imageBytes_; }
    const std::string& Error() const { return error_; }

private:
    NTSTATUS Failed(const std::string& step, NTSTATUS status);

    host::KsHandle pin_;
    HANDLE clock_ = nullptr;
    bool running_ = false;
    ULONG imageBytes_ = 0;
    std::string error_;
};

}  // namespace nimbra::tool
