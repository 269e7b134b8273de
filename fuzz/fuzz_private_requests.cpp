// libFuzzer target: the still-image application's private device-control requests, with
// fuzzed code, input bytes and buffer lengths, against the simulated camera over the host stack
// (filter handle, class driver, driver, bus). The device is started once for the process, with
// the video pin open at 160x120; each input is a few requests, with video running on another
// thread when the input asks for it.
//
// Byte 0, bit 0: video runs meanwhile (the pin goes to RUN, a thread keeps one read pending, and
// at the end the pin goes back to STOP, which completes what is pending). Then each request: one
// byte choosing the code (a known one, or the four bytes after it as any code), two bytes of
// output length and two of input length (little-endian, at most 64 KiB; the input length is cut
// to the bytes left), then the input. Pool or IRPs beyond the started device's own after an
// input are a crash, as is a request that reports more output than its buffer holds, or a read
// that does not come back once.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include "driver/driver_entry.h"
#include "host/kernel/host_kernel.h"
#include "host/stack/device_stack.h"
#include "host/streamclass/ks_client.h"
#include "interface/nimbra_interface.h"

namespace {

constexpr ULONG kCodes[] = {IOCTL_STILL_READ_COMMAND, IOCTL_STILL_DATA_READ,     IOCTL_STILL_SEND_ABORT,
                            IOCTL_STILL_PORT_WRITE,   IOCTL_STILL_PORT_READ,     IOCTL_STILL_MATCH_COMMAND,
                            IOCTL_STILL_MEMORY_WRITE, IOCTL_STILL_COMMAND,       IOCTL_STILL_READ_REPLY,
                            IOCTL_STILL_UNSUPPORTED,  IOCTL_STILL_SNAPSHOT};
constexpr size_t kCodeCount = sizeof(kCodes) / sizeof(kCodes[0]);
constexpr int kRequestsPerInput = 4;

constexpr LONG kVideoWidth = 160;
constexpr LONG kVideoHeight = 120;
constexpr ULONG kVideoFrameBytes = kVideoWidth * kVideoHeight * 3;
constexpr LONGLONG kReadWait100ns = 20000000;  // 2 s of host time, then the read is cancelled

struct Device {
    nimbra::host::DeviceStack* stack = nullptr;
    nimbra::host::KsHandle filter;
    nimbra::host::KsHandle pin;
    size_t poolBlocks = 0;
    size_t irps = 0;
};

// Opens the video pin at the smallest size through the driver's own data intersection.
bool OpenVideoPin(Device* d)
{
    const HW_STREAM_INFORMATION& info = d->stack->Host().StreamInfo(0);
    for (ULONG i = 0; i < info.NumberOfFormatArrayEntries; ++i) {
        auto* range = reinterpret_cast<const KS_DATARANGE_VIDEO*>(info.StreamFormatsArray[i]);
        if (range->VideoInfoHeader.bmiHeader.biWidth != kVideoWidth ||
            range->VideoInfoHeader.bmiHeader.biHeight != kVideoHeight) {
            continue;
        }
        std::vector<uint8_t> format;
        return nimbra::host::Intersect(d->filter, 0, *info.StreamFormatsArray[i], &format, 1024) == STATUS_SUCCESS &&
               nimbra::host::OpenPin(d->filter, 0, *reinterpret_cast<const KSDATAFORMAT*>(format.data()), &d->pin) ==
                   STATUS_SUCCESS;
    }
    return false;
}

// Video while the requests run: one read pending at a time until the pin stops; a read that
// waits too long is cancelled. A read that never comes back hangs the input, which libFuzzer's
// time-out reports.
struct VideoReader {
    std::atomic<bool> stopping{false};
    std::vector<uint8_t> buffer = std::vector<uint8_t>(kVideoFrameBytes);

    void Run(nimbra::host::KsHandle& pin)
    {
        while (!stopping.load()) {
            auto read = nimbra::host::SubmitRead(pin, buffer.data(), kVideoFrameBytes);
            if (nimbra::host::AwaitRead(*read, nullptr, nullptr, kReadWait100ns) == STATUS_TIMEOUT) {
                nimbra::host::CancelRead(*read);
                (void)nimbra::host::AwaitRead(*read, nullptr, nullptr, nimbra::host::kWaitForever);
            }
        }
    }
};

Device* Started()
{
    static Device* device = [] {
        nimbra::host::SetClockRate(100.0);  // the driver's time-outs cost little real time
        nimbra::host::ClearRegistry();
        auto* d = new Device();
        nimbra::host::DeviceStackOptions options;
        d->stack = new nimbra::host::DeviceStack(options);
        if (d->stack->Start(DriverEntry) != STATUS_SUCCESS ||
            nimbra::host::OpenFilter(d->stack->Host(), &d->filter) != STATUS_SUCCESS || !OpenVideoPin(d)) {
            std::abort();
        }
        // The first private request makes the channel record, which lives as long as the device;
        // the first run makes what video keeps until the pin closes.
        nimbra::host::DeviceControl(d->filter, IOCTL_STILL_UNSUPPORTED, nullptr, 0, nullptr, 0);
        if (nimbra::host::SetState(d->pin, KSSTATE_PAUSE) != STATUS_SUCCESS ||
            nimbra::host::SetState(d->pin, KSSTATE_RUN) != STATUS_SUCCESS ||
            nimbra::host::SetState(d->pin, KSSTATE_STOP) != STATUS_SUCCESS) {
            std::abort();
        }
        d->poolBlocks = nimbra::host::GetPoolStats().liveBlocks;
        d->irps = nimbra::host::LiveIrpCount();
        return d;
    }();
    return device;
}

ULONG Read16(const uint8_t* p)
{
    return static_cast<ULONG>(p[0]) | (static_cast<ULONG>(p[1]) << 8);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Device* device = Started();
    if (size < 1) {
        return 0;
    }
    VideoReader reader;
    std::thread video;
    if (data[0] & 1) {
        // A start the driver refuses (the camera busy with a still request) is an outcome too.
        (void)nimbra::host::SetState(device->pin, KSSTATE_PAUSE);
        (void)nimbra::host::SetState(device->pin, KSSTATE_RUN);
        video = std::thread([&] { reader.Run(device->pin); });
    }
    size_t at = 1;
    for (int n = 0; n < kRequestsPerInput && size - at >= 5; ++n) {
        const size_t choice = data[at++] % (kCodeCount + 1);
        ULONG code;
        if (choice < kCodeCount) {
            code = kCodes[choice];
        } else {
            if (size - at < 8) break;
            code = Read16(data + at) | (Read16(data + at + 2) << 16);
            at += 4;
        }
        const ULONG outputLength = Read16(data + at);
        const ULONG inputClaim = Read16(data + at + 2);
        at += 4;
        // The input is a copy of exactly its length, so that a read past it is caught; the
        // I/O manager never passes a length beyond the bytes it has, so neither does this.
        const size_t available = size - at;
        std::vector<uint8_t> input(data + at, data + at + (inputClaim < available ? inputClaim : available));
        at += input.size();
        const ULONG inputLength = static_cast<ULONG>(input.size());
        std::vector<uint8_t> output(outputLength);
        ULONG returned = 0;
        nimbra::host::DeviceControl(device->filter, code, input.empty() ? nullptr : input.data(), inputLength,
                                    output.empty() ? nullptr : output.data(), outputLength, &returned);
        if (returned > outputLength) {
            std::abort();
        }
    }
    if (video.joinable()) {
        reader.stopping.store(true);
        (void)nimbra::host::SetState(device->pin, KSSTATE_STOP);  // completes the pending read
        video.join();
    }
    if (nimbra::host::GetPoolStats().liveBlocks != device->poolBlocks || nimbra::host::LiveIrpCount() != device->irps) {
        std::abort();
    }
    return 0;
}
