// What `nimbra capture` reports: the figures of a run, its summary block on stderr and in the
// JSON summary, the per-read records streamed into that summary when asked, and the progress
// line a terminal shows while the run goes on. Memory stays flat over any number of pictures:
// figures are counters, records go to the file as they come.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/streamclass/ks_client.h"

namespace nimbra::tool {

struct CaptureFigures {
    // The run as asked for.
    int width = 0;
    int height = 0;
    std::string scene;
    std::string transport;
    double cameraFramesPerSecond = 0;  // 0: no sensor limit
    bool paced = true;
    int framesRequested = 0;

    // The camera and the bus.
    uint64_t framesSent = 0;       // frames the camera started from the run to the stop
    uint64_t isoPackets = 0;       // isochronous packet slots served
    uint64_t isoErrors = 0;
    uint64_t isoLost = 0;
    uint64_t bytesIn = 0;          // data on the bus, device to host
    uint64_t bytesOut = 0;

    // The reads.
    uint64_t readsSubmitted = 0;
    uint64_t readsCompleted = 0;
    uint64_t readsEmpty = 0;       // completed with success and no picture
    std::map<std::string, uint64_t> readsByStatus;
    uint64_t delivered = 0;
    uint64_t lastFrameNumber = 0;  // the driver's number of the frame behind the last picture
    int64_t lastDropCount = 0;     // the last picture's DropCount
    uint64_t compressedMissing = 0;

    // Time, CPU and memory.
    double firstPictureSeconds = 0;  // from the run state to the first picture
    double seconds = 0;              // from the first picture to the last
    double cpuSeconds = 0;           // of the whole process, from the run state to the last picture
    size_t peakPoolBytes = 0;

    // After the device was uninitialised.
    bool uninitialized = false;
    size_t poolBlocksLeft = 0;
    size_t poolBytesLeft = 0;
    std::vector<std::string> verifier;  // what unloading the driver would bug check for, and more

    bool interrupted = false;
    bool readerGone = false;
    nlohmann::json faults = nlohmann::json::array();
    nlohmann::json settings = nlohmann::json::array();  // --set and --at, with their results
    std::string error;
};

// Frames the driver counted and gave to no read (the reads all busy): up to the last picture.
uint64_t DroppedNoReadWaiting(const CaptureFigures& figures);
// Frames the camera sent that the driver never counted: lost or damaged on the bus, or still on
// the wire when the stream stopped.
uint64_t NotAssembled(const CaptureFigures& figures);
double FramesPerSecond(const CaptureFigures& figures);

nlohmann::json SummaryJson(const CaptureFigures& figures);
// The block printed on stderr at the end of a run.
std::string SummaryText(const CaptureFigures& figures);
// What each figure means, for the help.
std::string FiguresHelp();

// One completed read as its record in the JSON summary.
struct ReadRecord {
    uint64_t read = 0;  // in submission order, from 1
    NTSTATUS status = STATUS_SUCCESS;
    uint32_t dataUsed = 0;
    int64_t completedAt = 0;  // host time of the completion, in 100 ns units (the trace's clock)
    uint64_t index = 0;  // the delivered picture, from 1; 0 when the read delivered none
    int64_t pictureNumber = 0;
    int64_t dropCount = 0;
    int64_t presentationTime = 0;
    double meanGreen = 0;
    int exposure = 0;  // the exposure the camera used for it (sensor registers 3 and 4)
};
nlohmann::json ReadRecordJson(const ReadRecord& record);

// The JSON summary file (or stdout), opened before the run. With records, the per-read records
// are written as they come, inside the one JSON object the file ends up holding.
class SummaryFile {
public:
    ~SummaryFile();
    bool Open(const std::string& path, bool records, std::string* error);
    bool IsOpen() const { return file_ != nullptr; }
    void AddRecord(const nlohmann::json& record);
    // Writes the summary and closes the file; false when it could not be written whole.
    bool Finish(const nlohmann::json& summary);

private:
    std::FILE* file_ = nullptr;
    bool toStdout_ = false;
    bool records_ = false;
    bool firstRecord_ = true;
    bool failed_ = false;
};

// One line on a terminal's stderr, rewritten in place at most ten times a second.
class ProgressLine {
public:
    ProgressLine();
    bool Shown() const { return enabled_; }
    void Update(const std::string& text, bool force = false);
    void Clear();

private:
    bool enabled_ = false;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point last_{};
};

}  // namespace nimbra::tool
