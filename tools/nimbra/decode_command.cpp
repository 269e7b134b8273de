// nimbra decode IN.jpg -o OUT.{png,ppm,bin}: runs the driver's JPEG decoder on a file.
//
// The decoder takes a camera frame (10 header bytes + payload) behind a header template of
// the caller's. A file is a whole JPEG stream, SOI to EOI, so the tool gives it a template of
// length 0 and a frame of 10 zero bytes followed by the file: the stream the decoder assembles
// is then exactly the file, and the file may be as large as the decoder's 409,600-byte work
// area. The output geometry is the image's own: a first decode with no room for a row reads the
// headers and stops there, telling the size or the decoder's own refusal; the second decodes.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "jpeg/jpeg_decoder.h"
#include "platform/nt_pool.h"
#include "tools/nimbra/command.h"
#include "tools/nimbra/picture_output.h"
#include "tools/nimbra/tool_support.h"

namespace nimbra::tool {
namespace {

constexpr const char* kCommand = "decode";

// The decoder's record, from the pool as the driver takes it.
struct DecoderRecord {
    JpegDecoder* decoder = static_cast<JpegDecoder*>(ExAllocatePool(NonPagedPool, sizeof(JpegDecoder)));
    ~DecoderRecord()
    {
        if (decoder != nullptr) ExFreePool(decoder);
    }
};

int Rejected(const std::string& why)
{
    std::fprintf(stderr, "nimbra decode: %s\n", why.c_str());
    return kExitRejected;
}

int RunDecode(const std::string& input, const std::string& output)
{
    const std::string kind = Extension(output);
    if (kind != ".png" && kind != ".ppm" && kind != ".bin") {
        return UsageError(kCommand, "unknown output type: " + output + " (use .png, .ppm or .bin)");
    }
    std::string error;
    if (!CheckOutputFile(output, false, &error)) return UsageError(kCommand, error);
    std::vector<uint8_t> file;
    if (!ReadWholeFile(input, &file, &error)) return UsageError(kCommand, error);
    if (file.empty()) return Rejected(input + " is empty");
    if (file.size() > kJpegWorkAreaBytes) {
        return Rejected(fmt::format("a file of {} bytes exceeds the decoder's work area of {} bytes", file.size(),
                                    kJpegWorkAreaBytes));
    }
    std::vector<unsigned char> frame(kJpegFrameHeaderBytes, 0);
    frame.insert(frame.end(), file.begin(), file.end());
    const CompressedFrame compressed{frame.data(), static_cast<ULONG>(frame.size())};
    DecoderRecord record;
    JpegDecoder* decoder = record.decoder;
    if (decoder == nullptr) return Failure(kCommand, "no memory for the decoder");

    // Headers only: an output width of 0 fits no image.
    decoder->headerLength = 0;
    decoder->outputWidth = 0;
    decoder->outputHeight = 0;
    decoder->outputStride = 0;
    DecodeFrame(decoder, &compressed, nullptr);
    if (decoder->status != JPEG_OUTPUT_GEOMETRY) {
        if (decoder->status != 0) return Rejected(fmt::format("{} {}", decoder->status, JpegStatusText(decoder->status)));
        return Rejected(fmt::format("an image of {} x {} is above the {} x {} the decoder writes", decoder->imageWidth,
                                    decoder->imageHeight, kJpegMaxOutputWidth, kJpegMaxOutputHeight));
    }
    const LONG width = decoder->imageWidth;
    const LONG height = decoder->imageHeight;
    const LONG stride = (3 * width + 3) & ~3;
    std::vector<unsigned char> pixels(static_cast<size_t>(stride) * static_cast<size_t>(height), 0);
    decoder->outputWidth = width;
    decoder->outputHeight = height;
    decoder->outputStride = stride;
    DecodeFrame(decoder, &compressed, pixels.data());
    if (decoder->status != 0) return Rejected(fmt::format("{} {}", decoder->status, JpegStatusText(decoder->status)));

    bool written = false;
    if (kind == ".bin") {
        written = WriteBytes(output, pixels.data(), pixels.size());
    } else {
        const std::vector<unsigned char> rgb = DisplayedRgb(pixels.data(), width, height, static_cast<size_t>(stride));
        written = kind == ".png" ? WriteRgbPng(output, rgb, width, height)
                                 : WriteBytes(output, rgb.data(), rgb.size(), fmt::format("P6\n{} {}\n255\n", width, height));
    }
    if (!written) return Failure(kCommand, "cannot write " + output);
    return kExitOk;
}

// Adds the options of `nimbra decode` and returns its routine.
std::function<int()> SetUpDecode(CLI::App& sub)
{
    auto input = std::make_shared<std::string>();
    auto output = std::make_shared<std::string>();
    sub.footer("The decoder reads sequential (SOF0, SOF1) and progressive (SOF2) Huffman JPEG with 8-bit samples,\n"
               "up to 1280 x 1024 and 409,600 bytes; a refusal names the decoder's status and its meaning.\n"
               "Exit status: 0 decoded, 1 the output could not be written, 2 bad arguments, an unreadable input\n"
               "or an unwritable output, 3 the decoder refused the file.");
    sub.add_option("input", *input, "JPEG file")->required();
    sub.add_option("-o,--output", *output, "output: .png or .ppm (upright) or .bin (decoder rows)")->required();
    return [input, output] { return RunDecode(*input, *output); };
}

}  // namespace
}  // namespace nimbra::tool

NIMBRA_COMMAND(decode, "Decode a JPEG file with the driver's decoder", nimbra::tool::SetUpDecode);
