// The --replay options shared by capture, still and info: the recorded trace that answers in
// the camera's place, what a divergence does, and which device of the trace is the camera.
#pragma once

#include <CLI/CLI.hpp>

#include <optional>
#include <string>

#include "host/replay/replay_device.h"

namespace nimbra::tool {

struct ReplayArguments {
    std::string trace;
    bool strict = false;
    bool videoOnly = false;
    std::string device;

    bool Active() const { return !trace.empty(); }
};

void AddReplayOptions(CLI::App& sub, ReplayArguments& arguments);

// The replay's options for the stack; false with *error for a bad --replay-device or a missing
// trace file.
bool MakeReplayOptions(const ReplayArguments& arguments, replay::ReplayOptions* options, std::string* error);

// The survey's notes on what the replay cannot reproduce exactly, one line each on stderr.
void PrintReplayNotes(const char* command, const replay::ReplayDevice& device);

// One line for the end of a run: the first divergence and what the mode made of it, or nothing.
std::optional<std::string> DivergenceLine(const replay::ReplayDevice& device);
// A note when the video went on without a request the recording holds.
void PrintWentOnWithout(const char* command, const replay::ReplayDevice& device);

}  // namespace nimbra::tool
