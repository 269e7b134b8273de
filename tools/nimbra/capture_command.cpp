// nimbra capture: the main job. Starts the device against the simulated camera, opens the video
// pin at the chosen size, runs the stream with several reads pending and writes every delivered
// picture (PNG as displayed, raw top-down bgr24, the exact delivered bytes, the compressed camera
// frame behind it) and a summary; sets properties before and while streaming and applies faults
// on demand. Ctrl-C stops the stream in order.
#include <memory>

#include <fmt/format.h>

#include "host/camsim/scene.h"
#include "tools/nimbra/capture_faults.h"
#include "tools/nimbra/capture_report.h"
#include "tools/nimbra/capture_run.h"
#include "tools/nimbra/command.h"
#include "tools/nimbra/tool_support.h"

namespace nimbra::tool {
namespace {

// Registers every option of the capture subcommand on sub and returns the runner that is called
// after parsing. The options live in a shared_ptr that the returned lambda captures, so the fields
// CLI11 writes into stay alive after this function returns.
std::function<int()> SetUpCapture(CLI::App& sub)
{
    // Shared ownership is needed because the option bindings below hold references into *options
    // and the runner uses them later. A local struct would leave both dangling once SetUpCapture
    // returns.
    auto options = std::make_shared<CaptureOptions>();
    // The footer is built from FaultHelp() and FiguresHelp() at set-up time. The fault lines and
    // the meanings of the summary figures in --help therefore come from the same tables that parse
    // faults and label the report, so a new row in kFaults shows up here without editing this
    // text.
    sub.footer(
        "The stream runs with 4 reads pending and a master clock; each picture is written as it is delivered.\n"
        "Files are numbered by delivered picture: frame-000001.png, frame-000001.bin, camera-000001.bin, ...\n"
        "PNG files show the picture as a capture application displays it (the buffer as a bottom-up DIB);\n"
        "--raw writes top-down bgr24 frames, e.g.:\n"
        "  nimbra capture --frames 300 --raw - | ffplay -f rawvideo -pixel_format bgr24 -video_size 640x480 -\n"
        "--save-compressed: the frame the camera sent for each picture (10-byte frame header, entropy-coded\n"
        "data and EOI, as `nimbra process` reads it). It is recorded on the camera's side of the bus as the\n"
        "camera starts each frame and matched to the picture by frame number (picture number - drop count);\n"
        "the match holds while no packet is lost.\n"
        "The camera's sensor delivers at most --camera-fps frames a second (15, the formats' fastest; max:\n"
        "as fast as the bus carries them). --transport bulk: the camera refuses every isochronous alternate\n"
        "setting, so the driver streams on alternate 0 and video comes over the bulk pipe. The paced bus\n"
        "moves at most 19 bulk packets of 64 bytes per 1 ms frame, fewer beside an isochronous packet.\n"
        "Properties (names as `nimbra controls` lists them): --set NAME=VALUE sets one before the stream\n"
        "starts (the stream is run and stopped once first, as the driver loads the persisted settings at\n"
        "its first run); --at N:NAME=VALUE sets one after the N-th delivered picture, and the driver writes\n"
        "it to the camera between two frames. A refused value is one line and exit status 1.\n"
        "Faults (--fault SPEC, repeatable; N counts delivered pictures, 0 = as the stream starts):\n" +
        FaultHelp() +
        "After a fault the run goes on as far as the device lets it: it ends when a read fails, when the\n"
        "device is gone, or without a picture for 3 s after an @N fault (10 s otherwise); then the reads\n"
        "still out are cancelled and collected, the stream is closed and the device uninitialised. With\n"
        "faults, the exit status is 0 when every read submitted completed exactly once and the driver left\n"
        "nothing behind, 1 otherwise.\n" +
        FiguresHelp() +
        "Output: on a terminal one progress line (pictures, fps, drop count, exposure, time) updates in\n"
        "place; --verbose prints a line per picture instead; -q prints nothing but errors. --json writes\n"
        "the summary (- for stdout); --json-frames adds one record per completed read to it (status,\n"
        "DataUsed, its completion on the host clock as the --trace times it, and for a picture its index,\n"
        "picture number, drop count, presentation time, mean green and the exposure the camera used),\n"
        "written as the run goes, so memory stays flat.\n"
        "Registry: the keys ...\\Korvane\\Nimbra\\SETTING\\Video and \\Custom are created as an installer would,\n"
        "FILE is loaded when it exists and the registry is saved to FILE after the stream is closed.\n"
        "Ctrl-C (or SIGTERM, or the reader of --raw - going away) stops the stream, closes it and saves the\n"
        "settings; the summary covers the pictures delivered. Only a second Ctrl-C typed at the terminal a\n"
        "second or more after the first ends the process at once; signals sent by programs (timeout, kill)\n"
        "always stop in order.\n"
        "--replay TRACE: a recorded trace answers in the camera's place (see `nimbra trace summary`); the run\n"
        "delivers every picture the recording holds unless --frames is given. A request of the driver that the\n"
        "recording does not answer is reported once and ends the run (--replay-strict, exit 1), or the recorded\n"
        "video goes on alone (--replay-video-only, exit 0). The options of the simulated camera (--transport,\n"
        "--save-compressed, --fault stall) do not apply then.\n"
        "Exit status: 0 done (also after Ctrl-C), 1 the device, the stream, a property or an output failed\n"
        "(with faults: see above), 2 bad arguments, unreadable inputs or unwritable outputs (found before\n"
        "the device starts).");
    // capture_default_str makes --help show whatever value CaptureOptions starts size with as the
    // default.
    sub.add_option("--size", options->size, "Picture size: " + PublishedSizesText())
        ->capture_default_str();
    // CLI::Range rejects 0 and anything above 100000000 during parsing, so RunCapture never
    // receives a count below 1. With --replay the default is not a limit, which is why the runner
    // records whether the flag was given.
    sub.add_option("--frames", options->frames, "Pictures to deliver (with --replay: every picture the recording holds)")
        ->check(CLI::Range(1, 100000000))
        ->capture_default_str();
    // The scene names in the help are joined from camsim::Scene::BuiltInNames() when the
    // subcommand is set up, with the same wording camsim-frame uses.
    sub.add_option("--scene", options->scene,
                   "Built-in scene (" + fmt::format("{}", fmt::join(camsim::Scene::BuiltInNames(), ", ")) +
                       ") or a PNG/JPEG file")
        ->capture_default_str();
    // No CLI11 check is attached to --transport or --camera-fps, so parsing accepts any value of
    // the option's type and only the help text names iso, bulk and max.
    sub.add_option("--transport", options->transport, "Video over iso (isochronous transfers) or bulk")->capture_default_str();
    sub.add_option("--camera-fps", options->cameraFps, "The camera's frame rate, or max")->capture_default_str();
    sub.add_option("--out", options->outDir, "Directory for the pictures as PNG (frame-000001.png, ...)");
    sub.add_option("--raw", options->rawPath, "File, or - for stdout, for the pictures as top-down bgr24 frames");
    sub.add_option("--dump", options->dumpDir, "Directory for the exact delivered bytes (frame-000001.bin, ...)");
    sub.add_option("--save-compressed", options->compressedDir,
                   "Directory for the camera frame behind each picture (camera-000001.bin, ...)");
    // allow_extra_args(false) limits each occurrence to one value, so "--set A=1 B=2" does not
    // take B=2 as a second setting; the option must be repeated for each property.
    sub.add_option("--set", options->sets, "NAME=VALUE: set a property before the stream starts (repeatable)")
        ->allow_extra_args(false);
    // The same one-value-per-occurrence rule as --set, so each N:NAME=VALUE needs its own --at.
    sub.add_option("--at", options->ats, "N:NAME=VALUE: set a property after the N-th picture (repeatable)")
        ->allow_extra_args(false);
    // Each --fault takes one SPEC; several faults are given by repeating the option.
    sub.add_option("--fault", options->faults, "Apply a fault (repeatable; see below)")->allow_extra_args(false);
    sub.add_option("--registry", options->registryPath,
                   "The persisted settings as a .reg file: loaded when it exists, saved after the run");
    sub.add_option("--trace", options->tracePath, "Write the USB traffic as a usbmon pcap file");
    sub.add_flag("--fast", options->fast, "Run the bus unpaced (default: paced in real time like the real bus)");
    sub.add_option("--json", options->jsonPath, "Write the summary as JSON to FILE, or - for stdout");
    sub.add_flag("--json-frames", options->jsonFrames, "Add a record per completed read to the --json summary");
    sub.add_flag("-v,--verbose", options->verbose, "A line per delivered picture on stderr");
    sub.add_flag("-q,--quiet", options->quiet, "Nothing on stderr but errors");
    sub.add_flag("--debug", options->debug, "Show the driver's debug output on stderr");
    // Adds the replay options, bound into options->replay.
    AddReplayOptions(sub, options->replay);
    // sub is captured by reference so the runner can ask, after parsing, how often --frames
    // appeared.
    return [options, &sub] {
        // This must be read here, when the runner is called after parsing; at set-up nothing has
        // been parsed yet. framesGiven lets RunCapture tell an explicit --frames from the default,
        // which --replay replaces with every recorded picture.
        options->framesGiven = sub.count("--frames") != 0;
        return RunCapture(*options);
    };
}

}  // namespace

// The macro form works here because "capture" has no hyphen, unlike camsim-frame, which is
// registered by hand.
NIMBRA_COMMAND(capture, "Capture pictures from the simulated camera through the driver (the main job)", SetUpCapture);

}  // namespace nimbra::tool
