// libFuzzer target: the still-image application's private device-control requests, with
// fuzzed code, input bytes and buffer lengths, against the simulated camera over the host stack
// (filter handle, class driver, driver, bus). The device is started once for the process; each
// input is a few requests. Video does not run meanwhile.
//
// Each request: one byte choosing the code (a known one, or the four bytes after it as any
// code), two bytes of output length and two of input length (little-endian, at most 64 KiB;
// the input length is cut to the bytes left), then the input. Pool or IRPs beyond the started device's own after an input are a crash,
// as is a request that reports more output than its buffer holds.
#include <cstdint>
#include <cstdlib>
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

struct Device {
    nimbra::host::DeviceStack* stack = nullptr;
    nimbra::host::KsHandle filter;
    size_t poolBlocks = 0;
    size_t irps = 0;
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
            nimbra::host::OpenFilter(d->stack->Host(), &d->filter) != STATUS_SUCCESS) {
            std::abort();
        }
        // The first private request makes the channel record, which lives as long as the device.
        nimbra::host::DeviceControl(d->filter, IOCTL_STILL_UNSUPPORTED, nullptr, 0, nullptr, 0);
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
    size_t at = 0;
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
    if (nimbra::host::GetPoolStats().liveBlocks != device->poolBlocks || nimbra::host::LiveIrpCount() != device->irps) {
        std::abort();
    }
    return 0;
}
