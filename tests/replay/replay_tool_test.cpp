// nimbra run as a child process with --replay and `trace summary`: a recorded capture, still
// fetch and device start replayed through the tool, the summary of what a trace holds, and the
// exit statuses when a replay diverges or cannot start.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/replay/trace_rewrite.h"
#include "tests/tools/tool_runner.h"

namespace nimbra::test {
namespace {

namespace fs = std::filesystem;

class ReplayToolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fs::path(::testing::TempDir()) /
               (std::string("nimbra-replay-tool-") + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    std::string Path(const std::string& name) const { return (dir_ / name).string(); }
    ToolResult Run(std::vector<std::string> args) const { return RunTool(std::move(args), dir_); }

    fs::path dir_;
};

std::string ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Frame number (picture number less drop count) of every delivered picture, by delivery index.
std::map<int64_t, int> FramesByNumber(const std::string& jsonPath)
{
    std::map<int64_t, int> frames;
    const nlohmann::json summary = nlohmann::json::parse(ReadBytes(jsonPath));
    for (const auto& f : summary["frames"]) {
        if (!f.contains("index")) continue;  // a read that delivered no picture
        frames[f["pictureNumber"].get<int64_t>() - f["dropCount"].get<int64_t>()] = f["index"].get<int>();
    }
    return frames;
}

// The delivered bytes of every frame both runs delivered are equal; returns how many there were.
int CompareDumps(const std::string& recordedJson, const std::string& recordedDir, const std::string& replayedJson,
                 const std::string& replayedDir)
{
    const auto recorded = FramesByNumber(recordedJson);
    int compared = 0;
    for (const auto& [number, index] : FramesByNumber(replayedJson)) {
        const auto original = recorded.find(number);
        if (original == recorded.end()) continue;
        const std::string a = ReadBytes(fmt::format("{}/frame-{:06d}.bin", recordedDir, original->second));
        const std::string b = ReadBytes(fmt::format("{}/frame-{:06d}.bin", replayedDir, index));
        EXPECT_FALSE(a.empty());
        EXPECT_TRUE(a == b) << "frame " << number << " differs";
        ++compared;
    }
    return compared;
}

TEST_F(ReplayToolTest, ACaptureReplaysToTheSamePicturesPacedAndFast)
{
    // Paced, the recording run delivers nearly every frame it records, so whichever frames a
    // replay delivers, the recording has most of them to compare with.
    const ToolResult recorded = Run({"capture", "--size", "176x144", "--frames", "40", "--trace", Path("t.pcap"),
                                     "--dump", Path("rec"), "--json", Path("rec.json"), "--json-frames"});
    ASSERT_EQ(recorded.exitStatus, 0) << recorded.err;

    // The tool submits its reads once the stream runs, so which frames a run delivers, and so what
    // the exposure loop measures and sends, depends on the machine's speed (the stack tests
    // submit their reads first and replay strictly). Video-only mode keeps the pictures coming
    // whatever the driver sends; the pictures themselves never depend on it.
    for (const char* speed : {"paced", "fast"}) {
        SCOPED_TRACE(speed);
        std::vector<std::string> args = {"capture", "--size", "176x144", "--replay", Path("t.pcap"),
                                         "--replay-video-only", "--dump", Path(speed), "--json", Path(speed) + ".json",
                                         "--json-frames"};
        if (std::string(speed) == "fast") args.push_back("--fast");
        const ToolResult replayed = Run(args);
        ASSERT_EQ(replayed.exitStatus, 0) << replayed.err;
        EXPECT_NE(replayed.err.find("the recording's video has ended"), std::string::npos) << replayed.err;
        // Unpaced, how many frames find a read waiting depends on the machine's speed; paced, the
        // replay keeps the recording's time, so most do.
        const int atLeast = std::string(speed) == "fast" ? 1 : 4;
        EXPECT_GE(CompareDumps(Path("rec.json"), Path("rec"), Path(speed) + ".json", Path(speed)), atLeast);
    }
}

TEST_F(ReplayToolTest, AStillFetchReplaysToTheSameJpegFromEveryFormat)
{
    const ToolResult recorded = Run({"still", "get", "1", "-o", Path("original.jpg"), "--trace", Path("still.pcap")});
    ASSERT_EQ(recorded.exitStatus, 0) << recorded.err;
    ASSERT_TRUE(RewriteTrace(Path("still.pcap"), Path("still-usbpcap.pcap"), KeepAll, 249, ToUsbPcap));
    ASSERT_TRUE(RewriteTrace(Path("still.pcap"), Path("still-old.pcap"), KeepAll, 189, ToUsbmon189));
    for (const char* trace : {"still.pcap", "still-usbpcap.pcap", "still-old.pcap"}) {
        SCOPED_TRACE(trace);
        const ToolResult replayed = Run({"still", "get", "1", "-o", Path("replayed.jpg"), "--replay", Path(trace), "--fast"});
        ASSERT_EQ(replayed.exitStatus, 0) << replayed.err;
        EXPECT_EQ(ReadBytes(Path("replayed.jpg")), ReadBytes(Path("original.jpg")));
    }
}

TEST_F(ReplayToolTest, InfoReplaysToTheSameReport)
{
    const ToolResult recorded = Run({"info", "--trace", Path("info.pcap")});
    ASSERT_EQ(recorded.exitStatus, 0) << recorded.err;
    const ToolResult replayed = Run({"info", "--replay", Path("info.pcap")});
    ASSERT_EQ(replayed.exitStatus, 0) << replayed.err;
    EXPECT_EQ(replayed.out, recorded.out);
}

TEST_F(ReplayToolTest, ADivergingReplayEndsWithTheRequestAndWhatWasExpected)
{
    // The device start and a pin opened and closed: a capture asks for more than that.
    ASSERT_EQ(Run({"info", "--trace", Path("info.pcap")}).exitStatus, 0);
    const ToolResult strict = Run({"capture", "--replay", Path("info.pcap"), "--fast", "--json", Path("s.json")});
    EXPECT_EQ(strict.exitStatus, 1);
    EXPECT_NE(strict.err.find("the replay diverged: the driver sent OUT 0x04, 2 bytes: 01 01; the recording expects "
                              "SET_INTERFACE interface 0 alternate 0 (record"),
              std::string::npos)
        << strict.err;
    EXPECT_EQ(strict.err.find("the replay diverged"), strict.err.rfind("the replay diverged"));  // once

    const ToolResult late = [&] {
        bool video = false;
        EXPECT_TRUE(RewriteTrace(Path("info.pcap"), Path("late.pcap"),
                                 [&video](TraceRecord& r) { return video = video || (r.bytes[14] == 0 && r.bytes[41] == 11); }));
        return Run({"capture", "--replay", Path("late.pcap")});
    }();
    EXPECT_EQ(late.exitStatus, 2);
    EXPECT_NE(late.err.find("the trace starts after the device was configured"), std::string::npos) << late.err;
}

TEST_F(ReplayToolTest, TheSummaryTellsFramesSelectionsErrorsAndStillCommands)
{
    ASSERT_EQ(Run({"capture", "--size", "160x120", "--frames", "6", "--fast", "--trace", Path("t.pcap")}).exitStatus, 0);
    const ToolResult video = Run({"trace", "summary", Path("t.pcap"), "--json", "-"});
    ASSERT_EQ(video.exitStatus, 0) << video.err;
    const nlohmann::json v = nlohmann::json::parse(video.out);
    EXPECT_EQ(v["camera"]["idVendor"], "0xFFF1");
    EXPECT_EQ(v["camera"]["idProduct"], "0x0640");
    bool streamingSetting = false;
    for (const auto& s : v["selections"]) streamingSetting |= s["alternate"] == 8 && s["accepted"] && s["packetSize"] == 1023;
    EXPECT_TRUE(streamingSetting);
    EXPECT_GE(v["frames"]["seen"].get<int>(), 6);
    const auto& first = v["frames"]["list"][0];
    EXPECT_EQ(first["bytes"], first["declaredBytes"]);  // whole: header, data and end as announced
    EXPECT_EQ(v["frames"]["list"][1]["cameraNumber"].get<int>(), first["cameraNumber"].get<int>() + 1);
    EXPECT_EQ(v["video"]["packetErrors"], 0);
    EXPECT_TRUE(v["replayable"].get<bool>());

    ASSERT_EQ(Run({"still", "get", "0", "-o", Path("p.jpg"), "--fast", "--trace", Path("still.pcap")}).exitStatus, 0);
    const ToolResult still = Run({"trace", "summary", Path("still.pcap"), "--json", "-"});
    ASSERT_EQ(still.exitStatus, 0) << still.err;
    const nlohmann::json s = nlohmann::json::parse(still.out);
    ASSERT_EQ(s["stillCommands"].size(), 3u);
    EXPECT_EQ(s["stillCommands"][0]["meaning"], "count of stored pictures");
    EXPECT_EQ(s["stillCommands"][0]["reply"], 2);
    EXPECT_EQ(s["stillCommands"][1]["meaning"], "size of picture 0");
    EXPECT_EQ(s["stillCommands"][1]["reply"], 0xA8);
    EXPECT_EQ(s["stillCommands"][2]["reply"], 0xA8);
    EXPECT_GT(s["stillCommands"][2]["dataBytesRead"].get<int>(), 0);
    EXPECT_EQ(s["frames"]["seen"], 0);

    // A second of silence written into the trace is a gap.
    int64_t shift = 0;
    ASSERT_TRUE(RewriteTrace(Path("still.pcap"), Path("gap.pcap"), [&shift](TraceRecord& r) {
        if (r.Kind() == 'S' && r.bytes[10] == 0x04 && shift == 0) shift = 1000000;
        r.microseconds += shift;
        return true;
    }));
    const ToolResult gap = Run({"trace", "summary", Path("gap.pcap"), "--json", "-"});
    ASSERT_EQ(gap.exitStatus, 0) << gap.err;
    const nlohmann::json g = nlohmann::json::parse(gap.out);
    ASSERT_EQ(g["gaps"].size(), 1u);
    EXPECT_GE(g["gaps"][0]["microseconds"].get<int64_t>(), 1000000);

    const ToolResult text = Run({"trace", "summary", Path("still.pcap")});
    EXPECT_NE(text.out.find("00 51 00 00 00 00 20 00  size of picture 0 -> reply 0xA8, 8192 bytes read"),
              std::string::npos)
        << text.out;
    EXPECT_EQ(Run({"trace", "summary", Path("missing.pcap")}).exitStatus, 2);
}

}  // namespace
}  // namespace nimbra::test
