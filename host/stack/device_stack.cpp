// The host stack: camera, bus, class driver and the loaded driver.
#include "host/stack/device_stack.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include <fmt/core.h>

#include "host/kernel/host_kernel.h"

namespace nimbra::host {

// Builds the device the bus will talk to, then the bus on it. A replay trace takes the place of
// the camera, and then no camera or tap is made. It throws std::runtime_error when the replay
// cannot be opened or the trace cannot be started.
DeviceStack::DeviceStack(DeviceStackOptions options)
{
    // Without a clock from the caller, the camera reads host time.
    if (!options.camera.clock) {
        options.camera.clock = [] { return static_cast<int64_t>(HostTimeNow()); };
    }
    // For bulk, the caller's refused list is replaced by every alternate from 1 upward, never 0.
    // For example, four isoPacketSizes refuse alternates 1, 2 and 3.
    if (options.transport == VideoTransport::Bulk) {
        options.camera.refusedAlternates.clear();
        for (size_t alternate = 1; alternate < options.camera.isoPacketSizes.size(); ++alternate) {
            options.camera.refusedAlternates.push_back(static_cast<uint8_t>(alternate));
        }
    }
    UsbDeviceModel* device = nullptr;
    if (options.replay) {
        // The replay gets the same host-time clock when none is given.
        if (!options.replay->clock) options.replay->clock = [] { return static_cast<int64_t>(HostTimeNow()); };
        std::string error;
        replay_ = replay::ReplayDevice::Open(*options.replay, &error);
        if (!replay_) throw std::runtime_error(error);
        device = replay_.get();
    } else {
        camera_ = std::make_unique<camsim::Camera>(options.camera);
        if (options.tapFrames) tap_ = std::make_unique<FrameTap>(*camera_);
        // When there is a tap, the bus calls it instead of the camera, so every IN call passes
        // through it before reaching the camera.
        device = tap_ ? static_cast<UsbDeviceModel*>(tap_.get()) : camera_.get();
    }
    UsbBusOptions busOptions;
    busOptions.paced = options.paced;
    // bus_ is declared after camera_, replay_ and tap_, so it is destroyed before the device it
    // holds a reference to.
    bus_ = std::make_unique<UsbBus>(*device, busOptions);
    if (!options.tracePath.empty()) {
        std::string error;
        if (!bus_->StartTrace(options.tracePath, &error)) {
            throw std::runtime_error("cannot write the trace " + options.tracePath + ": " + error);
        }
    }
}

DeviceStack::~DeviceStack()
{
    // Stopping comes before StopTrace, so the traffic of uninitialising and unloading is still
    // recorded.
    Stop();
    bus_->StopTrace();
}

NTSTATUS DeviceStack::Start(DRIVER_INITIALIZE* driverEntry, std::string* error)
{
    NTSTATUS status = host_.LoadDriver(driverEntry);
    if (!NT_SUCCESS(status)) {
        if (error) *error = "driver entry failed: " + StatusText(status);
        return status;
    }
    // loaded_ is set as soon as the driver entry succeeds, so Stop unloads the driver even when
    // the device start then fails.
    loaded_ = true;
    status = host_.StartDevice(bus_->PhysicalDeviceObject());
    if (!NT_SUCCESS(status)) {
        if (error) *error = "device start failed: " + StatusText(status);
        return status;
    }
    started_ = true;
    return status;
}

void DeviceStack::Uninitialize()
{
    // A test may have loaded the driver through Host() directly.
    if (uninitialized_ || (!loaded_ && !host_.DriverRegistered())) return;
    host_.StopDevice();
    uninitialized_ = true;
    started_ = false;
}

LeftBehind DeviceStack::Leftovers() const
{
    // A thread that has signalled its exit may still be on its way out, and a completion still
    // running on another thread may be about to free what it holds: they get the moment the
    // verifier gives threads at unload.
    LeftBehind left;
    // The counts are polled every millisecond for up to 2 s. The first empty snapshot is returned,
    // or the last one taken at the deadline.
    const auto grace = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
        left.poolBlocks = LiveAllocations();
        left.systemThreads = RunningSystemThreadCount();
        left.irps = LiveIrpCount();
        left.pendingRequests = host_.PendingSrbCount();
        if (left.Nothing() || std::chrono::steady_clock::now() >= grace) return left;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void DeviceStack::Unload()
{
    // The driver is registered even when it was loaded through Host(), so the same check as in
    // Uninitialize applies.
    if (!loaded_ && !host_.DriverRegistered()) return;
    host_.UnloadDriver();
    loaded_ = false;
    uninitialized_ = false;
}

void DeviceStack::Stop()
{
    // The order matters: the device is uninitialised while the driver is still loaded.
    Uninitialize();
    Unload();
}

std::string StatusText(NTSTATUS status)
{
    struct Name {
        NTSTATUS status;
        const char* name;
    };
    static const Name names[] = {
        {STATUS_SUCCESS, "STATUS_SUCCESS"},
        {STATUS_TIMEOUT, "STATUS_TIMEOUT"},
        {STATUS_PENDING, "STATUS_PENDING"},
        {STATUS_DEVICE_BUSY, "STATUS_DEVICE_BUSY"},
        {STATUS_NO_DATA_DETECTED, "STATUS_NO_DATA_DETECTED"},
        {STATUS_UNSUCCESSFUL, "STATUS_UNSUCCESSFUL"},
        {STATUS_NOT_IMPLEMENTED, "STATUS_NOT_IMPLEMENTED"},
        {STATUS_INVALID_PARAMETER, "STATUS_INVALID_PARAMETER"},
        {STATUS_INVALID_DEVICE_REQUEST, "STATUS_INVALID_DEVICE_REQUEST"},
        {STATUS_NO_MEMORY, "STATUS_NO_MEMORY"},
        {STATUS_BUFFER_TOO_SMALL, "STATUS_BUFFER_TOO_SMALL"},
        {STATUS_INSUFFICIENT_RESOURCES, "STATUS_INSUFFICIENT_RESOURCES"},
        {STATUS_DEVICE_NOT_CONNECTED, "STATUS_DEVICE_NOT_CONNECTED"},
        {STATUS_NOT_SUPPORTED, "STATUS_NOT_SUPPORTED"},
        {STATUS_CANCELLED, "STATUS_CANCELLED"},
        {STATUS_IO_TIMEOUT, "STATUS_IO_TIMEOUT"},
        {STATUS_FILE_CLOSED, "STATUS_FILE_CLOSED"},
        {STATUS_INVALID_DEVICE_STATE, "STATUS_INVALID_DEVICE_STATE"},
        {STATUS_IO_DEVICE_ERROR, "STATUS_IO_DEVICE_ERROR"},
        {STATUS_TOO_MANY_NODES, "STATUS_TOO_MANY_NODES"},
        {STATUS_NOT_FOUND, "STATUS_NOT_FOUND"},
        {STATUS_NO_MATCH, "STATUS_NO_MATCH"},
    };
    // The table is scanned in order. An unknown status is printed as its 32-bit pattern, so 0x12
    // gives "0x00000012".
    for (const Name& name : names) {
        if (name.status == status) {
            return name.name;
        }
    }
    return fmt::format("0x{:08X}", static_cast<uint32_t>(status));
}

}  // namespace nimbra::host
