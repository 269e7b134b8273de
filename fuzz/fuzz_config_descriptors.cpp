// libFuzzer target: device initialisation (the configuration read, its selection and the
// choice of the streaming setting) over a configuration descriptor set taken from the input,
// which the simulated camera serves in place of its own. Each input starts the device over the
// host stack and stops it again; pool or IRPs left behind are a crash.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "driver/driver_entry.h"
#include "host/kernel/host_kernel.h"
#include "host/stack/device_stack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // An empty set would have the camera serve its own; wTotalLength is 16 bits.
    if (size < 1 || size > 0xFFFF) {
        return 0;
    }
    static const bool once = [] {
        nimbra::host::SetClockRate(100.0);  // the driver's own waits cost little real time
        return true;
    }();
    (void)once;
    nimbra::host::ClearRegistry();
    {
        nimbra::host::DeviceStackOptions options;
        options.camera.rawConfigDescriptor.assign(data, data + size);
        options.camera.madePictures = 0;
        nimbra::host::DeviceStack stack(options);
        stack.Start(DriverEntry);
        stack.Stop();
    }
    if (nimbra::host::GetPoolStats().liveBlocks != 0 || nimbra::host::LiveIrpCount() != 0) {
        std::abort();
    }
    return 0;
}
