// nimbra as a new user meets it: the subcommand list and its help, the version, unknown names,
// outputs that cannot be written and inputs that are directories (refused before any device
// starts, with one line and exit status 2 in every subcommand), and the files `decode`,
// `process` and `camsim-frame` read and write.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/jpeg/jpeg_test_support.h"
#include "tests/tools/tool_runner.h"

namespace {

namespace fs = std::filesystem;
using nimbra::test::ReadFile;
using nimbra::test::WriteFile;
using nimbra::test::Lines;
using Bytes = std::vector<unsigned char>;

using nimbra::test::RunTool;
using nimbra::test::ToolResult;

Bytes MakeJpeg(int width, int height, bool arithmetic = false)
{
    return jpegtest::Encode(jpegtest::MakeScene(width, height, 3, 0), {.quality = 80, .arithmetic = arithmetic});
}

class ToolUsageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::temp_directory_path() / ("nimbra-usage-" + std::to_string(getpid()) + "-" + info->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "a-directory");
        WriteFile(dir_ / "picture.jpg", MakeJpeg(64, 48));
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string Path(const std::string& name) const { return (dir_ / name).string(); }
    ToolResult Run(const std::vector<std::string>& args) const { return RunTool(args, dir_); }

    fs::path dir_;
};

TEST_F(ToolUsageTest, SubcommandsHelpAndVersion)
{
    struct Case {
        std::vector<std::string> args;
        int exitStatus;
        const char* text;  // in stdout for 0, in stderr otherwise
    };
    const Case cases[] = {
        {{"help"}, 0, "capture"},
        {{"help", "decode"}, 0, "-o,--output"},
        {{"--version"}, 0, "nimbra "},
        {{"bogus"}, 2, "unknown subcommand bogus"},
        {{"help", "bogus"}, 2, "unknown subcommand bogus"},
        {{}, 2, "capture"},
    };
    for (const Case& c : cases) {
        const ToolResult result = Run(c.args);
        EXPECT_EQ(result.exitStatus, c.exitStatus) << c.text;
        const std::string& text = c.exitStatus == 0 ? result.out : result.err;
        EXPECT_NE(text.find(c.text), std::string::npos) << text;
        EXPECT_EQ(text.find("A subcommand is required"), std::string::npos) << text;
    }
}

// Every output is checked before the device starts: a file in a missing directory, or a
// directory where a file goes, is one line and exit status 2; nothing is made.
TEST_F(ToolUsageTest, UnwritableOutputsAreRefusedBeforeTheDeviceStarts)
{
    const std::string missing = Path("missing/out.bin");
    const std::string directory = Path("a-directory");
    fs::copy_file(dir_ / "picture.jpg", dir_ / "frame.bin");
    const std::vector<std::vector<std::string>> cases = {
        {"capture", "--json", missing},
        {"capture", "--raw", directory},
        {"capture", "--trace", missing},
        {"capture", "--registry", directory},
        {"info", "--trace", missing},
        {"controls", "--trace", directory},
        {"controls", "--registry", missing},
        {"still", "list", "--trace", missing},
        {"still", "get", "0", "-o", directory},
        {"still", "snapshot", "-o", Path("missing/snap.png")},
        {"decode", Path("picture.jpg"), "-o", Path("missing/picture.png")},
        {"process", Path("frame.bin"), "--size", "160x120", "-o", Path("missing/picture.png")},
        {"camsim-frame", "-o", directory},
        {"trace", "summary", Path("frame.bin"), "--json", directory},
    };
    for (const auto& args : cases) {
        const ToolResult result = Run(args);
        EXPECT_EQ(result.exitStatus, 2) << args[0] << " " << args[1] << ": " << result.err;
        EXPECT_EQ(Lines(result.err), 1u) << result.err;
        EXPECT_EQ(result.err.rfind("nimbra " + args[0] + ": ", 0), 0u) << result.err;
    }
    EXPECT_FALSE(fs::exists(Path("missing")));
}

// A directory where a file is read is named as one; an unknown scene lists the built-in ones.
TEST_F(ToolUsageTest, InputsThatAreNoFilesAreNamed)
{
    struct Case {
        std::vector<std::string> args;
        const char* text;
    };
    const std::string directory = Path("a-directory");
    const Case cases[] = {
        {{"decode", directory, "-o", Path("x.png")}, "is a directory"},
        {{"process", directory, "--size", "160x120", "-o", Path("x.png")}, "is a directory"},
        {{"still", "put", directory}, "is a directory"},
        {{"still", "list", "--picture", directory}, "is a directory"},
        {{"capture", "--scene", directory}, "not a picture file"},
        {{"capture", "--scene", "sunset"}, "orientation, bars, moving, gray"},
    };
    for (const Case& c : cases) {
        const ToolResult result = Run(c.args);
        EXPECT_EQ(result.exitStatus, 2) << c.args[0] << ": " << result.err;
        EXPECT_EQ(Lines(result.err), 1u) << result.err;
        EXPECT_NE(result.err.find(c.text), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find("basic_filebuf"), std::string::npos) << result.err;
    }
}

// The decoder's own refusals come through: arithmetic coding is its -215, and a stream whose
// SOI follows other bytes is decoded as the decoder reads it.
TEST_F(ToolUsageTest, DecodeReportsTheDecodersOwnStatus)
{
    WriteFile(dir_ / "arithmetic.jpg", MakeJpeg(64, 48, true));
    Bytes leading = {'j', 'u', 'n', 'k'};
    const Bytes plain = ReadFile(dir_ / "picture.jpg");
    leading.insert(leading.end(), plain.begin(), plain.end());
    WriteFile(dir_ / "leading.jpg", leading);
    WriteFile(dir_ / "empty.jpg", {});

    ToolResult result = Run({"decode", Path("arithmetic.jpg"), "-o", Path("a.png")});
    EXPECT_EQ(result.exitStatus, 3);
    EXPECT_EQ(result.err.rfind("nimbra decode: -215 ", 0), 0u) << result.err;
    result = Run({"decode", Path("empty.jpg"), "-o", Path("e.png")});
    EXPECT_EQ(result.exitStatus, 3);
    EXPECT_EQ(result.err.rfind("nimbra decode: ", 0), 0u) << result.err;

    ASSERT_EQ(Run({"decode", Path("picture.jpg"), "-o", Path("plain.bin")}).exitStatus, 0);
    result = Run({"decode", Path("leading.jpg"), "-o", Path("leading.bin")});
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(ReadFile(Path("leading.bin")), ReadFile(Path("plain.bin")));
    EXPECT_NE(Run({"decode", "--help"}).out.find("3 the decoder refused"), std::string::npos);
}

// A frame the decoder never reads (no data after the frame header) or cannot read whole gives a
// warning naming why, and still a picture; zoom levels are those the driver publishes.
TEST_F(ToolUsageTest, ProcessWarnsOfFramesItCouldNotReadWhole)
{
    ASSERT_EQ(Run({"camsim-frame", "-o", Path("whole.bin")}).exitStatus, 0);
    Bytes cut = ReadFile(Path("whole.bin"));
    cut.resize(cut.size() / 2);
    WriteFile(dir_ / "cut.bin", cut);
    WriteFile(dir_ / "empty.bin", {});
    WriteFile(dir_ / "five.bin", {1, 2, 3, 4, 5});
    struct Case {
        const char* frame;
        const char* warning;  // null: none
    };
    for (const Case& c : {Case{"whole.bin", nullptr}, Case{"empty.bin", "no data after"}, Case{"five.bin", "no data after"},
                          Case{"cut.bin", "cut short"}}) {
        const ToolResult result = Run({"process", Path(c.frame), "--size", "160x120", "-o", Path("out.bin")});
        EXPECT_EQ(result.exitStatus, 0) << c.frame << ": " << result.err;
        EXPECT_EQ(ReadFile(Path("out.bin")).size(), 160u * 120 * 3) << c.frame;
        if (c.warning == nullptr) {
            EXPECT_TRUE(result.err.empty()) << result.err;
        } else {
            EXPECT_NE(result.err.find(c.warning), std::string::npos) << c.frame << ": " << result.err;
            EXPECT_EQ(result.err.find("unknown status"), std::string::npos) << result.err;
        }
    }
    EXPECT_EQ(Run({"process", Path("whole.bin"), "--size", "160x120", "--zoom", "16", "-o", Path("z.png")}).exitStatus, 0);
    EXPECT_EQ(Run({"process", Path("whole.bin"), "--size", "160x120", "--zoom", "17", "-o", Path("z.png")}).exitStatus, 2);
    EXPECT_EQ(Run({"process", Path("whole.bin"), "--size", "160x120", "--zoom", "0", "-o", Path("z.png")}).exitStatus, 2);
}

// Several frames go into a directory, numbered as capture numbers them.
TEST_F(ToolUsageTest, CamsimFramesAreNumberedAsCaptureNumbersThem)
{
    ASSERT_EQ(Run({"camsim-frame", "--count", "2", "--out", Path("frames")}).exitStatus, 0);
    EXPECT_TRUE(fs::exists(dir_ / "frames" / "camera-000001.bin"));
    EXPECT_TRUE(fs::exists(dir_ / "frames" / "camera-000002.bin"));
    EXPECT_EQ(Run({"camsim-frame", "--count", "2", "-o", Path("frame.bin")}).exitStatus, 2);
}

// info shows the fallback: with the isochronous settings refused, the driver streams on
// alternate 0 and video comes over the bulk pipe.
TEST_F(ToolUsageTest, InfoShowsTheBulkFallback)
{
    for (const char* transport : {"iso", "bulk"}) {
        const ToolResult result = Run({"info", "--json", "--transport", transport});
        ASSERT_EQ(result.exitStatus, 0) << result.err;
        const nlohmann::json info = nlohmann::json::parse(result.out);
        const bool bulk = std::string(transport) == "bulk";
        EXPECT_EQ(info["streaming"]["alternate"], bulk ? 0 : 8) << transport;
        EXPECT_EQ(info["streaming"]["isochronous"], !bulk) << transport;
        EXPECT_EQ(info["streaming"]["packetSize"], bulk ? 64 : 1023) << transport;
        EXPECT_EQ(info["alternateSettings"][8]["refused"], bulk) << transport;
        EXPECT_EQ(info["device"]["idVendor"], "0xFFF1");
    }
}

}  // namespace
