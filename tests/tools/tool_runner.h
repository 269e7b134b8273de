// Runs the nimbra binary (NIMBRA_TOOL) as a user would, with its output captured in files.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace nimbra::test {

// Outcome of one run of the tool: its exit status and everything the child wrote to stdout and
// stderr.
struct ToolResult {
    int exitStatus = -1;  // -1: did not exit normally
    std::string out;
    std::string err;
};

// Reads the whole file as raw bytes; if the file cannot be opened, the result is empty.
inline std::string ReadTextFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::vector<unsigned char> ReadFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteFile(const std::filesystem::path& path, const std::vector<unsigned char>& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Counts newline characters, so a last line without a trailing newline is not counted: "a\nb"
// gives 1.
inline size_t Lines(const std::string& text)
{
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Runs `nimbra ARGS...`; stdout and stderr go to files in `dir` (stdout.txt, stderr.txt).
inline ToolResult RunTool(std::vector<std::string> args, const std::filesystem::path& dir)
{
    // The names are fixed, so each run in the same directory overwrites the previous run's output.
    const std::string outPath = (dir / "stdout.txt").string();
    const std::string errPath = (dir / "stderr.txt").string();
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // 126 here and 127 after a failed execv reach the caller as ordinary exit statuses.
        if (out < 0 || err < 0) _exit(126);
        dup2(out, 1);
        dup2(err, 2);
        std::vector<char*> argv;
        // argv points into tool and args, which stay alive until execv replaces the process;
        // argv[0] is the tool path, and nullptr ends the list.
        std::string tool = NIMBRA_TOOL;
        argv.push_back(tool.data());
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(tool.c_str(), argv.data());
        _exit(127);
    }
    ToolResult result;
    int status = 0;
    // exitStatus stays -1 if fork or waitpid failed or a signal ended the child; the files are
    // read anyway.
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
    result.out = ReadTextFile(outPath);
    result.err = ReadTextFile(errPath);
    return result;
}

}  // namespace nimbra::test
