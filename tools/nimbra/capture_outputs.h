// Where `nimbra capture` writes each delivered picture: PNG files as displayed, the exact
// delivered bytes, the camera frame behind the picture, and top-down bgr24 frames to a file or
// to stdout. Files are numbered by delivered picture from 1 (frame-000001.png, ...).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace nimbra::tool {

struct PictureOutputOptions {
    std::string pngDir;         // --out
    std::string dumpDir;        // --dump
    std::string compressedDir;  // --save-compressed
    std::string rawPath;        // --raw: a file, or - for stdout
};

class PictureOutputs {
public:
    PictureOutputs(const PictureOutputOptions& options, int width, int height);
    ~PictureOutputs();
    PictureOutputs(const PictureOutputs&) = delete;
    PictureOutputs& operator=(const PictureOutputs&) = delete;

    // Makes the directories and opens the raw file; false with Error() (a usage fault).
    bool Open();
    // Writes picture `index`; false with Error(), or with ReaderGone() when stdout's reader of
    // raw frames went away.
    bool Write(uint64_t index, const unsigned char* picture, uint32_t bytes);
    // The camera frame behind picture `index` (--save-compressed).
    bool WriteCompressed(uint64_t index, const std::vector<uint8_t>& frame);

    bool WantsCompressed() const { return !options_.compressedDir.empty(); }
    bool ReaderGone() const { return readerGone_; }
    const std::string& Error() const { return error_; }

private:
    const PictureOutputOptions options_;
    const int width_;
    const int height_;
    std::FILE* raw_ = nullptr;
    bool rawIsStdout_ = false;
    std::vector<unsigned char> rawFrame_;
    bool readerGone_ = false;
    std::string error_;
};

}  // namespace nimbra::tool
