// Messages, sizes and files shared by the subcommands.
#include "tools/nimbra/tool_support.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "interface/nimbra_interface.h"
#include "tools/nimbra/command.h"

namespace nimbra::tool {

namespace fs = std::filesystem;

// UsageError and Failure print the same "nimbra COMMAND: why" line and differ only in the status
// they return, so a subcommand can write `return UsageError(...)` or `return Failure(...)`
// directly.
int UsageError(const std::string& command, const std::string& why)
{
    std::fprintf(stderr, "nimbra %s: %s\n", command.c_str(), why.c_str());
    return kExitUsage;
}

int Failure(const std::string& command, const std::string& why)
{
    std::fprintf(stderr, "nimbra %s: %s\n", command.c_str(), why.c_str());
    return kExitFailure;
}

bool ParseSize(const std::string& text, int* width, int* height)
{
    char x = 0;
    char extra = 0;
    // sscanf returns 3 only when the text is a number, one separator character and a number with
    // nothing after it: "640x480" gives 3, but "640x480p" reads the trailing 'p' into extra and
    // gives 4, so it is refused. Because %d skips leading blanks, "640x 480" is accepted. width
    // and height may already be written when the result is false.
    return std::sscanf(text.c_str(), "%d%c%d%c", width, &x, height, &extra) == 3 && (x == 'x' || x == 'X') &&
           *width > 0 && *height > 0;
}

std::string PublishedSizesText()
{
    std::string text;
    for (size_t i = 0; i < PUBLISHED_SIZE_COUNT; ++i) {
        // The first size gets no separator, the last gets " or " and the others get ", ". With
        // five sizes this gives "a, b, c, d or e", and with two it gives "a or b".
        text += fmt::format("{}{}x{}", i == 0 ? "" : i + 1 == PUBLISHED_SIZE_COUNT ? " or " : ", ",
                            PublishedSizes[i].width, PublishedSizes[i].height);
    }
    return text;
}

bool ParsePublishedSize(const std::string& text, int* width, int* height, std::string* error)
{
    // A malformed text and a well-formed but unpublished size get different messages. *error is
    // set only on the false paths.
    if (!ParseSize(text, width, height)) {
        *error = "--size wants WIDTHxHEIGHT, not " + text;
        return false;
    }
    if (!IsPublishedSize(*width, *height)) {
        *error = fmt::format("size {}x{} is not offered ({})", *width, *height, PublishedSizesText());
        return false;
    }
    return true;
}

bool CheckOutputFile(const std::string& path, bool allowStdout, std::string* error)
{
    // "-" is handled before any filesystem check. *error is written only when stdout is refused.
    if (path == "-") {
        if (!allowStdout) *error = "- (stdout) cannot take this output";
        return allowStdout;
    }
    // Passing the error_code makes the std::filesystem calls report failure instead of throwing. A
    // query that fails then answers false.
    std::error_code status;
    if (path.empty()) {
        *error = "an empty file name";
        return false;
    }
    if (fs::is_directory(path, status)) {
        *error = "cannot write " + path + ": it is a directory";
        return false;
    }
    // An existing file needs write permission only on itself, not on the directory that holds it.
    if (fs::exists(path, status)) {
        if (access(path.c_str(), W_OK) != 0) {
            *error = "cannot write " + path + ": no permission";
            return false;
        }
        return true;
    }
    // A bare name such as "out.json" has an empty parent_path, so the current directory is
    // checked. For "runs/out.json" it is "runs".
    const fs::path parent = fs::path(path).parent_path().empty() ? fs::path(".") : fs::path(path).parent_path();
    if (!fs::is_directory(parent, status)) {
        *error = "cannot write " + path + ": no directory " + parent.string();
        return false;
    }
    // Creating a new entry needs both write and search permission on the directory. access() only
    // asks; nothing is created here.
    if (access(parent.c_str(), W_OK | X_OK) != 0) {
        *error = "cannot write " + path + ": no permission in " + parent.string();
        return false;
    }
    return true;
}

bool MakeDirectory(const std::string& dir, std::string* error)
{
    std::error_code status;
    // The result of create_directories is not used. Success is judged by whether dir is a
    // directory afterwards, so an existing directory passes and a path taken by a plain file
    // fails.
    fs::create_directories(dir, status);
    if (!fs::is_directory(dir, status)) {
        *error = "cannot make directory " + dir;
        return false;
    }
    return true;
}

bool CheckInputFile(const std::string& path, std::string* error)
{
    std::error_code status;
    if (!fs::exists(path, status)) {
        *error = "cannot read " + path + ": no such file";
        return false;
    }
    // The second test tells a directory apart from other non-regular entries, such as device files
    // or sockets.
    if (!fs::is_regular_file(path, status)) {
        *error = "cannot read " + path + (fs::is_directory(path, status) ? ": it is a directory" : ": not a file");
        return false;
    }
    return true;
}

bool ReadWholeFile(const std::string& path, std::vector<uint8_t>* bytes, std::string* error)
{
    // The check runs first so that a directory or missing file gets its specific message rather
    // than the generic open failure.
    if (!CheckInputFile(path, error)) return false;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot read " + path;
        return false;
    }
    // istreambuf_iterator copies raw bytes, whitespace included, and assign replaces anything
    // already in *bytes. Only bad() is checked, since reaching end of file is the normal way the
    // copy stops.
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) {
        *error = "cannot read " + path;
        return false;
    }
    return true;
}

std::string NumberedFile(const std::string& dir, const char* stem, uint64_t number, const char* extension)
{
    // {:06d} pads to six digits: stem "shot", number 7 and extension "png" give
    // DIR/shot-000007.png. Numbers above 999999 simply get more digits.
    return (fs::path(dir) / fmt::format("{}-{:06d}.{}", stem, number, extension)).string();
}

std::string Extension(const std::string& path)
{
    std::string extension = fs::path(path).extension().string();
    // The cast to unsigned char keeps tolower defined for bytes above 127. "Photo.PNG" gives
    // ".png", and a name without a dot gives "".
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return extension;
}

std::string Count(uint64_t n, const char* singular, const char* plural)
{
    // Only exactly 1 takes the singular, so 0 gives "0 pictures".
    return fmt::format("{} {}", n, n == 1 ? singular : plural);
}

}  // namespace nimbra::tool
