// nimbra camsim-frame: writes frames as the simulated camera sends them, each file holding the
// bytes between two markers (10-byte frame header, entropy-coded data, EOI), so that the frame
// processing can be run on them without a bus.
#include <cstdio>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "host/camsim/frame_source.h"
#include "host/camsim/scene.h"
#include "tools/nimbra/command.h"
#include "tools/nimbra/picture_output.h"
#include "tools/nimbra/tool_support.h"

namespace nimbra::tool {
namespace {

constexpr const char* kCommand = "camsim-frame";

struct CamsimFrameOptions {
    std::string output;
    std::string outDir;
    std::string scene = "orientation";
    int count = 1;
};

int RunCamsimFrame(const CamsimFrameOptions& options)
{
    std::string error;
    if (options.output.empty() == options.outDir.empty()) {
        return UsageError(kCommand, "one frame goes to -o FILE, several to --out DIR");
    }
    if (!options.output.empty() && options.count != 1) {
        return UsageError(kCommand, "several frames go into a directory: --out DIR");
    }
    if (!options.output.empty() && !CheckOutputFile(options.output, false, &error)) return UsageError(kCommand, error);
    if (!options.outDir.empty() && !MakeDirectory(options.outDir, &error)) return UsageError(kCommand, error);
    auto scene = camsim::Scene::Create(options.scene, error);
    if (!scene) return UsageError(kCommand, "scene: " + error);
    camsim::FrameSource source(std::move(scene));
    const camsim::PictureSettings neutral;  // the camera at power-up: unity exposure, neutral controls
    for (int i = 1; i <= options.count; ++i) {
        const auto& frame = source.MakeFrame(static_cast<uint32_t>(i - 1), neutral);
        const std::string path = options.output.empty() ? NumberedFile(options.outDir, "camera", static_cast<uint64_t>(i), "bin")
                                                        : options.output;
        if (!WriteBytes(path, frame.data(), frame.size())) return Failure(kCommand, "cannot write " + path);
        std::printf("%s: %zu bytes\n", path.c_str(), frame.size());
    }
    return kExitOk;
}

}  // namespace

// Registered by hand: the subcommand's name has a hyphen, which NIMBRA_COMMAND cannot spell.
const CommandRegistrar registrarCamsimFrame{{"camsim-frame", "Write compressed frames as the simulated camera sends them",
                                             [](CLI::App& sub) -> std::function<int()> {
    auto options = std::make_shared<CamsimFrameOptions>();
    sub.footer("Files of several frames are numbered as `nimbra capture --save-compressed` numbers them:\n"
               "camera-000001.bin, camera-000002.bin, ...\n"
               "Exit status: 0 written, 1 a file could not be written, 2 bad arguments or an unwritable output.");
    sub.add_option("-o,--output", options->output, "Output file of one frame");
    sub.add_option("--out", options->outDir, "Directory for several frames (camera-000001.bin, ...)");
    sub.add_option("--scene", options->scene,
                   "Built-in scene (" + fmt::format("{}", fmt::join(camsim::Scene::BuiltInNames(), ", ")) +
                       ") or a PNG/JPEG file")
        ->capture_default_str();
    sub.add_option("--count", options->count, "Number of frames")->check(CLI::Range(1, 100000))->capture_default_str();
    return [options] { return RunCamsimFrame(*options); };
}}};

}  // namespace nimbra::tool
