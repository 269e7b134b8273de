// nimbra still: the still camera through the driver's private device-control requests, as a
// still-camera application uses it: list, fetch, take, load and delete the stored pictures, and
// take a snapshot of the running video stream. Each action runs the whole stack: the device is
// started and opened, the requests sent, the device closed and stopped.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "host/camsim/scene.h"
#include "tools/nimbra/command.h"
#include "tools/nimbra/picture_output.h"
#include "tools/nimbra/replay_arguments.h"
#include "tools/nimbra/still_client.h"
#include "tools/nimbra/tool_support.h"

namespace nimbra::tool {
namespace {

// The command name that every usage and failure line of this file begins with.
constexpr const char* kCommand = "still";


// One instance is shared by all actions; only the action that was parsed reads its per-action
// fields.
struct StillOptions {
    // The camera and the stack, shared by every action.
    std::string scene = "orientation";
    std::vector<std::string> pictureFiles;
    // Pictures of the built-in scenes a fresh camera makes at power-up; a --store directory that
    // exists sets this to zero.
    int madePictures = 2;
    std::string storeDir;
    std::string tracePath;
    bool fast = false;
    bool debug = false;
    ReplayArguments replay;
    // Per action.
    bool json = false;
    std::string which;  // get: an index or "all"
    std::string outPath;  // -o: a file
    std::string outDir;   // --out: a directory
    std::string putPath;
    std::string size = "320x240";
};

// "all" (-1) or a picture index 0..255; false otherwise.
bool ParseWhich(const std::string& text, int* index)
{
    // -1 stands for all; a caller tells it from an index by its sign.
    if (text == "all") {
        *index = -1;
        return true;
    }
    // At most three digits, so stoi can neither overflow nor see a sign; 999 passes the digit test
    // and fails the bound.
    if (text.empty() || text.size() > 3) return false;
    for (const char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    *index = std::stoi(text);
    return *index <= 255;
}

// The picture files of a store directory, in the order the camera holds them.
std::vector<std::string> StorePictures(const std::string& dir)
{
    std::vector<std::string> files;
    std::error_code error;
    // An unreadable or absent directory sets error instead of throwing and yields no files.
    for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
        const std::string name = entry.path().filename().string();
        // Only regular files named picture-*.jpg count, so other files in the directory are
        // neither loaded nor removed.
        if (entry.is_regular_file() && name.rfind("picture-", 0) == 0 && Extension(name) == ".jpg") {
            files.push_back(entry.path().string());
        }
    }
    // Sorted by name: SaveStore's zero-padded numbers put picture-02 before picture-10.
    std::sort(files.begin(), files.end());
    return files;
}

// Replaces the store's picture files with the camera's pictures. False when a file cannot be
// written or an old one removed.
bool SaveStore(const std::string& dir, const std::vector<std::vector<uint8_t>>& jpegs)
{
    std::string why;
    // The directory is made if missing; its reason is dropped, since the caller names the store in
    // its own error.
    if (!MakeDirectory(dir, &why)) return false;
    std::error_code error;
    // Old pictures go first, so a store that shrank leaves no stale file behind.
    for (const std::string& old : StorePictures(dir)) {
        if (!std::filesystem::remove(old, error)) return false;
    }
    for (size_t i = 0; i < jpegs.size(); ++i) {
        // Index 3 becomes picture-03.jpg, a name StorePictures finds again on the next run.
        const std::string path = (std::filesystem::path(dir) / fmt::format("picture-{:02d}.jpg", i)).string();
        if (!WriteBytes(path, jpegs[i].data(), jpegs[i].size())) return false;
    }
    return true;
}

// A running stack with the device open. Stop() ends it and saves the camera's pictures to the
// store, when there is one.
class StillRun {
public:
    // Holds a reference: the options must outlive the run.
    explicit StillRun(const StillOptions& options) : options_(options) {}

    // Starts the stack; on failure returns its exit status (usage or failure), else kExitOk.
    int Start()
    {
        std::string error;
        // Input files are checked before the stack is built, so a bad path is a usage error rather
        // than a device failure.
        for (const std::string& file : options_.pictureFiles) {
            if (!CheckInputFile(file, &error)) return UsageError(kCommand, "--picture: " + error);
        }
        // The trace file is checked for writing up front for the same reason.
        if (!options_.tracePath.empty() && !CheckOutputFile(options_.tracePath, false, &error)) {
            return UsageError(kCommand, error);
        }
        StillStackOptions stack;
        // A replay answers in the camera's place, so a store can be neither loaded nor saved; the
        // scene is checked only for the simulated camera.
        if (options_.replay.Active()) {
            if (!options_.storeDir.empty()) return UsageError(kCommand, "--store needs the simulated camera, not --replay");
            replay::ReplayOptions replayOptions;
            if (!MakeReplayOptions(options_.replay, &replayOptions, &error)) return UsageError(kCommand, error);
            stack.replay = replayOptions;
        } else if (!camsim::Scene::Create(options_.scene, error)) {
            return UsageError(kCommand, "scene: " + error);
        }
        stack.camera.scene = options_.scene;
        stack.camera.pictureFiles = options_.pictureFiles;
        stack.camera.madePictures = options_.madePictures;
        std::error_code exists;
        // An existing store replaces the --picture files and made pictures; a missing one leaves
        // the fresh camera, and Stop creates the store.
        if (!options_.storeDir.empty() && std::filesystem::is_directory(options_.storeDir, exists)) {
            // The camera as the last run left it.
            stack.camera.pictureFiles = StorePictures(options_.storeDir);
            stack.camera.madePictures = 0;
        }
        stack.paced = !options_.fast;
        stack.tracePath = options_.tracePath;
        stack.debug = options_.debug;
        bool usage = false;
        // On a failed start the stack is still stopped, and a failure there, a divergence or the
        // store, takes precedence over the start error.
        if (!client_.Start(stack, &usage)) {
            const std::string why = client_.Error();
            const int stopped = Stop();
            if (stopped != kExitOk) return stopped;
            // A camera or trace the stack cannot make is a usage error; a device that does not
            // start is a failure.
            return usage ? UsageError(kCommand, why) : Failure(kCommand, why);
        }
        return kExitOk;
    }

    // Closes and stops the stack, then saves the store: kExitOk, or kExitFailure when the store
    // cannot be written.
    int Stop()
    {
        // reported_ and saved_ keep the report and the save to once, even when Stop runs again.
        client_.Stop();
        if (const auto& divergence = client_.Divergence(); divergence && !reported_) {
            reported_ = true;
            std::fprintf(stderr, "nimbra still: the replay diverged: %s\n", divergence->c_str());
            // When the replay's videoOnly is set, a divergence is reported but the run goes on to
            // kExitOk.
            if (!options_.replay.videoOnly) return kExitFailure;
        }
        std::vector<std::vector<uint8_t>> jpegs;
        // Only the simulated camera holds pictures, so after a replay nothing is saved.
        if (!options_.storeDir.empty() && !saved_ && client_.HeldPictures(&jpegs)) {
            saved_ = true;
            // A store that cannot be written fails the run even when every request succeeded.
            if (!SaveStore(options_.storeDir, jpegs)) return Failure(kCommand, "cannot write the store " + options_.storeDir);
        }
        return kExitOk;
    }

    // The client's last error as the run's end: stops the stack first, then reports.
    int Fail()
    {
        // The client's error is read first, then the stack stopped and the store saved, then the
        // failure reported.
        const std::string error = client_.Error();
        Stop();
        return Failure(kCommand, error);
    }

    StillClient& Client() { return client_; }

private:
    const StillOptions& options_;
    StillClient client_;
    bool saved_ = false;
    bool reported_ = false;
};

// Count first, then one info block per picture, all while the device is open; output waits until
// the stack has stopped.
int RunList(const StillOptions& options)
{
    StillRun run(options);
    if (const int started = run.Start(); started != kExitOk) return started;
    int count = 0;
    if (!run.Client().PictureCount(&count)) return run.Fail();
    // PictureCount refuses any count above kMaxStoredPictures, so the vector's size is bounded.
    std::vector<StillPictureInfo> pictures(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        if (!run.Client().PictureInfo(i, &pictures[static_cast<size_t>(i)])) return run.Fail();
    }
    // A divergence or store failure at stop ends the action before anything is printed.
    if (const int stopped = run.Stop(); stopped != kExitOk) return stopped;

    if (options.json) {
        nlohmann::json out;
        out["count"] = count;
        out["pictures"] = nlohmann::json::array();
        for (int i = 0; i < count; ++i) {
            const StillPictureInfo& p = pictures[static_cast<size_t>(i)];
            out["pictures"].push_back({{"index", i}, {"jpegBytes", p.jpegBytes}, {"width", p.width}, {"height", p.height}});
        }
        std::printf("%s\n", out.dump(2).c_str());
    } else {
        std::printf("%-6s %10s  %s\n", "index", "bytes", "size");
        for (int i = 0; i < count; ++i) {
            const StillPictureInfo& p = pictures[static_cast<size_t>(i)];
            std::printf("%-6d %10u  %ux%u\n", i, p.jpegBytes, p.width, p.height);
        }
        std::printf("%s stored\n", Count(static_cast<uint64_t>(count), "picture", "pictures").c_str());
    }
    return kExitOk;
}

int RunGet(const StillOptions& options)
{
    int wanted = 0;
    // Arguments are checked before the stack starts, so a bad index or output path costs no device
    // run.
    if (!ParseWhich(options.which, &wanted)) {
        return UsageError(kCommand, "get wants a picture index (0..255) or all, not " + options.which);
    }
    std::string error;
    // get all writes picture-NN.jpg into a directory made now; get INDEX writes one checked file.
    if (wanted < 0) {
        if (options.outDir.empty()) return UsageError(kCommand, "get all writes into a directory: --out DIR");
        if (!MakeDirectory(options.outDir, &error)) return UsageError(kCommand, error);
    } else {
        if (options.outPath.empty()) return UsageError(kCommand, "get INDEX writes a file: -o FILE");
        if (!CheckOutputFile(options.outPath, false, &error)) return UsageError(kCommand, error);
    }
    StillRun run(options);
    if (const int started = run.Start(); started != kExitOk) return started;
    int count = 0;
    if (!run.Client().PictureCount(&count)) return run.Fail();
    // Only a single index can reach the count, since all is -1. With 3 pictures, index 5 is
    // refused as outside 0..2, after the stack is stopped.
    if (wanted >= count) {
        if (const int stopped = run.Stop(); stopped != kExitOk) return stopped;
        return UsageError(kCommand, count == 0 ? fmt::format("no picture {}: the camera holds none", wanted)
                                : fmt::format("no picture {}: the camera holds {} (0..{})", wanted, count, count - 1));
    }
    // all walks 0 to count - 1; a single index walks only itself. With all and an empty camera the
    // loop runs zero times.
    const int first = wanted < 0 ? 0 : wanted;
    const int last = wanted < 0 ? count - 1 : wanted;
    for (int i = first; i <= last; ++i) {
        StillPictureInfo info;
        std::vector<uint8_t> jpeg;
        // The info block gives the JPEG size that ReadPicture trims the padded read to.
        if (!run.Client().PictureInfo(i, &info) || !run.Client().ReadPicture(i, info.jpegBytes, &jpeg)) return run.Fail();
        const std::string path = wanted < 0
                                     ? (std::filesystem::path(options.outDir) / fmt::format("picture-{:02d}.jpg", i)).string()
                                     : options.outPath;
        // A write failure still stops the stack first, so the store is saved and a divergence
        // reported.
        if (!WriteBytes(path, jpeg.data(), jpeg.size())) {
            if (const int stopped = run.Stop(); stopped != kExitOk) return stopped;
            return Failure(kCommand, "cannot write " + path);
        }
        // Each picture is reported on stderr as it is written, leaving stdout free.
        std::fprintf(stderr, "nimbra still: picture %d (%u bytes, %ux%u) written to %s\n", i, info.jpegBytes, info.width,
                     info.height, path.c_str());
    }
    if (const int stopped = run.Stop(); stopped != kExitOk) return stopped;
    if (wanted < 0) std::fprintf(stderr, "nimbra still: %s written\n", Count(static_cast<uint64_t>(count), "picture", "pictures").c_str());
    return kExitOk;
}

int RunTake(const StillOptions& options)
{
    StillRun run(options);
    if (const int started = run.Start(); started != kExitOk) return started;
    int count = 0;
    // The count is asked after the command, so it includes the picture just taken.
    if (!run.Client().TakePicture() || !run.Client().PictureCount(&count)) return run.Fail();
    if (const int stopped = run.Stop(); stopped != kExitOk) return stopped;
    // The new picture is the last index, count - 1.
    std::printf("picture %d taken; %s stored\n", count - 1, Count(static_cast<uint64_t>(count), "picture", "pictures").c_str());
    return kExitOk;
}

int RunPut(const StillOptions& options)
{
    std::vector<uint8_t> jpeg;
    std::string error;
    if (!ReadWholeFile(options.putPath, &jpeg, &error)) return UsageError(kCommand, error);
    // The 1 to 0xFFFFFF byte bounds that StorePicture enforces are checked here first, so an
    // oversized file is a usage error.
    if (jpeg.empty()) return UsageError(kCommand, options.putPath + " is empty");
    if (jpeg.size() > 0xFFFFFF) return UsageError(kCommand, fmt::format("{} has {} bytes; a stored picture has at most {}",
                                                          options.putPath, jpeg.size(), 0xFFFFFF));
    StillRun run(options);
    if (const int started = run.Start(); started != kExitOk) return started;
    int count = 0;
    // The store is followed by a count, whose last index is the stored picture.
    if (!run.Client().StorePicture(jpeg) || !run.Client().PictureCount(&count)) return run.Fail();
    if (const int stopped = run.Stop(); stopped != kExitOk) return stopped;
    std::printf("stored as picture %d; %s stored\n", count - 1, Count(static_cast<uint64_t>(count), "picture", "pictures").c_str());
    return kExitOk;
}

int RunDeleteAll(const StillOptions& options)
{
    StillRun run(options);
    if (const int started = run.Start(); started != kExitOk) return started;
    int count = 0;
    // The count after deleting is printed as read from the camera, not assumed to be zero.
    if (!run.Client().DeleteAll() || !run.Client().PictureCount(&count)) return run.Fail();
    if (const int stopped = run.Stop(); stopped != kExitOk) return stopped;
    std::printf("all pictures deleted; %s stored\n", Count(static_cast<uint64_t>(count), "picture", "pictures").c_str());
    return kExitOk;
}

int RunSnapshot(const StillOptions& options)
{
    int width = 0;
    int height = 0;
    std::string error;
    // The size must be one the driver publishes; the output extension chooses PNG conversion or
    // raw bytes, both checked before the run.
    if (!ParsePublishedSize(options.size, &width, &height, &error)) return UsageError(kCommand, error);
    const std::string extension = Extension(options.outPath);
    if (extension != ".png" && extension != ".bin") {
        return UsageError(kCommand, "-o wants a .png or .bin file, not " + options.outPath);
    }
    if (!CheckOutputFile(options.outPath, false, &error)) return UsageError(kCommand, error);
    StillRun run(options);
    if (const int started = run.Start(); started != kExitOk) return started;
    std::vector<uint8_t> picture;
    bool sizeNotOffered = false;
    // An unpublished size is the user's fault and a usage error; any other snapshot failure is a
    // request failure.
    if (!run.Client().Snapshot(width, height, &picture, &sizeNotOffered)) {
        if (!sizeNotOffered) return run.Fail();
        // The error is copied before Stop, then reported only if stopping itself succeeded.
        error = run.Client().Error();
        if (const int stopped = run.Stop(); stopped != kExitOk) return stopped;
        return UsageError(kCommand, error);
    }
    if (const int stopped = run.Stop(); stopped != kExitOk) return stopped;
    // RGB24 is three bytes per pixel: 320x240 needs 230,400 bytes for a PNG.
    const size_t pictureBytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 3;
    // Only the PNG needs a whole picture; a .bin file gets whatever was delivered.
    if (extension == ".png" && picture.size() < pictureBytes) {
        return Failure(kCommand, fmt::format("the snapshot holds {} bytes, less than one {}x{} picture", picture.size(), width, height));
    }
    const bool written = extension == ".png" ? WriteDisplayedPng(options.outPath, picture.data(), width, height)
                                             : WriteBytes(options.outPath, picture.data(), picture.size());
    if (!written) return Failure(kCommand, "cannot write " + options.outPath);
    std::fprintf(stderr, "nimbra still: snapshot %dx%d (%zu bytes) written to %s\n", width, height, picture.size(),
                 options.outPath.c_str());
    return kExitOk;
}

// The camera and stack options, on each action so that they follow the action's name.
void AddStackOptions(CLI::App* action, StillOptions* options)
{
    action->add_option("--scene", options->scene,
                       "The camera's scene: built-in (" +
                           fmt::format("{}", fmt::join(camsim::Scene::BuiltInNames(), ", ")) + ") or a PNG/JPEG file")
        ->capture_default_str();
    // With allow_extra_args(false) each --picture takes one file, so it is repeated for several.
    action->add_option("--picture", options->pictureFiles,
                       "A JPEG file the camera holds as a stored picture at power-up (repeatable; stored first)")
        ->allow_extra_args(false);
    action->add_option("--made-pictures", options->madePictures,
                       "Pictures the camera takes of its built-in scenes at power-up, after the --picture files")
        ->check(CLI::Range(0, 32))
        ->capture_default_str();
    action->add_option("--store", options->storeDir,
                       "Keep the camera's pictures in DIR between runs: loaded when DIR exists (instead of --picture and "
                       "--made-pictures), rewritten after the run (picture-NN.jpg)");
    action->add_option("--trace", options->tracePath, "Write the USB traffic as a usbmon pcap file");
    action->add_flag("--fast", options->fast, "Run the bus unpaced (default: paced in real time like the real bus)");
    action->add_flag("--debug", options->debug, "Show the driver's debug output on stderr");
    AddReplayOptions(*action, options->replay);
}

std::function<int()> SetUpStill(CLI::App& sub)
{
    // Shared so the options outlive this function: the returned lambda holds a copy of the
    // pointer, and every action's options write into the same object.
    auto options = std::make_shared<StillOptions>();
    // Exactly one action per invocation.
    sub.require_subcommand(1, 1);
    sub.footer(
        "Each action starts the device against the simulated camera, opens it, sends the still camera's\n"
        "private device-control requests, closes it and stops it. A fresh camera holds the --picture files,\n"
        "then --made-pictures pictures of its built-in scenes; what an action stores lasts for that run only,\n"
        "unless --store DIR keeps the camera's pictures between runs.\n"
        "Exit status: 0 done, 1 a request failed or the camera refused a command, 2 bad arguments.");

    CLI::App* list = sub.add_subcommand("list", "List the stored pictures: index, JPEG bytes, width x height");
    list->add_flag("--json", options->json, "Print the list as JSON on stdout");
    list->footer("Requests: command 0x50 (picture count) through command without reply (0x223064) and read reply\n"
                 "byte (0x223068); each picture's info block through command with data read (0x223000, command 0x51).");

    CLI::App* get = sub.add_subcommand("get", "Fetch stored pictures as JPEG files, byte for byte");
    get->add_option("picture", options->which, "A picture index (0..255) or all")->required();
    get->add_option("-o,--output", options->outPath, "The JPEG file of one picture (get INDEX)");
    get->add_option("--out", options->outDir, "The directory for every picture, picture-NN.jpg by index (get all)");
    get->footer("Each picture: its info block (command 0x51), then the picture (command 0x52) through command with\n"
                "data read (0x223000) in whole 8,192-byte blocks; the file holds the JPEG's size from the info block.");

    CLI::App* take = sub.add_subcommand("take", "The camera stores a picture of its scene; prints the new count");
    take->footer("Command 0x56 through command without reply (0x223064) and read reply byte (0x223068).");

    CLI::App* put = sub.add_subcommand("put", "Load a JPEG file into camera memory and store it as a picture");
    put->add_option("file", options->putPath, "The JPEG file")->required();
    put->footer("A memory write (0x223060) at address 0 padded to whole 1,024-byte units, then command 0x55 with the\n"
                "file's exact length; the camera refuses a stream it cannot decode (reply 0xE2) or a full memory (0xE3).");

    CLI::App* deleteAll = sub.add_subcommand("delete-all", "Delete every stored picture");
    deleteAll->footer("Command 0x53 through command with reply match (0x223054).");

    CLI::App* snapshot = sub.add_subcommand("snapshot", "Write the next picture of the running video stream");
    snapshot->add_option("-o,--output", options->outPath,
                         "OUT.png: the picture as a capture application displays it; OUT.bin: the delivered bytes")
        ->required();
    snapshot->add_option("--size", options->size, "Picture size: " + PublishedSizesText())
        ->capture_default_str();
    snapshot->footer("Opens the video pin at --size, runs it with reads pending, waits for its first picture, then\n"
                     "sends the snapshot request (0x223076), which takes the next picture delivered (RGB24, width x\n"
                     "height x 3 bytes) or nothing after 1 s. The stream is stopped and closed afterwards.");

    // Every action gets the same stack options, all bound to the one shared StillOptions.
    for (CLI::App* action : {list, get, take, put, deleteAll, snapshot}) AddStackOptions(action, options.get());

    // Called after parsing: the first action whose subcommand parsed runs. With
    // require_subcommand(1, 1) the last line is reached only if none parsed.
    return [options, list, get, take, put, deleteAll, snapshot]() -> int {
        if (list->parsed()) return RunList(*options);
        if (get->parsed()) return RunGet(*options);
        if (take->parsed()) return RunTake(*options);
        if (put->parsed()) return RunPut(*options);
        if (deleteAll->parsed()) return RunDeleteAll(*options);
        if (snapshot->parsed()) return RunSnapshot(*options);
        return UsageError(kCommand, "an action is needed: list, get, take, put, delete-all or snapshot");
    };
}

}  // namespace

NIMBRA_COMMAND(still, "The still camera through the driver's private requests: list, get, take, put, delete-all, snapshot",
               SetUpStill);

}  // namespace nimbra::tool
