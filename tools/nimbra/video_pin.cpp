// Opening, running and closing the video pin through the client API.
#include "tools/nimbra/video_pin.h"

#include <fmt/format.h>

#include "host/stack/device_stack.h"

namespace nimbra::tool {

namespace {

// Every entry of stream 0's format array is read as a KS_DATARANGE_VIDEO. OfferedSizes and Open
// take a format's size from its VideoInfoHeader bitmap header.
const KS_DATARANGE_VIDEO* RangeOf(const HW_STREAM_INFORMATION& info, ULONG i)
{
    return reinterpret_cast<const KS_DATARANGE_VIDEO*>(info.StreamFormatsArray[i]);
}

}  // namespace

// Formats are walked in published order, with ", " before each size but the first, and no formats
// give an empty string. Ranges 640x480 then 352x288 give "640x480, 352x288".
std::string OfferedSizes(const host::StreamClassHost& host)
{
    const HW_STREAM_INFORMATION& info = host.StreamInfo(0);
    std::string offered;
    for (ULONG i = 0; i < info.NumberOfFormatArrayEntries; ++i) {
        const KS_BITMAPINFOHEADER& bitmap = RangeOf(info, i)->VideoInfoHeader.bmiHeader;
        offered += fmt::format("{}{}x{}", offered.empty() ? "" : ", ", bitmap.biWidth, bitmap.biHeight);
    }
    return offered;
}

VideoPin::~VideoPin()
{
    Close();
}

// Only the first message is kept. If Run fails and Close's stop then fails too, Error() still
// names the run step, while each call returns its own status.
NTSTATUS VideoPin::Failed(const std::string& step, NTSTATUS status)
{
    if (error_.empty()) error_ = step + " failed: " + host::StatusText(status);
    return status;
}

NTSTATUS VideoPin::Open(host::StreamClassHost& host, host::KsHandle& filter, int width, int height, bool* notOffered)
{
    if (notOffered != nullptr) *notOffered = false;
    const HW_STREAM_INFORMATION& info = host.StreamInfo(0);
    const KSDATARANGE* chosen = nullptr;
    // The first range whose width and height both equal the request is chosen, and the loop ends
    // there. Signed heights must match exactly.
    for (ULONG i = 0; i < info.NumberOfFormatArrayEntries && chosen == nullptr; ++i) {
        const KS_BITMAPINFOHEADER& bitmap = RangeOf(info, i)->VideoInfoHeader.bmiHeader;
        if (bitmap.biWidth == width && bitmap.biHeight == height) chosen = info.StreamFormatsArray[i];
    }
    if (chosen == nullptr) {
        if (notOffered != nullptr) *notOffered = true;
        error_ = fmt::format("size {}x{} is not offered ({})", width, height, OfferedSizes(host));
        return STATUS_NOT_FOUND;
    }
    std::vector<uint8_t> format;
    NTSTATUS status = host::Intersect(filter, 0, *chosen, &format, 1024);
    // An intersection shorter than KS_DATAFORMAT_VIDEOINFOHEADER becomes a failure before its
    // bytes are read as one.
    if (NT_SUCCESS(status) && format.size() < sizeof(KS_DATAFORMAT_VIDEOINFOHEADER)) status = STATUS_BUFFER_TOO_SMALL;
    if (!NT_SUCCESS(status)) return Failed("data intersection", status);
    const auto* video = reinterpret_cast<const KS_DATAFORMAT_VIDEOINFOHEADER*>(format.data());
    // For 640x480, pictureBytes is 921600. A SampleSize of 0 falls back to biSizeImage, and either
    // value is raised to 921600 when smaller.
    const ULONG pictureBytes = static_cast<ULONG>(width) * static_cast<ULONG>(height) * 3;
    imageBytes_ = video->DataFormat.SampleSize != 0 ? video->DataFormat.SampleSize
                                                    : video->VideoInfoHeader.bmiHeader.biSizeImage;
    if (imageBytes_ < pictureBytes) imageBytes_ = pictureBytes;

    // The pin opens in the format the intersection returned, not in the published range.
    status = host::OpenPin(filter, 0, *reinterpret_cast<const KSDATAFORMAT*>(format.data()), &pin_);
    if (!NT_SUCCESS(status)) return Failed("opening the video pin", status);
    return STATUS_SUCCESS;
}

// A fresh master clock for every run: stream time starts as the stream is set running, as a
// capture graph's does.
NTSTATUS VideoPin::Run()
{
    // The old clock is destroyed only after the new one has gone to the pin. clock_ keeps the new
    // clock even when that step fails, so Close destroys it.
    HANDLE previous = clock_;
    clock_ = host::CreateMasterClock();
    NTSTATUS status = host::SetMasterClock(pin_, clock_);
    if (previous != nullptr) host::DestroyMasterClock(previous);
    if (!NT_SUCCESS(status)) return Failed("setting the master clock", status);
    status = host::SetState(pin_, KSSTATE_PAUSE);
    if (!NT_SUCCESS(status)) return Failed("pausing the stream", status);
    running_ = true;  // a failed run is still stopped in order
    status = host::SetState(pin_, KSSTATE_RUN);
    if (!NT_SUCCESS(status)) return Failed("running the stream", status);
    return STATUS_SUCCESS;
}

NTSTATUS VideoPin::Stop()
{
    // running_ is cleared before the state call, so a stop that fails is not sent again by Close.
    if (!running_ || !pin_.IsOpen()) return STATUS_SUCCESS;
    running_ = false;
    const NTSTATUS status = host::SetState(pin_, KSSTATE_STOP);
    return NT_SUCCESS(status) ? status : Failed("stopping the stream", status);
}

NTSTATUS VideoPin::Close()
{
    NTSTATUS result = Stop();
    if (pin_.IsOpen()) {
        if (clock_ != nullptr) host::SetMasterClock(pin_, nullptr);
        const NTSTATUS status = host::Close(pin_);
        if (!NT_SUCCESS(status) && NT_SUCCESS(result)) result = Failed("closing the stream", status);
    }
    // The clock is detached before the pin closes and destroyed after it. It is cleared, so a
    // later Close, such as the destructor's, destroys nothing again.
    if (clock_ != nullptr) {
        host::DestroyMasterClock(clock_);
        clock_ = nullptr;
    }
    return result;
}

}  // namespace nimbra::tool
