// nimbra trace summary: what a recorded USB trace of the camera holds, read without running
// anything: the camera's identifiers, the alternate settings selected, the frames seen with their
// sizes and the camera's frame numbers, the isochronous packet errors, the still-image commands
// and their replies, the gaps in the timeline, and whether the trace can be replayed.
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "host/replay/replay_conversation.h"
#include "host/replay/trace_summary.h"
#include "tools/nimbra/command.h"
#include "tools/nimbra/picture_output.h"
#include "tools/nimbra/tool_support.h"

namespace nimbra::tool {
namespace {

// Prefixes every message of this command, so a message reads "nimbra trace: ...".
constexpr const char* kCommand = "trace";

// Filled by CLI11 while the command line is parsed in SetUpTrace, then read by RunSummary once
// parsing is done.
struct TraceOptions {
    std::string path;
    // Empty when --device is not given, in which case no address is passed to SummarizeTrace.
    std::string device;
    // Empty means text only, "-" means JSON on stdout instead of text, and any other path means
    // text on stdout plus JSON in that file.
    std::string jsonPath;
    bool allFrames = false;
};

// Limits the frames and packet errors listed in the text output unless --all-frames is given. The
// JSON output is never limited.
constexpr size_t kFramesShown = 50;

// Names the negative errno statuses an isochronous packet can carry. Any other value prints as its
// decimal number.
std::string StatusName(int32_t status)
{
    switch (status) {
    case 0: return "ok";
    case -EPROTO: return "-EPROTO (CRC)";
    case -EXDEV: return "-EXDEV (not received)";
    case -EPIPE: return "-EPIPE (stall)";
    case -ENOENT: return "-ENOENT (cancelled)";
    case -EREMOTEIO: return "-EREMOTEIO (short)";
    case -ETIMEDOUT: return "-ETIMEDOUT";
    case -ESHUTDOWN: return "-ESHUTDOWN (device gone)";
    default: return std::to_string(status);
    }
}

std::string Hex8(const std::array<uint8_t, 8>& bytes)
{
    return replay::HexBytes(bytes);
}

// Carries the same figures as PrintText, but lists every frame, packet error, still command and
// gap in full. Optional values become null so every entry has the same keys.
nlohmann::json ToJson(const std::string& path, const replay::TraceSummary& s)
{
    using nlohmann::json;
    const replay::TraceSurvey& survey = s.survey;
    json out;
    out["trace"] = path;
    out["format"] = replay::TraceFormatName(survey.format);
    out["records"] = survey.records;
    // firstTime and lastTime are divided by 1e6 to give seconds, so a span of 2500000 gives 2.5.
    out["seconds"] = static_cast<double>(s.lastTime - s.firstTime) / 1e6;
    json devices = json::array();
    for (size_t i = 0; i < survey.devices.size(); ++i) {
        const replay::SurveyedDevice& d = survey.devices[i];
        // "camera" is true only for the device whose index equals survey.camera. If no camera was
        // chosen, every entry is false.
        devices.push_back({{"address", fmt::format("{}.{}", d.address.bus, d.address.device)},
                           {"records", d.records},
                           {"camera", survey.camera && *survey.camera == i}});
    }
    out["devices"] = devices;
    // Only a full 18-byte descriptor is decoded. Each field is a little-endian word at a fixed
    // offset, so bytes 0x34, 0x12 at offsets 8 and 9 give idVendor 0x1234.
    if (const replay::SurveyedDevice* camera = survey.Camera(); camera && camera->deviceDescriptor.size() == 18) {
        const auto& d = camera->deviceDescriptor;
        out["camera"] = {{"idVendor", fmt::format("0x{:04X}", d[8] | d[9] << 8)},
                         {"idProduct", fmt::format("0x{:04X}", d[10] | d[11] << 8)},
                         {"bcdDevice", fmt::format("0x{:04X}", d[12] | d[13] << 8)},
                         {"bcdUSB", fmt::format("0x{:04X}", d[2] | d[3] << 8)}};
    }
    json selections = json::array();
    for (const auto& sel : s.selections) {
        selections.push_back({{"record", sel.record}, {"interface", sel.interface}, {"alternate", sel.alternate},
                              {"accepted", sel.accepted}, {"packetSize", sel.packetSize}});
    }
    out["selections"] = selections;
    json frames = json::array();
    for (const auto& f : s.frames) {
        // The summary's damagedUnits is published under the name damagedPackets.
        json frame = {{"record", f.record}, {"bytes", f.bytes}, {"damagedPackets", f.damagedUnits}};
        frame["cameraNumber"] = f.cameraNumber ? json(*f.cameraNumber) : json(nullptr);
        frame["declaredBytes"] = f.declaredBytes ? json(*f.declaredBytes) : json(nullptr);
        frames.push_back(frame);
    }
    out["frames"] = {{"seen", s.framesSeen}, {"damaged", s.framesDamaged}, {"smallest", s.smallestFrame},
                     {"largest", s.largestFrame}, {"list", frames}};
    json errors = json::array();
    for (const auto& e : s.errors) {
        errors.push_back({{"record", e.record}, {"packet", e.packet}, {"status", e.status}, {"length", e.length}});
    }
    out["video"] = {{"units", s.videoUnits},      {"bytes", s.videoBytes},           {"packetErrors", s.packetErrors},
                    {"packetsLost", s.packetsLost}, {"guessedPackets", s.guessedPackets}, {"errors", errors}};
    json commands = json::array();
    for (const auto& c : s.stillCommands) {
        commands.push_back({{"record", c.record},
                            {"bytes", Hex8(c.bytes)},
                            {"meaning", replay::StillCommandName(c.bytes)},
                            {"reply", c.reply ? json(*c.reply) : json(nullptr)},
                            {"dataBytesRead", c.dataBytesRead},
                            {"memoryBytesWritten", c.memoryBytesWritten}});
    }
    out["stillCommands"] = commands;
    json gaps = json::array();
    for (const auto& g : s.gaps) {
        gaps.push_back({{"record", g.record}, {"microseconds", g.microseconds}, {"busFrames", g.busFrames}});
    }
    out["gaps"] = gaps;
    out["transfers"] = {{"count", s.transfers}, {"failed", s.failedTransfers}};
    // Caveats do not affect this flag; only entries in unreplayable make the trace unreplayable.
    out["replayable"] = survey.unreplayable.empty();
    out["cannotReplay"] = survey.unreplayable;
    out["caveats"] = survey.caveats;
    return out;
}

void PrintText(const std::string& path, const replay::TraceSummary& s, bool allFrames)
{
    const replay::TraceSurvey& survey = s.survey;
    fmt::print("trace: {}\nformat: {}, {} records, {:.3f} s\n", path, replay::TraceFormatName(survey.format),
               survey.records, static_cast<double>(s.lastTime - s.firstTime) / 1e6);
    fmt::print("devices:");
    for (size_t i = 0; i < survey.devices.size(); ++i) {
        const replay::SurveyedDevice& d = survey.devices[i];
        fmt::print(" {}.{} ({} records){}", d.address.bus, d.address.device, d.records,
                   survey.camera && *survey.camera == i ? " <- the camera" : "");
    }
    fmt::print("\n");
    const replay::SurveyedDevice* camera = survey.Camera();
    if (camera != nullptr && camera->deviceDescriptor.size() == 18) {
        const auto& d = camera->deviceDescriptor;
        // The USB version comes from bcdUSB, high byte first: bytes 0x00, 0x02 at offsets 2 and 3
        // print "USB 2.00", and 0x10, 0x01 print "USB 1.10".
        fmt::print("camera: idVendor 0x{:04X} idProduct 0x{:04X} bcdDevice 0x{:04X} (USB {:X}.{:02X})\n", d[8] | d[9] << 8,
                   d[10] | d[11] << 8, d[12] | d[13] << 8, d[3], d[2]);
    } else {
        fmt::print("camera: no device descriptor recorded\n");
    }
    for (const auto& sel : s.selections) {
        fmt::print("alternate setting {} of interface {}: {}{} (record {})\n", sel.alternate, sel.interface,
                   sel.accepted ? "selected" : "refused",
                   sel.accepted && sel.packetSize ? fmt::format(", {}-byte video packets", sel.packetSize) : "", sel.record);
    }
    // A video endpoint of 0 means the survey found none. The unit word follows the transfer type:
    // transfers for bulk, packets for isochronous.
    if (camera != nullptr && camera->videoEndpoint != 0) {
        fmt::print("video: {} IN 0x{:02X} from record {}: {} {}, {} bytes\n",
                   camera->videoTransferType == replay::kTransferBulk ? "bulk" : "isochronous", camera->videoEndpoint,
                   camera->videoStart, s.videoUnits,
                   camera->videoTransferType == replay::kTransferBulk ? "transfers" : "packets", s.videoBytes);
    } else {
        fmt::print("video: none\n");
    }
    fmt::print("frames seen: {}", s.framesSeen);
    // The size range and damage count are printed only when at least one frame was seen.
    if (s.framesSeen) fmt::print(", {}..{} bytes, {} damaged", s.smallestFrame, s.largestFrame, s.framesDamaged);
    fmt::print("\n");
    // With 120 frames seen and listed, 50 are printed followed by "... 70 more". With
    // --all-frames, all 120 are printed.
    const size_t shown = allFrames ? s.frames.size() : std::min(s.frames.size(), kFramesShown);
    for (size_t i = 0; i < shown; ++i) {
        const replay::FrameSeen& f = s.frames[i];
        // The first number is the frame's position in the trace, counting from 1. The camera
        // number comes from the frame header and prints "?" when the header gave none.
        fmt::print("  frame {:>6}: camera #{:<6} {:>7} bytes{}{} (record {})\n", i + 1,
                   f.cameraNumber ? std::to_string(*f.cameraNumber) : "?", f.bytes,
                   f.declaredBytes && *f.declaredBytes != f.bytes
                       ? fmt::format(", header says {}", *f.declaredBytes)
                       : "",
                   f.damagedUnits ? fmt::format(", {} damaged packets", f.damagedUnits) : "", f.record);
    }
    if (shown < s.framesSeen) fmt::print("  ... {} more (--all-frames lists them)\n", s.framesSeen - shown);
    fmt::print("isochronous packet errors: {} in error, {} lost{}\n", s.packetErrors, s.packetsLost,
               s.guessedPackets ? fmt::format(", {} packet lengths guessed", s.guessedPackets) : "");
    // Packet errors are capped by the same limit, but no "more" line follows them.
    for (size_t i = 0; i < s.errors.size() && (allFrames || i < kFramesShown); ++i) {
        const replay::PacketErrorSeen& e = s.errors[i];
        fmt::print("  record {} packet {}: {}, {} bytes\n", e.record, e.packet, StatusName(e.status), e.length);
    }
    // The count printed is stillCommandCount, not the length of the listed stillCommands.
    fmt::print("still-image commands: {}\n", s.stillCommandCount);
    for (const auto& c : s.stillCommands) {
        fmt::print("  record {}: {}  {} -> {}{}{}\n", c.record, Hex8(c.bytes), replay::StillCommandName(c.bytes),
                   c.reply ? fmt::format("reply 0x{:02X}", *c.reply) : "no reply read",
                   c.dataBytesRead ? fmt::format(", {} bytes read", c.dataBytesRead) : "",
                   c.memoryBytesWritten ? fmt::format(", after {} bytes written to memory", c.memoryBytesWritten) : "");
    }
    fmt::print("transfers of the camera: {}, {} failed (isochronous packet errors apart)\n", s.transfers, s.failedTransfers);
    fmt::print("gaps in the timeline: {}\n", s.gapCount);
    for (const auto& g : s.gaps) {
        // A gap with busFrames set is skipped bus frames between isochronous transfers. Otherwise
        // it is a stretch of time without traffic, given in microseconds.
        if (g.busFrames) {
            fmt::print("  before record {}: {} bus frames without a transfer\n", g.record, g.busFrames);
        } else {
            fmt::print("  before record {}: {:.3f} s without traffic\n", g.record, static_cast<double>(g.microseconds) / 1e6);
        }
    }
    if (survey.unreplayable.empty()) {
        fmt::print("replay: possible\n");
    } else {
        // One line is printed for each reason the trace cannot be replayed.
        for (const auto& why : survey.unreplayable) fmt::print("replay: not possible: {}\n", why);
    }
    for (const auto& caveat : survey.caveats) fmt::print("replay: note: {}\n", caveat);
}

// The device address and the JSON destination are checked before the trace is read, so a bad
// argument fails at once with a usage error. Printing happens only after the whole summary is
// built.
int RunSummary(const TraceOptions& options)
{
    std::optional<replay::DeviceAddress> device;
    if (!options.device.empty()) {
        device = replay::ParseDeviceAddress(options.device);
        if (!device) {
            return UsageError(kCommand, "--device wants BUS.DEVICE, e.g. 1.2, not " + options.device);
        }
    }
    std::string error;
    // "-" is accepted here because allowStdout is true.
    if (!options.jsonPath.empty() && !CheckOutputFile(options.jsonPath, true, &error)) return UsageError(kCommand, error);
    replay::TraceSummary summary;
    if (!replay::SummarizeTrace(replay::TraceSource{options.path, {}}, device, &summary, &error)) {
        return UsageError(kCommand, error);
    }
    // With "-" only the JSON goes to stdout, so the output stays parseable without the text lines
    // mixed in.
    if (options.jsonPath == "-") {
        std::printf("%s\n", ToJson(options.path, summary).dump(2).c_str());
        return kExitOk;
    }
    PrintText(options.path, summary, options.allFrames);
    if (!options.jsonPath.empty()) {
        const std::string text = ToJson(options.path, summary).dump(2) + "\n";
        // A write failure comes after the text has already been printed, so it is reported with
        // Failure rather than UsageError.
        if (!WriteBytes(options.jsonPath, text.data(), text.size())) return Failure(kCommand, "cannot write " + options.jsonPath);
    }
    return kExitOk;
}

std::function<int()> SetUpTrace(CLI::App& sub)
{
    auto options = std::make_shared<TraceOptions>();
    // require_subcommand(1) makes CLI11 refuse "nimbra trace" with no subcommand, and more than
    // one.
    sub.require_subcommand(1);
    CLI::App* summary = sub.add_subcommand("summary", "Print what a recorded USB trace of the camera holds");
    summary->footer(
        "Reads usbmon pcap files (LINKTYPE 220, as --trace writes them, and the older 189) and USBPcap files (249).\n"
        "Figures: frames seen are the bytes between two frame markers (camera frame header, data and end);\n"
        "'camera #' is the frame number in the camera's frame header; a damaged frame had a packet in error\n"
        "or lost while it was sent; a gap is a stretch of more than 0.5 s without traffic of the camera, or\n"
        "bus frames skipped between two isochronous transfers. Exit status: 0 done, 1 the --json file could\n"
        "not be written, 2 an unreadable trace or an unwritable --json output (found before the trace is read).");
    summary->add_option("TRACE", options->path, "The trace file")->required();
    summary->add_option("--device", options->device, "The camera's BUS.DEVICE in a trace of several devices");
    summary->add_option("--json", options->jsonPath, "Write the summary as JSON to FILE, or - for stdout only");
    summary->add_flag("--all-frames", options->allFrames, "List every frame and packet error, not the first 50");
    // The lambda holds a copy of the shared_ptr, so the options outlive SetUpTrace until the
    // command runs.
    return [options] { return RunSummary(*options); };
}

}  // namespace

NIMBRA_COMMAND(trace, "Look into a recorded USB trace of the camera", SetUpTrace);

}  // namespace nimbra::tool
