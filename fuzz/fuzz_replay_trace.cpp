// The replay's trace reader on random and mutated captures: the survey, the summary, and a
// replay device opened on the trace and asked what a driver asks (descriptors, selections,
// bridge messages and replies, isochronous packets and bulk video) a bounded number of times.
// No input may crash, hang, leak or read outside what the record holds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/replay/replay_device.h"
#include "host/replay/trace_summary.h"

using namespace nimbra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const replay::TraceSource source{{}, {data, size}};
    std::string error;
    replay::TraceSummary summary;
    replay::SummarizeTrace(source, std::nullopt, &summary, &error);

    replay::ReplayOptions options;
    options.source = source;
    int64_t now = 0;
    // Each question moves the clock on, so that video held for the driver is let go in time.
    options.clock = [&now] { return now += replay::ReplayDevice::kVideoPatience / 4; };
    const auto device = replay::ReplayDevice::Open(options, &error);
    if (!device) return 0;

    std::vector<uint8_t> buffer(8192);
    size_t actual = 0;
    const host::UsbSetupPacket questions[] = {
        {0x80, 6, 0x0100, 0, 18},   {0x80, 6, 0x0200, 0, 18}, {0x80, 6, 0x0200, 0, 4096},
        {0x00, 9, 1, 0, 0},         {0x01, 11, 0, 0, 0},      {0x01, 11, 8, 0, 0},
        {0x02, 1, 0, 0x82, 0},
    };
    for (const host::UsbSetupPacket& setup : questions) {
        device->HandleControl(setup, std::span<uint8_t>(buffer.data(), setup.wLength), &actual);
    }
    const uint8_t messages[][2] = {{0x01, 0x01}, {0x00, 0x4D}, {0x19, 0x50}};
    for (int step = 0; step < 256; ++step) {
        device->HandleIsoIn(0x81, static_cast<uint64_t>(step), std::span<uint8_t>(buffer.data(), 1023), &actual);
        if (step % 8 == 0) {
            device->HandleDataIn(0x82, std::span<uint8_t>(buffer.data(), 8192), &actual);
            device->HandleDataIn(0x83, std::span<uint8_t>(buffer.data(), 16), &actual);
            device->HandleDataOut(0x04, messages[(step / 8) % 3]);
        }
    }
    device->BeginStop();
    device->HandleDataOut(0x04, messages[0]);
    (void)device->Stats();
    (void)device->FirstDivergence();
    return 0;
}
