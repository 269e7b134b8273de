// The figures of a capture, as text, as JSON and as a progress line.
#include "tools/nimbra/capture_report.h"

#include <unistd.h>

#include <fmt/format.h>

#include "host/stack/device_stack.h"
#include "tools/nimbra/tool_support.h"

namespace nimbra::tool {

// Frames numbered up to the last picture that reached no read. Example: last frame number 105 with
// 100 delivered gives 5. The result is clamped at 0.
uint64_t DroppedNoReadWaiting(const CaptureFigures& f)
{
    return f.lastFrameNumber > f.delivered ? f.lastFrameNumber - f.delivered : 0;
}

// Frames the camera sent beyond the last number the driver counted. Example: 110 sent and last
// number 105 gives 5.
uint64_t NotAssembled(const CaptureFigures& f)
{
    return f.framesSent > f.lastFrameNumber ? f.framesSent - f.lastFrameNumber : 0;
}

// There are delivered-1 intervals between the first and the last picture. Example: 31 pictures in
// 2 s gives 15 fps. The result is 0 with fewer than two pictures or no elapsed time.
double FramesPerSecond(const CaptureFigures& f)
{
    return f.delivered > 1 && f.seconds > 0 ? static_cast<double>(f.delivered - 1) / f.seconds : 0.0;
}

namespace {

// Example: 0.5 s of CPU over 100 pictures gives 5 ms.
double CpuMillisecondsPerPicture(const CaptureFigures& f)
{
    return f.delivered > 0 ? 1e3 * f.cpuSeconds / static_cast<double>(f.delivered) : 0.0;
}

// A rate of 0 or below stands for max. {:g} prints 15 rather than 15.000000.
std::string Rate(double framesPerSecond)
{
    return framesPerSecond > 0 ? fmt::format("{:g} fps", framesPerSecond) : std::string("as fast as the bus carries");
}

}  // namespace

nlohmann::json SummaryJson(const CaptureFigures& f)
{
    nlohmann::json out;
    out["size"] = {{"width", f.width}, {"height", f.height}};
    out["scene"] = f.scene;
    out["transport"] = f.transport;
    // Both branches must be json for the conditional, so a positive rate is wrapped and "max"
    // converts to a json string.
    out["cameraFramesPerSecond"] = f.cameraFramesPerSecond > 0 ? nlohmann::json(f.cameraFramesPerSecond) : "max";
    out["paced"] = f.paced;
    out["framesRequested"] = f.framesRequested;
    out["framesSent"] = f.framesSent;
    out["framesDelivered"] = f.delivered;
    out["framesDropped"] = {{"noReadWaiting", DroppedNoReadWaiting(f)}, {"notAssembled", NotAssembled(f)}};
    out["dropCount"] = f.lastDropCount;
    out["isochronousPackets"] = {{"served", f.isoPackets}, {"errors", f.isoErrors}, {"lost", f.isoLost}};
    out["busBytes"] = {{"in", f.bytesIn}, {"out", f.bytesOut}};
    out["firstPictureSeconds"] = f.firstPictureSeconds;
    out["seconds"] = f.seconds;
    out["framesPerSecond"] = FramesPerSecond(f);
    out["cpuMillisecondsPerPicture"] = CpuMillisecondsPerPicture(f);
    out["peakPoolBytes"] = f.peakPoolBytes;
    out["emptyReads"] = f.readsEmpty;
    out["reads"] = {{"submitted", f.readsSubmitted},
                    {"completed", f.readsCompleted},
                    {"empty", f.readsEmpty},
                    {"byStatus", f.readsByStatus}};
    out["faults"] = f.faults;
    out["settings"] = f.settings;
    // null when the device was not uninitialised, so a 0 here always means nothing was left
    // behind.
    out["poolBlocksAfterUninitialize"] = f.uninitialized ? nlohmann::json(f.poolBlocksLeft) : nlohmann::json(nullptr);
    out["verifier"] = f.verifier;
    // A departed stdout reader is reported as an interruption as well, the same as Ctrl-C.
    out["interrupted"] = f.interrupted || f.readerGone;
    // The key appears only when some compressed frames were missing.
    if (f.compressedMissing > 0) out["compressedFramesMissing"] = f.compressedMissing;
    out["error"] = f.error.empty() ? nlohmann::json(nullptr) : nlohmann::json(f.error);
    return out;
}

std::string SummaryText(const CaptureFigures& f)
{
    // Ctrl-C takes precedence over a departed reader in the heading.
    std::string text = fmt::format("nimbra capture: {} delivered{}\n", Count(f.delivered, "picture", "pictures"),
                                   f.interrupted  ? " (interrupted)"
                                   : f.readerGone ? " (the reader of stdout went away)"
                                                  : "");
    // Each row is the name left-aligned in 30 columns, then the value.
    auto line = [&text](const char* name, const std::string& value) { text += fmt::format("  {:<30} {}\n", name, value); };
    line("asked for", fmt::format("{} of {}x{}, {}, camera {}, {} bus", Count(static_cast<uint64_t>(f.framesRequested),
                                                                              "picture", "pictures"),
                                  f.width, f.height, f.transport == "bulk" ? "bulk transfers" : "isochronous transfers",
                                  Rate(f.cameraFramesPerSecond), f.paced ? "paced" : "unpaced"));
    line("frames sent by the camera", fmt::format("{}", f.framesSent));
    line("pictures delivered", fmt::format("{}: the first {:.3f} s after the run, then {:.2f} fps", f.delivered,
                                           f.firstPictureSeconds, FramesPerSecond(f)));
    line("frames dropped by the driver", fmt::format("{} (no read waiting)", DroppedNoReadWaiting(f)));
    line("frames not assembled", fmt::format("{} (lost or damaged on the bus, or on the wire at the stop)", NotAssembled(f)));
    line("drop count of the last picture", fmt::format("{}", f.lastDropCount));
    line("isochronous packets", fmt::format("{} ({} in error, {} lost)", f.isoPackets, f.isoErrors, f.isoLost));
    line("bytes on the bus", fmt::format("{} in, {} out", f.bytesIn, f.bytesOut));
    line("CPU time per picture", fmt::format("{:.2f} ms", CpuMillisecondsPerPicture(f)));
    line("peak pool", fmt::format("{} bytes", f.peakPoolBytes));
    std::string outcomes;
    // Each status adds ", count status", e.g. ", 100 STATUS_SUCCESS".
    for (const auto& [status, count] : f.readsByStatus) outcomes += fmt::format(", {} {}", count, status);
    line("reads", fmt::format("{} submitted, {} completed{}{}", f.readsSubmitted, f.readsCompleted, outcomes,
                              f.readsEmpty > 0 ? fmt::format(" ({} with no picture)", f.readsEmpty) : ""));
    // Printed only after uninitialise, matching the null that SummaryJson writes otherwise.
    if (f.uninitialized) {
        line("left after uninitialise", fmt::format("{} pool blocks ({} bytes)", f.poolBlocksLeft, f.poolBytesLeft));
    }
    for (const std::string& report : f.verifier) line("verifier", report);
    // Each fault record must hold "fault" and "applied". "result" is read only when applied, so a
    // fault never reached prints "not reached" and needs no result.
    for (const auto& fault : f.faults) {
        line("fault", fmt::format("{}: {}", fault["fault"].get<std::string>(),
                                  fault["applied"].get<bool>() ? fault["result"].get<std::string>() : "not reached"));
    }
    return text;
}

std::string FiguresHelp()
{
    struct Figure {
        const char* name;
        const char* meaning;
    };
    static const Figure kFigures[] = {
        {"frames sent by the camera", "frames the camera started sending between the run and the stop"},
        {"pictures delivered", "reads completed with a picture; the first one's delay after the run state,\n"
                               "then the rate from the first picture to the last"},
        {"frames dropped by the driver", "frames the driver assembled up to the last picture and gave to no read,\n"
                                         "every read being busy (the tool keeps 4 pending, so the driver's ring\n"
                                         "of five is never full)"},
        {"frames not assembled", "frames sent that the driver never counted: lost or damaged on the bus,\n"
                                 "or still on the wire when the stream stopped"},
        {"drop count", "the DropCount of the last picture as a capture application reads it:\n"
                       "frame durations elapsed on the master clock less the frames counted"},
        {"exposure", "the sensor exposure the camera holds (registers 3 and 4); in the records,\n"
                     "the one it used for the picture's frame when --save-compressed is given"},
        {"isochronous packets", "packet slots served on the video pipe, those in error, those lost"},
        {"bytes on the bus", "data bytes from the camera and to it, every pipe"},
        {"CPU time per picture", "CPU time of the whole process (simulated camera and bus, host and driver)\n"
                                 "from the run state to the last picture, per picture"},
        {"peak pool", "the most non-paged pool the driver and the host held at once"},
        {"reads", "reads submitted and completed, by completion status"},
        {"left after uninitialise", "pool blocks still allocated once the device was uninitialised"},
        {"verifier", "what unloading the driver would bug check for: pool blocks with their\n"
                     "allocating call site, system threads, IRPs and requests not completed"},
    };
    std::string text = "Figures of the summary (stderr at the end, and --json):\n";
    for (const Figure& figure : kFigures) {
        std::string meaning = figure.meaning;
        // Each continuation line is indented 32 spaces (2 leading plus the 30-column name) so it
        // lines up under the meaning column. The search resumes after the inserted newline so it
        // finds the next one.
        for (size_t at = meaning.find('\n'); at != std::string::npos; at = meaning.find('\n', at + 1)) {
            meaning.insert(at + 1, std::string(32, ' '));
        }
        text += fmt::format("  {:<30}{}\n", figure.name, meaning);
    }
    return text;
}

nlohmann::json ReadRecordJson(const ReadRecord& r)
{
    nlohmann::json out{{"read", r.read},
                       {"status", host::StatusText(r.status)},
                       {"dataUsed", r.dataUsed},
                       {"completedAt", r.completedAt}};
    // Index 0 marks a read that completed without a picture, since pictures are numbered from 1;
    // such records carry only the four read fields.
    if (r.index == 0) return out;
    out["index"] = r.index;
    out["pictureNumber"] = r.pictureNumber;
    out["dropCount"] = r.dropCount;
    out["presentationTime"] = r.presentationTime;
    out["meanGreen"] = r.meanGreen;
    out["exposure"] = r.exposure;
    return out;
}

SummaryFile::~SummaryFile()
{
    if (file_ != nullptr && !toStdout_) std::fclose(file_);
}

// With records, the opening brace and the "frames" array are written at once, so each record can
// be appended as it arrives and memory stays flat.
bool SummaryFile::Open(const std::string& path, bool records, std::string* error)
{
    records_ = records;
    if (path == "-") {
        file_ = stdout;
        toStdout_ = true;
    } else {
        file_ = std::fopen(path.c_str(), "w");
        if (file_ == nullptr) {
            *error = "cannot write " + path;
            return false;
        }
    }
    // Write errors accumulate in failed_ and surface only at Finish; Open still returns true.
    if (records_) failed_ |= std::fputs("{\n  \"frames\": [", file_) < 0;
    return true;
}

void SummaryFile::AddRecord(const nlohmann::json& record)
{
    // Does nothing unless the file was opened with records.
    if (file_ == nullptr || !records_) return;
    // A comma comes before every record except the first.
    const std::string text = (firstRecord_ ? "\n    " : ",\n    ") + record.dump();
    firstRecord_ = false;
    failed_ |= std::fwrite(text.data(), 1, text.size(), file_) != text.size();
}

bool SummaryFile::Finish(const nlohmann::json& summary)
{
    if (file_ == nullptr) return true;
    std::string text = summary.dump(2) + "\n";
    // With records, the summary's members follow the records' array inside the same object.
    if (records_) text = std::string(firstRecord_ ? "]," : "\n  ],") + text.substr(1);
    failed_ |= std::fwrite(text.data(), 1, text.size(), file_) != text.size();
    failed_ |= std::fflush(file_) != 0;
    // stdout stays open for the rest of the process.
    if (!toStdout_) failed_ |= std::fclose(file_) != 0;
    // Clearing file_ keeps the destructor from closing the file again and makes a second Finish
    // return true at once.
    file_ = nullptr;
    return !failed_;
}

// Enabled only when stderr is a terminal, so redirected stderr receives no carriage returns or
// escape codes.
ProgressLine::ProgressLine() : enabled_(isatty(STDERR_FILENO) != 0) {}

void ProgressLine::Update(const std::string& text, bool force)
{
    if (!enabled_) return;
    const auto now = std::chrono::steady_clock::now();
    // Redraws at most every 100 ms unless forced; the first draw always happens.
    if (!force && drawn_ && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    drawn_ = true;
    // \r returns to column 0 and \033[K erases the rest of the line, so a shorter text leaves no
    // stale characters.
    std::fprintf(stderr, "\r%s\033[K", text.c_str());
    std::fflush(stderr);
}

void ProgressLine::Clear()
{
    // Nothing is erased unless a line was drawn, so a disabled line writes nothing.
    if (!drawn_) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    drawn_ = false;
}

}  // namespace nimbra::tool
