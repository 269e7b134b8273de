// The whole host stack under one roof: the simulated camera on the USB bus stand-in, the
// stream class stand-in with the driver loaded into it. Used by the tool and the system tests.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/camsim/camera.h"
#include "host/kernel/host_kernel.h"
#include "host/replay/replay_device.h"
#include "host/stack/frame_tap.h"
#include "host/streamclass/ks_client.h"
#include "host/usbbus/usb_bus_host.h"

namespace nimbra::host {

// How the camera offers its video.
enum class VideoTransport {
    Isochronous,  // every alternate setting as configured
    Bulk,         // the camera refuses every isochronous alternate setting: the driver falls back to bulk
};

struct DeviceStackOptions {
    camsim::CameraConfig camera;
    VideoTransport transport = VideoTransport::Isochronous;
    bool paced = false;       // bus frames on the rated clock (true) or as fast as work allows
    std::string tracePath;    // usbmon pcap of the whole run, when not empty
    bool tapFrames = false;   // put a FrameTap between the bus and the camera (Tap())
    // When set, the device on the bus answers from this recorded trace instead of the simulated
    // camera (which is then not made, nor a tap).
    std::optional<replay::ReplayOptions> replay;
};

// What the driver left behind when its device was uninitialised: what unloading it would bug
// check for, and the IRPs and requests still out.
struct LeftBehind {
    std::vector<LiveBlock> poolBlocks;
    size_t systemThreads = 0;
    size_t irps = 0;
    size_t pendingRequests = 0;  // SRBs not completed

    bool Nothing() const { return poolBlocks.empty() && systemThreads == 0 && irps == 0 && pendingRequests == 0; }
};

class DeviceStack {
public:
    // Throws std::runtime_error when the camera cannot be built or the trace cannot be written.
    explicit DeviceStack(DeviceStackOptions options = {});
    // Stops the device and unloads the driver if that was not done.
    ~DeviceStack();
    DeviceStack(const DeviceStack&) = delete;
    DeviceStack& operator=(const DeviceStack&) = delete;

    // Loads the driver and starts the device: initialisation, stream information, completion.
    // Returns the first failure (the driver's status for it).
    NTSTATUS Start(DRIVER_INITIALIZE* driverEntry, std::string* error = nullptr);
    // SRB_UNINITIALIZE_DEVICE, once.
    void Uninitialize();
    // What the driver left behind: call after Uninitialize, with every handle closed.
    LeftBehind Leftovers() const;
    // Unloads the driver with the verifier's checks (a leak bug checks).
    void Unload();
    // Uninitialize, then Unload.
    void Stop();

    // The simulated camera; only when the stack does not replay a trace.
    camsim::Camera& Camera() { return *camera_; }
    // The replayed trace's device, or nothing.
    replay::ReplayDevice* Replay() { return replay_.get(); }
    UsbBus& Bus() { return *bus_; }
    StreamClassHost& Host() { return host_; }
    // The recorder of the camera's frames; null unless asked for in the options.
    FrameTap* Tap() { return tap_.get(); }
    bool Started() const { return started_; }

private:
    std::unique_ptr<camsim::Camera> camera_;
    std::unique_ptr<replay::ReplayDevice> replay_;
    std::unique_ptr<FrameTap> tap_;
    std::unique_ptr<UsbBus> bus_;
    StreamClassHost host_;
    bool loaded_ = false;
    bool started_ = false;
    bool uninitialized_ = false;
};

// A status as text: its name when known ("STATUS_IO_DEVICE_ERROR"), else hex.
std::string StatusText(NTSTATUS status);

}  // namespace nimbra::host
