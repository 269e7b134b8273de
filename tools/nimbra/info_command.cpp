// nimbra info: starts the device through the host against the simulated camera and prints what
// the driver registered, the camera it found (as the camera's descriptors describe it) and the
// formats it offers, and opens the pin to show the alternate setting the driver streams on.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "driver/driver_entry.h"
#include "host/kernel/host_kernel.h"
#include "host/stack/device_stack.h"
#include "tools/nimbra/command.h"
#include "tools/nimbra/replay_arguments.h"
#include "tools/nimbra/tool_support.h"
#include "tools/nimbra/usb_descriptors.h"
#include "tools/nimbra/video_pin.h"

namespace nimbra::tool {
namespace {

// Names the subcommand in every UsageError and Failure message this file produces.
constexpr const char* kCommand = "info";

// Parsed values: an empty tracePath means no trace is written, and transport must be "iso" or
// "bulk".
struct InfoOptions {
    bool json = false;
    std::string tracePath;
    std::string transport = "iso";
    ReplayArguments replay;
};

// One entry per published range, in range order. The size and interval fields stay zero unless the
// intersection succeeded and returned at least a whole KS_DATAFORMAT_VIDEOINFOHEADER.
struct FormatInfo {
    LONG width = 0;
    LONG height = 0;
    ULONG formatSize = 0;
    ULONG sampleSize = 0;
    LONGLONG minInterval = 0;
    LONGLONG maxInterval = 0;
    LONGLONG avgInterval = 0;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
};

// Intervals are in 100 ns units, so one second is 1e7. For example, 333333 gives 30.0 fps and
// 666666 gives 15.0. Zero or negative gives 0.0 instead of dividing by zero.
double FramesPerSecond(LONGLONG interval100ns)
{
    return interval100ns > 0 ? 1e7 / static_cast<double>(interval100ns) : 0.0;
}

// The packet size of an alternate setting's first endpoint when it is isochronous, else 0.
uint16_t IsochronousPacketSize(const AlternateView& alternate)
{
    // The low two bits of an endpoint's bmAttributes are its USB transfer type, and 1 is
    // isochronous. An alternate setting with no endpoints reports 0.
    if (alternate.endpoints.empty() || (alternate.endpoints[0].attributes & 3) != 1) return 0;
    return alternate.endpoints[0].maxPacketSize;
}

// The data intersection of each published range.
std::vector<FormatInfo> ReadFormats(host::StreamClassHost& host, host::KsHandle& filter)
{
    std::vector<FormatInfo> formats;
    // Only stream 0's format array is read.
    const HW_STREAM_INFORMATION& info = host.StreamInfo(0);
    for (ULONG i = 0; i < info.NumberOfFormatArrayEntries; ++i) {
        const KSDATARANGE& range = *info.StreamFormatsArray[i];
        std::vector<uint8_t> format;
        FormatInfo entry;
        // The intersection is asked for at most 1024 bytes; the size check below decides whether
        // the result can be read as a video format.
        entry.status = host::Intersect(filter, 0, range, &format, 1024);
        // The size check guards the reinterpret_cast. A short or failed result leaves the entry's
        // fields at zero.
        if (NT_SUCCESS(entry.status) && format.size() >= sizeof(KS_DATAFORMAT_VIDEOINFOHEADER)) {
            const auto* video = reinterpret_cast<const KS_DATAFORMAT_VIDEOINFOHEADER*>(format.data());
            const auto* published = reinterpret_cast<const KS_DATARANGE_VIDEO*>(&range);
            entry.width = video->VideoInfoHeader.bmiHeader.biWidth;
            entry.height = video->VideoInfoHeader.bmiHeader.biHeight;
            entry.formatSize = video->DataFormat.FormatSize;
            entry.sampleSize = video->DataFormat.SampleSize;
            entry.avgInterval = video->VideoInfoHeader.AvgTimePerFrame;
            // The frame-interval bounds come from the published range's ConfigCaps, while the
            // default interval comes from the intersection's result.
            entry.minInterval = published->ConfigCaps.MinFrameInterval;
            entry.maxInterval = published->ConfigCaps.MaxFrameInterval;
        }
        // Failed entries are kept too, so formats[i] always matches published range i.
        formats.push_back(entry);
    }
    return formats;
}

// Reads the same JSON that --json dumps. "deviceStart" and "alternateSettings" are always set by
// RunInfo, while "device" and "streaming" may be absent and are then skipped.
void PrintText(const nlohmann::json& out, const std::vector<FormatInfo>& formats, const HW_INITIALIZATION_DATA& registration)
{
    fmt::print("driver registration: HW_INITIALIZATION_DATA {} bytes, device extension {}, per-request {}, "
               "per-stream {}, buffer alignment {}, TurnOffSynchronization {}\n",
               registration.HwInitializationDataSize, registration.DeviceExtensionSize,
               registration.PerRequestExtensionSize, registration.PerStreamExtensionSize,
               registration.BufferAlignment, registration.TurnOffSynchronization ? "TRUE" : "FALSE");
    fmt::print("device start: {}\n", out["deviceStart"].get<std::string>());
    if (out.contains("device")) {
        const auto& d = out["device"];
        fmt::print("camera: idVendor {} idProduct {} bcdDevice {} (USB {}), {}\n", d["idVendor"].get<std::string>(),
                   d["idProduct"].get<std::string>(), d["bcdDevice"].get<std::string>(), d["bcdUSB"].get<std::string>(),
                   d["configured"].get<bool>() ? "configured" : "not configured");
    }
    fmt::print("interface 0 alternate settings (isochronous packet size):\n");
    for (const auto& alternate : out["alternateSettings"]) {
        fmt::print("  {}: {}{}\n", alternate["alternate"].get<int>(), alternate["packetSize"].get<int>(),
                   alternate["refused"].get<bool>() ? " (the camera refuses it)" : "");
    }
    if (out.contains("streaming")) {
        const auto& s = out["streaming"];
        // A streaming object without "alternate" means the pin did not open; only the open status
        // was recorded.
        if (!s.contains("alternate")) {
            fmt::print("stream open failed: {}\n", s["openStatus"].get<std::string>());
        } else if (s["isochronous"].get<bool>()) {
            fmt::print("streams on alternate setting {} (isochronous, {}-byte packets)\n", s["alternate"].get<int>(),
                       s["packetSize"].get<int>());
        } else {
            fmt::print("streams on alternate setting {} (no isochronous bandwidth: video on the bulk pipe, {}-byte "
                       "packets)\n",
                       s["alternate"].get<int>(), s["packetSize"].get<int>());
        }
    }
    fmt::print("formats (data intersection of each published range):\n");
    for (const FormatInfo& f : formats) {
        // A failed intersection prints its status, and its zeroed size and intervals are not
        // shown.
        if (!NT_SUCCESS(f.status)) {
            fmt::print("  intersection failed: {}\n", host::StatusText(f.status));
            continue;
        }
        fmt::print("  {}x{}  RGB24  SampleSize {}  format {} bytes  frame interval {}..{} (100 ns; {:.1f}..{:.1f} fps), "
                   "default {}\n",
                   f.width, f.height, f.sampleSize, f.formatSize, f.minInterval, f.maxInterval,
                   FramesPerSecond(f.minInterval), FramesPerSecond(f.maxInterval), f.avgInterval);
    }
}

int RunInfo(const InfoOptions& options)
{
    std::string error;
    // Arguments are checked before anything is built, so bad values exit with the usage status.
    if (options.transport != "iso" && options.transport != "bulk") {
        return UsageError(kCommand, "--transport is iso or bulk, not " + options.transport);
    }
    // The trace file is checked up front so an unwritable path is a usage error, not a failure
    // after the device has started.
    if (!options.tracePath.empty() && !CheckOutputFile(options.tracePath, false, &error)) {
        return UsageError(kCommand, error);
    }
    host::SetClockRate(1.0);
    host::DeviceStackOptions stackOptions;
    stackOptions.tracePath = options.tracePath;
    stackOptions.transport = options.transport == "bulk" ? host::VideoTransport::Bulk : host::VideoTransport::Isochronous;
    if (options.replay.Active()) {
        // Replay answers from a recording, which cannot switch to bulk. The default "iso" (or an
        // explicit one) is accepted.
        if (options.transport != "iso") return UsageError(kCommand, "--transport needs the simulated camera, not --replay");
        stackOptions.replay.emplace();
        // The optional is emplaced first so that MakeReplayOptions fills it in place.
        if (!MakeReplayOptions(options.replay, &*stackOptions.replay, &error)) return UsageError(kCommand, error);
    }
    std::unique_ptr<host::DeviceStack> stack;
    // An exception while building the stack is reported as a usage error (exit 2).
    try {
        stack = std::make_unique<host::DeviceStack>(stackOptions);
    } catch (const std::exception& e) {
        return UsageError(kCommand, e.what());
    }
    // From here on, a null replay means the simulated camera answers, and each camera query below
    // branches on it.
    replay::ReplayDevice* replay = stack->Replay();
    if (replay != nullptr) PrintReplayNotes(kCommand, *replay);
    // A failed start does not return here. The registration and descriptors are still gathered and
    // printed, and exit 1 comes only at the end.
    const NTSTATUS started = stack->Start(DriverEntry, &error);

    nlohmann::json out;
    // The registration is read even when the start failed, so it shows what DriverEntry registered
    // regardless.
    const HW_INITIALIZATION_DATA& registration = stack->Host().Registration();
    out["registration"] = {
        {"HwInitializationDataSize", registration.HwInitializationDataSize},
        {"DeviceExtensionSize", registration.DeviceExtensionSize},
        {"PerRequestExtensionSize", registration.PerRequestExtensionSize},
        {"PerStreamExtensionSize", registration.PerStreamExtensionSize},
        {"FilterInstanceExtensionSize", registration.FilterInstanceExtensionSize},
        {"BufferAlignment", registration.BufferAlignment},
        {"TurnOffSynchronization", static_cast<bool>(registration.TurnOffSynchronization)},
        {"BusMasterDMA", static_cast<bool>(registration.BusMasterDMA)},
    };
    out["deviceStart"] = host::StatusText(started);

    // The camera's side: the descriptors it gave and the settings it refuses, or the recording's.
    std::vector<uint8_t> deviceDescriptor;
    std::vector<uint8_t> configuration;
    std::vector<uint8_t> refused;
    bool configured = false;
    // With a replay no refused list exists, so no alternate is marked refused. A survey without a
    // camera leaves the descriptors empty, and the "device" key is then omitted.
    if (replay != nullptr) {
        if (const replay::SurveyedDevice* recorded = replay->Survey().Camera()) {
            deviceDescriptor = recorded->deviceDescriptor;
            configuration = recorded->configDescriptor;
            configured = recorded->setConfiguration;
        }
    } else {
        const std::array<uint8_t, 18> descriptor = stack->Camera().DeviceDescriptor();
        deviceDescriptor.assign(descriptor.begin(), descriptor.end());
        configuration = stack->Camera().ConfigurationDescriptor();
        refused = stack->Camera().Config().refusedAlternates;
        configured = stack->Camera().Configured();
    }
    DeviceIdentity identity;
    // When the descriptor cannot be read, the "device" key is not set and the text output leaves
    // out the camera line.
    if (ReadDeviceDescriptor(deviceDescriptor, &identity)) {
        // Each identifier is four uppercase hex digits, so 0x2a prints as 0x002A.
        out["device"] = {{"idVendor", fmt::format("0x{:04X}", identity.idVendor)},
                         {"idProduct", fmt::format("0x{:04X}", identity.idProduct)},
                         {"bcdDevice", fmt::format("0x{:04X}", identity.bcdDevice)},
                         {"bcdUSB", fmt::format("0x{:04X}", identity.bcdUSB)},
                         {"configured", configured}};
    }
    // Only interface 0 is surveyed, because it is the one whose alternate settings carry the
    // video.
    const std::vector<AlternateView> alternates = ReadInterfaceZero(configuration);
    nlohmann::json alternateList = nlohmann::json::array();
    for (const AlternateView& alternate : alternates) {
        alternateList.push_back(
            {{"alternate", alternate.alternate},
             {"packetSize", IsochronousPacketSize(alternate)},
             {"refused", std::find(refused.begin(), refused.end(), alternate.alternate) != refused.end()}});
    }
    out["alternateSettings"] = alternateList;

    std::vector<FormatInfo> formats;
    // Formats and streaming are read only after a successful start; otherwise "formats" is an
    // empty array and "streaming" is absent.
    if (NT_SUCCESS(started)) {
        host::KsHandle filter;
        if (NT_SUCCESS(host::OpenFilter(stack->Host(), &filter))) {
            formats = ReadFormats(stack->Host(), filter);
            // The alternate setting the driver streams on: open the pin and ask the camera.
            if (!formats.empty() && NT_SUCCESS(formats[0].status)) {
                VideoPin pin;
                const NTSTATUS opened = pin.Open(stack->Host(), filter, formats[0].width, formats[0].height);
                nlohmann::json streaming = {{"openStatus", host::StatusText(opened)}};
                if (NT_SUCCESS(opened)) {
                    // Read while the pin is open, this is the alternate the camera was switched to
                    // by the open.
                    const uint8_t selected = replay != nullptr ? replay->AlternateSetting() : stack->Camera().AlternateSetting();
                    uint16_t packetSize = 0;
                    bool isochronous = false;
                    // If no alternate setting matches the selected number, the packet size stays 0
                    // and the stream is reported as not isochronous.
                    for (const AlternateView& alternate : alternates) {
                        if (alternate.alternate != selected) continue;
                        isochronous = IsochronousPacketSize(alternate) != 0;
                        // Bulk video comes on the second pipe.
                        const size_t pipe = isochronous ? 0 : 1;
                        // The bounds check keeps an alternate with too few endpoints at packet
                        // size 0.
                        if (pipe < alternate.endpoints.size()) packetSize = alternate.endpoints[pipe].maxPacketSize;
                    }
                    streaming["alternate"] = selected;
                    streaming["isochronous"] = isochronous;
                    streaming["packetSize"] = packetSize;
                }
                // The pin is closed before the filter it was opened on.
                pin.Close();
                out["streaming"] = streaming;
            }
            host::Close(filter);
        }
    }
    // Every entry is serialized, failed ones included, with the status text and zero values.
    nlohmann::json jsonFormats = nlohmann::json::array();
    for (const FormatInfo& f : formats) {
        jsonFormats.push_back({{"width", f.width},
                               {"height", f.height},
                               {"status", host::StatusText(f.status)},
                               {"formatSize", f.formatSize},
                               {"sampleSize", f.sampleSize},
                               {"avgTimePerFrame", f.avgInterval},
                               {"minFrameInterval", f.minInterval},
                               {"maxFrameInterval", f.maxInterval}});
    }
    out["formats"] = jsonFormats;
    // A replay's recording may have gone on elsewhere: the stop is not matched against it.
    if (replay != nullptr) replay->BeginStop();
    // Stop runs before the divergence is read, so the traffic of the stop is part of the run the
    // divergence covers.
    stack->Stop();
    std::optional<std::string> diverged;
    if (replay != nullptr) {
        diverged = DivergenceLine(*replay);
        // "divergence" is null when the recording answered every request.
        out["replay"] = {{"trace", options.replay.trace},
                         {"divergence", diverged ? nlohmann::json(*diverged) : nlohmann::json(nullptr)}};
    }

    // Output is printed before the exit status is decided, so a failed start still shows what was
    // gathered.
    if (options.json) {
        std::printf("%s\n", out.dump(2).c_str());
    } else {
        PrintText(out, formats, registration);
    }
    // Failure reports the message that Start left in error.
    if (!NT_SUCCESS(started)) return Failure(kCommand, error);
    if (diverged) {
        std::fprintf(stderr, "nimbra info: %s\n", diverged->c_str());
        // With --replay-video-only a divergence is reported on stderr but the run still exits 0.
        if (!options.replay.videoOnly) return kExitFailure;
    }
    return kExitOk;
}

std::function<int()> SetUpInfo(CLI::App& sub)
{
    // The shared pointer is held by both the CLI bindings and the returned closure, so values
    // parsed later are the ones RunInfo sees.
    auto options = std::make_shared<InfoOptions>();
    sub.footer("The camera's identifiers and alternate settings are read from the descriptors the camera gives;\n"
               "the alternate setting the driver streams on is the one the camera was switched to when the pin\n"
               "opened. --transport bulk: the camera refuses every isochronous alternate setting, and the driver\n"
               "falls back to alternate setting 0 with video on the bulk pipe.\n"
               "Exit status: 0 done, 1 the device did not start, 2 bad arguments or an unwritable --trace.");
    sub.add_flag("--json", options->json, "Print the same as JSON");
    sub.add_option("--trace", options->tracePath, "Write the USB traffic as a usbmon pcap file");
    sub.add_option("--transport", options->transport, "The camera offers video over iso (isochronous) or bulk only")
        ->capture_default_str();
    AddReplayOptions(sub, options->replay);
    return [options] { return RunInfo(*options); };
}

}  // namespace

NIMBRA_COMMAND(info, "Start the device against the simulated camera and print what the driver found and offers",
               SetUpInfo);

}  // namespace nimbra::tool
