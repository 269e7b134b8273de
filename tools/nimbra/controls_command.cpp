// nimbra controls: the camera's adjustable properties through the driver. Starts the device,
// opens the filter and the video pin, runs the stream once so that the driver loads the persisted
// settings, stops it, sets the NAME=VALUE pairs given in order, prints every property with its
// value and the range the driver publishes (or the values asked for with --get), and closes the
// stream (the driver writes the settings back at that close) before stopping the device.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "driver/driver_entry.h"
#include "host/kernel/host_kernel.h"
#include "host/stack/device_stack.h"
#include "tools/nimbra/command.h"
#include "tools/nimbra/controls.h"
#include "tools/nimbra/settings_registry.h"
#include "tools/nimbra/tool_support.h"
#include "tools/nimbra/video_pin.h"

namespace nimbra::tool {
namespace {

constexpr const char* kCommand = "controls";

struct ControlsOptions {
    std::vector<std::string> assignments;
    std::vector<std::string> gets;
    std::string registryPath;
    std::string tracePath;
    bool json = false;
    bool debug = false;
};

// The stack with the filter and the video pin open. Close() ends it in order.
class ControlsRun {
public:
    explicit ControlsRun(const ControlsOptions& options) : options_(options) {}
    ~ControlsRun() { Close(); }

    // Starts the device, opens the filter and the pin and runs the stream once; on failure the
    // step and its status are in Error().
    bool Open()
    {
        host::DeviceStackOptions stackOptions;
        stackOptions.tracePath = options_.tracePath;
        try {
            stack_ = std::make_unique<host::DeviceStack>(stackOptions);
        } catch (const std::exception& e) {
            error_ = e.what();
            return false;
        }
        if (!NT_SUCCESS(stack_->Start(DriverEntry, &error_))) return false;
        const NTSTATUS status = host::OpenFilter(stack_->Host(), &filter_);
        if (!NT_SUCCESS(status)) {
            error_ = "opening the device failed: " + host::StatusText(status);
            return false;
        }
        // The first size the pin offers; the size does not matter to the properties. The driver
        // loads the persisted settings at the first run, over any value set before.
        const HW_STREAM_INFORMATION& info = stack_->Host().StreamInfo(0);
        if (info.NumberOfFormatArrayEntries == 0) {
            error_ = "the driver publishes no video format";
            return false;
        }
        const auto& bitmap =
            reinterpret_cast<const KS_DATARANGE_VIDEO*>(info.StreamFormatsArray[0])->VideoInfoHeader.bmiHeader;
        if (!NT_SUCCESS(pin_.Open(stack_->Host(), filter_, bitmap.biWidth, bitmap.biHeight)) ||
            !NT_SUCCESS(pin_.Run()) || !NT_SUCCESS(pin_.Stop())) {
            error_ = pin_.Error();
            return false;
        }
        return true;
    }

    // Closes the pin (the driver saves the settings here), the filter, and stops the device.
    // False with Error() when the stream did not stop or close cleanly.
    bool Close()
    {
        const bool ok = NT_SUCCESS(pin_.Close());
        if (!ok && error_.empty()) error_ = pin_.Error();
        if (filter_.IsOpen()) host::Close(filter_);
        if (stack_) stack_->Stop();
        return ok;
    }

    host::KsHandle& Filter() { return filter_; }
    const HW_STREAM_HEADER& Header() { return stack_->Host().StreamHeader(); }
    const std::string& Error() const { return error_; }

private:
    const ControlsOptions& options_;
    std::unique_ptr<host::DeviceStack> stack_;
    host::KsHandle filter_;
    VideoPin pin_;
    std::string error_;
};

// One property as v4l2-ctl lists a control:
//   brightness 0x00000000 (int)    : min=0 max=30 step=1 default=15 value=15
std::string ListLine(const Control& control, const PublishedRange& published, LONG value)
{
    const bool flag = published.hasRange && published.minimum == 0 && published.maximum == 1;
    std::string line = fmt::format("{:>16} 0x{:08x} {:<9}:", control.name, control.id, flag ? "(bool)" : "(int)");
    if (published.hasRange && !flag) {
        line += fmt::format(" min={} max={} step={}", published.minimum, published.maximum, published.step);
    }
    if (published.hasDefault) line += fmt::format(" default={}", published.defaultValue);
    return line + fmt::format(" value={}\n", value);
}

// Reads every property and prints it as a list or as JSON; false with *error on a failed get.
bool PrintAll(ControlsRun& run, bool json, std::string* error)
{
    nlohmann::json out = nlohmann::json::array();
    std::string list;
    for (const Control& control : Controls()) {
        LONG value = 0;
        const NTSTATUS status = GetControl(run.Filter(), control, &value);
        if (!NT_SUCCESS(status)) {
            *error = fmt::format("reading {} failed: {}", control.name, host::StatusText(status));
            return false;
        }
        const PublishedRange published = FindPublishedRange(run.Header(), control);
        if (json) {
            nlohmann::json entry{{"name", control.name}, {"set", control.setName}, {"id", control.id}, {"value", value}};
            if (published.hasRange) {
                entry["minimum"] = published.minimum;
                entry["maximum"] = published.maximum;
                entry["step"] = published.step;
            }
            if (published.hasDefault) entry["default"] = published.defaultValue;
            out.push_back(std::move(entry));
        } else {
            list += ListLine(control, published, value);
        }
    }
    const std::string text = json ? out.dump(2) + "\n" : list;
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return true;
}

// Prints the value of each property asked for, one a line; false with *error on a failed get.
bool PrintAsked(ControlsRun& run, const std::vector<const Control*>& asked, std::string* error)
{
    for (const Control* control : asked) {
        LONG value = 0;
        const NTSTATUS status = GetControl(run.Filter(), *control, &value);
        if (!NT_SUCCESS(status)) {
            *error = fmt::format("reading {} failed: {}", control->name, host::StatusText(status));
            return false;
        }
        std::printf("%d\n", static_cast<int>(value));
    }
    std::fflush(stdout);
    return true;
}

int RunControls(const ControlsOptions& options)
{
    std::vector<Assignment> assignments;
    std::string error;
    for (const std::string& text : options.assignments) {
        Assignment assignment;
        if (!ParseAssignment(text, &assignment, &error)) return UsageError(kCommand, error);
        assignments.push_back(assignment);
    }
    std::vector<const Control*> asked;
    for (const std::string& name : options.gets) {
        const Control* control = FindControl(name);
        if (control == nullptr) return UsageError(kCommand, "unknown property " + name + " (nimbra controls lists them)");
        asked.push_back(control);
    }
    for (const std::string* path : {&options.registryPath, &options.tracePath}) {
        if (!path->empty() && !CheckOutputFile(*path, false, &error)) return UsageError(kCommand, error);
    }

    if (!PrepareRegistry(options.registryPath, &error)) return UsageError(kCommand, error);
    host::SetClockRate(1.0);
    host::SetDebugEcho(options.debug);

    int exit = kExitOk;
    {
        ControlsRun run(options);
        if (!run.Open()) {
            error = run.Error();
            exit = kExitFailure;
        }
        for (const Assignment& assignment : assignments) {
            if (exit != kExitOk) break;
            const NTSTATUS status = SetControl(run.Filter(), *assignment.control, assignment.value);
            if (!NT_SUCCESS(status)) {
                error = RefusedText(assignment, status);
                exit = kExitFailure;
            }
        }
        if (exit == kExitOk) {
            const bool printed = asked.empty() ? PrintAll(run, options.json, &error) : PrintAsked(run, asked, &error);
            if (!printed) exit = kExitFailure;
        }
        if (!run.Close() && exit == kExitOk) {
            error = run.Error();
            exit = kExitFailure;
        }
    }
    if (exit != kExitOk) std::fprintf(stderr, "nimbra controls: %s\n", error.c_str());
    if (!options.registryPath.empty() && !host::SaveRegistryFile(options.registryPath)) {
        return Failure(kCommand, "cannot write " + options.registryPath);
    }
    return exit;
}

std::function<int()> SetUpControls(CLI::App& sub)
{
    auto options = std::make_shared<ControlsOptions>();
    std::string names;
    for (const Control& control : Controls()) names += fmt::format("  {:<16} {}\n", control.name, control.meaning);
    sub.footer(
        "Properties (VALUE is a signed 32-bit number, decimal or 0x hex):\n" + names +
        "Each NAME=VALUE is set in order, then every property is listed as v4l2-ctl lists controls:\n"
        "  NAME ID (TYPE) : min=.. max=.. step=.. default=.. value=..\n"
        "ID is the property's id in its set (VideoProcAmp for the first four, Custom for the others, see\n"
        "--json), TYPE int, or bool for a 0..1 property; min, max, step and default are what the driver\n"
        "publishes. With --get NAME only that value is printed, one line per --get, after the sets.\n"
        "The stream is opened and run once first: the driver loads the persisted settings at the first\n"
        "run and writes brightness, saturation, sharpness, gamma, exposure-target, light-source and flicker\n"
        "back when the stream closes. Zoom is reset at every stream open, so it lasts for this run only.\n"
        "Registry: the keys ...\\Korvane\\Nimbra\\SETTING\\Video and \\Custom are created as an installer would,\n"
        "FILE is loaded when it exists and the registry is saved to FILE after the stream is closed.\n"
        "Exit status: 0 done, 1 the device failed or refused a value, 2 an unknown name, a value that is\n"
        "not a number, or a file that cannot be read or written.");
    sub.add_option("assignments", options->assignments, "NAME=VALUE pairs to set, in order");
    sub.add_option("--get", options->gets, "Print only the value of NAME (repeatable)")->allow_extra_args(false);
    sub.add_option("--registry", options->registryPath,
                   "The persisted settings as a .reg file: loaded when it exists, saved after the run");
    sub.add_option("--trace", options->tracePath, "Write the USB traffic as a usbmon pcap file");
    sub.add_flag("--json", options->json, "Print the properties as JSON on stdout");
    sub.add_flag("--debug", options->debug, "Show the driver's debug output on stderr");
    return [options] { return RunControls(*options); };
}

}  // namespace

NIMBRA_COMMAND(controls, "Get and set the camera's properties (brightness, flicker, zoom, ...) through the driver",
               SetUpControls);

}  // namespace nimbra::tool
