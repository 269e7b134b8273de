// nimbra process FRAME -o OUT --size WxH [--zoom LEVEL]: runs the driver's frame processing on a
// camera frame file (the 10-byte frame header and the entropy-coded data, as the camera sends
// them between markers) and writes the delivered picture: .png as a capture application shows
// it (the buffer is a bottom-up DIB of blue-green-red pixels), or .bin, the delivered bytes.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "camera/exposure_model.h"
#include "frame/frame_processor.h"
#include "host/camsim/frame_format.h"
#include "interface/nimbra_interface.h"
#include "tools/nimbra/command.h"
#include "tools/nimbra/picture_output.h"
#include "tools/nimbra/tool_support.h"

namespace nimbra::tool {
namespace {

constexpr const char* kCommand = "process";

struct ProcessOptions {
    std::string input;
    std::string output;
    std::string size;
    int zoom = 0;
};

void Warn(const std::string& why)
{
    std::fprintf(stderr, "nimbra process: warning: %s; the picture is built from what was decoded\n", why.c_str());
}

int RunProcess(const ProcessOptions& options)
{
    const std::string kind = Extension(options.output);
    if (kind != ".png" && kind != ".bin") {
        return UsageError(kCommand, "unknown output type: " + options.output + " (use .png or .bin)");
    }
    int width = 0;
    int height = 0;
    std::string error;
    if (!ParsePublishedSize(options.size, &width, &height, &error)) return UsageError(kCommand, error);
    if (!CheckOutputFile(options.output, false, &error)) return UsageError(kCommand, error);
    std::vector<uint8_t> file;
    if (!ReadWholeFile(options.input, &file, &error)) return UsageError(kCommand, error);

    // The records the frame processing reaches: its exposure model and the processor itself.
    ExposureModel model;
    InitializeExposureModel(&model, nullptr);
    FrameProcessor* processor = CreateFrameProcessor(&model);
    if (processor == nullptr) return Failure(kCommand, "no memory for the frame processor");
    int status = kExitOk;
    const ULONG packed = static_cast<ULONG>(width) | (static_cast<ULONG>(height) << 16);
    if (!NT_SUCCESS(SetUpFrameProcessor(processor, packed))) {
        status = Failure(kCommand, fmt::format("the frame processing refused the size {}x{}", width, height));
    } else {
        if (options.zoom > 0) {
            processor->zoomEnabled = 1;
            SetZoomLevel(processor, static_cast<UCHAR>(options.zoom));
        }
        // The capture copies a frame of up to 307,200 bytes; the buffer holds a whole picture.
        std::vector<unsigned char> buffer(FRAME_WORK_BUFFER_BYTES > file.size() ? FRAME_WORK_BUFFER_BYTES : file.size(), 0);
        const CompressedFrame frame{file.data(), static_cast<ULONG>(file.size())};
        ProcessFrame(processor, &frame, buffer.data());
        // The decoder looks at a frame only when it has data after the frame header and fits its
        // work area; otherwise its status says nothing of this frame.
        if (file.size() <= kJpegFrameHeaderBytes) {
            Warn(fmt::format("the frame has {} bytes, no data after the camera's {}-byte frame header", file.size(),
                             kJpegFrameHeaderBytes));
        } else if (file.size() - kJpegFrameHeaderBytes + kJpegHeaderTemplateBytes > kJpegWorkAreaBytes) {
            Warn(fmt::format("the frame of {} bytes does not fit the decoder's work area", file.size()));
        } else if (const auto header = camsim::ParseFrameHeader(file); !header.has_value()) {
            Warn("the first 10 bytes are not a camera frame header");
        } else if (header->dataLength > file.size() - kJpegFrameHeaderBytes) {
            Warn(fmt::format("the frame is cut short: its header gives {} bytes of data, {} follow", header->dataLength,
                             file.size() - kJpegFrameHeaderBytes));
        } else if (processor->decoder->status != 0) {
            Warn(fmt::format("frame damaged ({} {})", static_cast<int>(processor->decoder->status),
                             JpegStatusText(processor->decoder->status)));
        }
        buffer.resize(FrameProcessorPictureBytes(processor));
        const bool written = kind == ".png" ? WriteDisplayedPng(options.output, buffer.data(), width, height)
                                            : WriteBytes(options.output, buffer.data(), buffer.size());
        if (!written) status = Failure(kCommand, "cannot write " + options.output);
    }
    FreeFrameProcessor(processor);
    return status;
}

std::function<int()> SetUpProcess(CLI::App& sub)
{
    auto options = std::make_shared<ProcessOptions>();
    sub.footer("A frame the decoder cannot read whole (cut short, damaged, or without data) gives a warning; the\n"
               "picture is then what the frame processing makes of what was decoded, as the driver delivers it.\n"
               "Exit status: 0 written, 1 the output could not be written, 2 bad arguments, an unreadable frame\n"
               "or an unwritable output.");
    sub.add_option("frame", options->input, "Camera frame file (10-byte frame header + entropy-coded data)")
        ->required();
    sub.add_option("-o,--output", options->output, "Output: .png (as displayed) or .bin (the delivered bytes)")
        ->required();
    sub.add_option("--size", options->size, "Output size: " + PublishedSizesText())->required();
    // Level 0 is the zoom off; the published range tops the levels.
    const LONG maxLevel = CustomRanges[CustomZoomLevel].maximum;
    sub.add_option("--zoom", options->zoom, fmt::format("Switch the digital zoom on at this level (1..{})", maxLevel))
        ->check(CLI::Range(1, static_cast<int>(maxLevel)));
    return [options] { return RunProcess(*options); };
}

}  // namespace
}  // namespace nimbra::tool

NIMBRA_COMMAND(process, "Run the driver's frame processing on a camera frame file", nimbra::tool::SetUpProcess);
