// One run of `nimbra capture`: the stack built through host/stack, the video pin opened at the
// size asked for, reads kept pending and their pictures written, properties set before and
// while streaming, faults applied, and everything accounted for when the device is gone.
#pragma once

#include <string>
#include <vector>

#include "tools/nimbra/replay_arguments.h"

namespace nimbra::tool {

struct CaptureOptions {
    std::string size = "640x480";
    int frames = 30;
    std::string scene = "orientation";
    std::string transport = "iso";
    std::string cameraFps = "15";
    std::string outDir;
    std::string rawPath;
    std::string dumpDir;
    std::string compressedDir;
    std::string registryPath;
    std::string tracePath;
    std::string jsonPath;
    bool jsonFrames = false;
    std::vector<std::string> faults;
    std::vector<std::string> sets;
    std::vector<std::string> ats;
    bool fast = false;
    bool debug = false;
    bool verbose = false;
    bool quiet = false;
    ReplayArguments replay;
    bool framesGiven = false;  // --frames given: with --replay, otherwise until the recording ends
};

// Runs the capture; returns the exit status.
int RunCapture(const CaptureOptions& options);

}  // namespace nimbra::tool
