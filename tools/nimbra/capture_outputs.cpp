// Writing the delivered pictures of a capture.
#include "tools/nimbra/capture_outputs.h"

#include <cerrno>

#include "tools/nimbra/picture_output.h"
#include "tools/nimbra/tool_support.h"

namespace nimbra::tool {

// The options are copied into a const member; nothing is created or opened until Open().
PictureOutputs::PictureOutputs(const PictureOutputOptions& options, int width, int height)
    : options_(options), width_(width), height_(height)
{
}

PictureOutputs::~PictureOutputs()
{
    // stdout is never closed here, since the rest of the process still writes to it.
    if (raw_ != nullptr && !rawIsStdout_) std::fclose(raw_);
}

bool PictureOutputs::Open()
{
    // Directories are made in the order png, dump, compressed; the first failure returns false
    // with error_ set by MakeDirectory.
    for (const std::string* dir : {&options_.pngDir, &options_.dumpDir, &options_.compressedDir}) {
        if (!dir->empty() && !MakeDirectory(*dir, &error_)) return false;
    }
    // "-" selects stdout; an empty rawPath leaves raw_ null, and Write then skips raw frames.
    if (options_.rawPath == "-") {
        raw_ = stdout;
        rawIsStdout_ = true;
    } else if (!options_.rawPath.empty()) {
        raw_ = std::fopen(options_.rawPath.c_str(), "wb");
        if (raw_ == nullptr) {
            error_ = "cannot write " + options_.rawPath;
            return false;
        }
    }
    return true;
}

// The outputs are written in order PNG, dump, raw; the first failure returns at once, so the later
// outputs for that picture are not written.
bool PictureOutputs::Write(uint64_t index, const unsigned char* picture, uint32_t bytes)
{
    if (!options_.pngDir.empty()) {
        const std::string path = NumberedFile(options_.pngDir, "frame", index, "png");
        if (!WriteDisplayedPng(path, picture, width_, height_)) {
            error_ = "cannot write " + path;
            return false;
        }
    }
    if (!options_.dumpDir.empty()) {
        const std::string path = NumberedFile(options_.dumpDir, "frame", index, "bin");
        if (!WriteBytes(path, picture, bytes)) {
            error_ = "cannot write " + path;
            return false;
        }
    }
    if (raw_ != nullptr) {
        // The resize allocates only on the first call. size_t is used before multiplying so the
        // product does not overflow int; 640x480 gives 921600 bytes.
        rawFrame_.resize(static_cast<size_t>(width_) * height_ * 3);
        TopDownBgr(picture, width_, height_, rawFrame_.data());
        // Flushing after each frame hands a pipe reader every frame whole and at once, and a
        // closed pipe is noticed at the picture it happens on.
        const bool ok = std::fwrite(rawFrame_.data(), 1, rawFrame_.size(), raw_) == rawFrame_.size() &&
                        std::fflush(raw_) == 0;
        if (!ok) {
            // A broken pipe on stdout sets ReaderGone() with no error, so the caller can stop as
            // for Ctrl-C instead of failing.
            if (rawIsStdout_ && errno == EPIPE) {
                readerGone_ = true;  // the viewer closed: stop as for Ctrl-C
            } else {
                error_ = "cannot write " + options_.rawPath;
            }
            return false;
        }
    }
    return true;
}

// Relies on compressedDir being set; WantsCompressed() tells the caller whether to call this.
bool PictureOutputs::WriteCompressed(uint64_t index, const std::vector<uint8_t>& frame)
{
    const std::string path = NumberedFile(options_.compressedDir, "camera", index, "bin");
    if (!WriteBytes(path, frame.data(), frame.size())) {
        error_ = "cannot write " + path;
        return false;
    }
    return true;
}

}  // namespace nimbra::tool
