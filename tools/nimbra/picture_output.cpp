// Writing delivered pictures as PNG (as displayed), as top-down bgr24 and as plain bytes.
#include "tools/nimbra/picture_output.h"

#include <cstdio>
#include <cstring>

#include <png.h>

namespace nimbra::tool {

// Reverses the row order and swaps blue and red. For a 2×2 picture, buffer row 1 becomes output
// row 0, and the bytes (10,20,30) become (30,20,10).
std::vector<unsigned char> DisplayedRgb(const unsigned char* picture, int width, int height, size_t stride)
{
    const size_t row = static_cast<size_t>(width) * 3;
    if (stride == 0) stride = row;
    std::vector<unsigned char> rgb(row * static_cast<size_t>(height));
    for (int y = 0; y < height; ++y) {
        // The last buffer row, at (height−1)×stride, is the top of the display.
        const unsigned char* from = picture + static_cast<size_t>(height - 1 - y) * stride;
        unsigned char* to = rgb.data() + static_cast<size_t>(y) * row;
        for (int x = 0; x < width; ++x) {
            to[3 * x] = from[3 * x + 2];
            to[3 * x + 1] = from[3 * x + 1];
            to[3 * x + 2] = from[3 * x];
        }
    }
    return rgb;
}

// Whole rows are copied with the stride fixed at 3 × width, so the input must be packed.
void TopDownBgr(const unsigned char* picture, int width, int height, unsigned char* out)
{
    const size_t stride = static_cast<size_t>(width) * 3;
    for (int y = 0; y < height; ++y) {
        std::memcpy(out + static_cast<size_t>(y) * stride, picture + static_cast<size_t>(height - 1 - y) * stride, stride);
    }
}

bool WriteDisplayedPng(const std::string& path, const unsigned char* picture, int width, int height)
{
    return WriteRgbPng(path, DisplayedRgb(picture, width, height), width, height);
}

bool WriteRgbPng(const std::string& path, const std::vector<unsigned char>& rgb, int width, int height)
{
    // libpng's simplified API needs the struct zeroed and the version set before writing.
    png_image image;
    std::memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    image.format = PNG_FORMAT_RGB;
    // The row stride passed is width × 3, matching DisplayedRgb's packed rows. A nonzero result
    // means the file was written.
    return png_image_write_to_file(&image, path.c_str(), 0, rgb.data(), static_cast<png_int_32>(width * 3), nullptr) != 0;
}

bool WriteBytes(const std::string& path, const void* data, size_t size, const std::string& prefix)
{
    // Mode "wb" truncates any existing file.
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    bool ok = prefix.empty() || std::fwrite(prefix.data(), 1, prefix.size(), f) == prefix.size();
    ok = ok && (size == 0 || std::fwrite(data, 1, size, f) == size);
    // fclose runs even after a failed write, and a failing close (unflushed data) also makes the
    // result false.
    ok = std::fclose(f) == 0 && ok;
    return ok;
}

}  // namespace nimbra::tool
