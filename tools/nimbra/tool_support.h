// What every subcommand needs the same way: its one-line messages with their exit statuses,
// picture sizes, the files it reads and writes, checked before any device starts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nimbra::tool {

// "nimbra COMMAND: why" on stderr; kExitUsage (bad arguments, unreadable input, unwritable
// output) or kExitFailure (the operation ran and failed).
int UsageError(const std::string& command, const std::string& why);
int Failure(const std::string& command, const std::string& why);

// WIDTHxHEIGHT with both positive.
bool ParseSize(const std::string& text, int* width, int* height);
// A size the driver publishes, from --size; false with *error naming them.
bool ParsePublishedSize(const std::string& text, int* width, int* height, std::string* error);
// "640x480, 352x288, 320x240, 176x144 or 160x120".
std::string PublishedSizesText();

// A file the run will write: "-" (stdout) when allowStdout, or a path that is not a directory
// in a directory that exists and can be written. Nothing is created. False with *error.
bool CheckOutputFile(const std::string& path, bool allowStdout, std::string* error);
// A directory the run will write files into, made with its parents when missing.
bool MakeDirectory(const std::string& dir, std::string* error);
// A file the run will read: it exists and is a regular file (not a directory).
bool CheckInputFile(const std::string& path, std::string* error);
// A whole file; a directory or anything else that is not a regular file is refused.
bool ReadWholeFile(const std::string& path, std::vector<uint8_t>* bytes, std::string* error);

// The file of item `number` (from 1) of a numbered series: DIR/STEM-000001.EXTENSION.
std::string NumberedFile(const std::string& dir, const char* stem, uint64_t number, const char* extension);

// The lower-case extension of a path, with its dot (".png"), or "".
std::string Extension(const std::string& path);

// "1 picture", "2 pictures".
std::string Count(uint64_t n, const char* singular, const char* plural);

}  // namespace nimbra::tool
