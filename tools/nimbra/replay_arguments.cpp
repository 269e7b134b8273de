/*
 * Connects the replay command-line options to the replay layer. AddReplayOptions binds the flags
 * into a ReplayArguments, and MakeReplayOptions turns those into replay::ReplayOptions before the
 * device stack is built. The other functions report on a ReplayDevice, either to stderr or as a
 * line that the caller prints. The info command prints the notes once the stack exists and reads
 * the divergence after the stack has stopped.
 */
#include "tools/nimbra/replay_arguments.h"

#include <cstdio>
#include <filesystem>

#include "host/kernel/host_kernel.h"

namespace nimbra::tool {

void AddReplayOptions(CLI::App& sub, ReplayArguments& arguments)
{
    CLI::Option* trace = sub.add_option(
        "--replay", arguments.trace,
        "Answer from a recorded USB trace (usbmon pcap 220 or 189, USBPcap 249) instead of the simulated camera");
    CLI::Option* strict =
        sub.add_flag("--replay-strict", arguments.strict,
                     "End the run at the first request the recording does not answer (the default)");
    CLI::Option* videoOnly = sub.add_flag("--replay-video-only", arguments.videoOnly,
                                          "After the first request the recording does not answer, go on with the "
                                          "recorded video alone");
    CLI::Option* device =
        sub.add_option("--replay-device", arguments.device, "The camera's BUS.DEVICE in a trace of several devices");
    // Strict and video-only exclude each other, and all three options need --replay. Without
    // either flag, MakeReplayOptions chooses strict.
    strict->excludes(videoOnly);
    strict->needs(trace);
    videoOnly->needs(trace);
    device->needs(trace);
}

bool MakeReplayOptions(const ReplayArguments& arguments, replay::ReplayOptions* options, std::string* error)
{
    std::error_code exists;
    // The error_code overload makes a missing or unreadable path return false instead of throwing;
    // a directory also fails the regular-file test.
    if (!std::filesystem::is_regular_file(arguments.trace, exists)) {
        *error = "cannot read the trace " + arguments.trace;
        return false;
    }
    *options = replay::ReplayOptions{};
    options->source.path = arguments.trace;
    options->mode = arguments.videoOnly ? replay::ReplayMode::VideoOnly : replay::ReplayMode::Strict;
    // The replay reads time from the host clock, so it keeps step with the clock rate the command
    // set.
    options->clock = [] { return static_cast<int64_t>(host::HostTimeNow()); };
    if (!arguments.device.empty()) {
        // A device such as "1.2" is parsed into an optional, and an empty result means the text
        // was not BUS.DEVICE.
        options->device = replay::ParseDeviceAddress(arguments.device);
        if (!options->device) {
            *error = "--replay-device wants BUS.DEVICE, e.g. 1.2, not " + arguments.device;
            return false;
        }
    }
    return true;
}

void PrintReplayNotes(const char* command, const replay::ReplayDevice& device)
{
    for (const std::string& caveat : device.Survey().caveats) std::fprintf(stderr, "nimbra %s: replay note: %s\n", command, caveat.c_str());
}

std::optional<std::string> DivergenceLine(const replay::ReplayDevice& device)
{
    const auto divergence = device.FirstDivergence();
    // With no divergence there is no line, and the caller treats nullopt as "the replay matched".
    if (!divergence) return std::nullopt;
    return "the replay diverged: " + divergence->text;
}

void PrintWentOnWithout(const char* command, const replay::ReplayDevice& device)
{
    if (const auto request = device.WentOnWithout()) {
        std::fprintf(stderr,
                     "nimbra %s: replay note: the video went on without %s, which the driver had not sent by then "
                     "(it decodes other frames than the recording run did, or fewer)\n",
                     command, request->c_str());
    }
}

}  // namespace nimbra::tool
