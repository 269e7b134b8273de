// Traces that cannot be replayed, or only in part: one that starts after the device was
// configured, one cut in the middle of a record, one holding another device's traffic too.
#include <filesystem>
#include <fstream>

#include "tests/replay/replay_fixture.h"
#include "tests/replay/trace_rewrite.h"

namespace nimbra::test {
namespace {

using TraceProblemsTest = ReplayTest;

// Records one paced 320x240 run of 12 reads with the default camera, leaves it in `*run` for later
// comparison and returns the trace path. EXPECT rather than ASSERT lets the caller still get the
// path back when the start fails.
std::string Recorded(const std::string& name, VideoRun* run)
{
    const std::string trace = TracePath(name);
    *run = RunVideo(Recording(trace), 320, 240, 12);
    EXPECT_EQ(run->start, STATUS_SUCCESS);
    return trace;
}

TEST_F(TraceProblemsTest, ATraceThatStartsAfterConfigurationIsRefusedWithTheReason)
{
    VideoRun recorded;
    const std::string trace = Recorded("problems-late-source", &recorded);
    const std::string late = TracePath("problems-late");
    bool video = false;
    // The `video = video || ...` latch drops every record before the first isochronous one
    // (transfer type 0) and keeps everything after it. The trace therefore opens mid-stream, with
    // the configuration's control transfers gone.
    ASSERT_TRUE(RewriteTrace(trace, late, [&video](TraceRecord& r) { return video = video || r.TransferType() == 0; }));
    std::string error;
    // The options are the source, no chosen device address, strict mode and a null last member.
    // `Open` answers with a null device and fills `error`.
    EXPECT_EQ(replay::ReplayDevice::Open({{late, {}}, std::nullopt, replay::ReplayMode::Strict, nullptr}, &error), nullptr);
    EXPECT_NE(error.find("the trace starts after the device was configured"), std::string::npos) << error;
    // The stack's constructor refuses the same trace by throwing instead of returning a status.
    EXPECT_THROW(host::DeviceStack stack(Replaying(late, false)), std::runtime_error);
}

TEST_F(TraceProblemsTest, ATraceCutMidRecordReplaysUpToTheCutAndSaysSo)
{
    VideoRun recorded;
    const std::string trace = Recorded("problems-cut-source", &recorded);
    const std::string cut = TracePath("problems-cut");
    const auto size = std::filesystem::file_size(trace);
    std::filesystem::copy_file(trace, cut, std::filesystem::copy_options::overwrite_existing);
    // Keeps four fifths of the bytes, so a 1,000,000-byte trace becomes 800,000 bytes. That lands
    // inside a record, which the survey reports as a cut after some record with a mid-transfer
    // caveat, while nothing is listed as unreplayable.
    std::filesystem::resize_file(cut, size * 4 / 5);

    replay::TraceSurvey survey;
    std::string error;
    ASSERT_TRUE(replay::SurveyTrace({cut, {}}, std::nullopt, &survey, &error)) << error;
    EXPECT_TRUE(survey.unreplayable.empty());
    EXPECT_NE(survey.cutReason.find("the trace is cut after record"), std::string::npos) << survey.cutReason;
    bool midTransfer = false;
    for (const std::string& caveat : survey.caveats) midTransfer |= caveat.find("mid-transfer") != std::string::npos;
    EXPECT_TRUE(midTransfer);

    // Unpaced, only `kUnpacedReads` reads are sure to be met, and the records before the cut must
    // still give matching pictures.
    const VideoRun replayed = RunVideo(Replaying(cut, false), 320, 240, kUnpacedReads);
    ExpectSamePictures(recorded, replayed);
}

TEST_F(TraceProblemsTest, AnotherDevicesTrafficIsPassedOver)
{
    VideoRun recorded;
    const std::string trace = Recorded("problems-two-devices-source", &recorded);
    // A second device (address 7) whose bulk records repeat every third of the camera's.
    const std::string withOther = TracePath("problems-two-devices-both");
    {
        char error[PCAP_ERRBUF_SIZE];
        pcap_t* reader = pcap_open_offline(trace.c_str(), error);
        ASSERT_NE(reader, nullptr);
        // Written as usbmon link type 220 with the same snap length and microsecond precision
        // `RewriteTrace` uses, so the survey reads the file like a recorded one.
        pcap_t* dead = pcap_open_dead_with_tstamp_precision(220, 0x40000, PCAP_TSTAMP_PRECISION_MICRO);
        pcap_dumper_t* dumper = pcap_dump_open(dead, withOther.c_str());
        pcap_pkthdr* header = nullptr;
        const u_char* data = nullptr;
        int count = 0;
        while (pcap_next_ex(reader, &header, &data) == 1) {
            pcap_dump(reinterpret_cast<u_char*>(dumper), header, data);
            // `count` rises only on bulk records (type 3) because `&&` short-circuits. Each third
            // bulk record is written twice, the copy with device address byte 11 set to 7 and the
            // same timestamp.
            if (data[9] == 3 && ++count % 3 == 0) {
                std::vector<uint8_t> other(data, data + header->caplen);
                other[11] = 7;
                pcap_dump(reinterpret_cast<u_char*>(dumper), header, other.data());
            }
        }
        pcap_dump_close(dumper);
        pcap_close(dead);
        pcap_close(reader);
    }
    replay::TraceSurvey survey;
    std::string error;
    ASSERT_TRUE(replay::SurveyTrace({withOther, {}}, std::nullopt, &survey, &error)) << error;
    // The survey must see both addresses yet still pick the camera at address 2, and the replay
    // must pass the copies over.
    ASSERT_EQ(survey.devices.size(), 2u);
    ASSERT_NE(survey.Camera(), nullptr);
    EXPECT_EQ(survey.Camera()->address.device, 2);
    ExpectSamePictures(recorded, RunVideo(Replaying(withOther, false), 320, 240, kUnpacedReads));

    // Asked to take device 7 for the camera, the replay refuses: its start is not recorded.
    replay::ReplayOptions options{{withOther, {}}, replay::DeviceAddress{1, 7}, replay::ReplayMode::Strict, nullptr};
    // The camera's start lives only under address 2, so forcing address 7 fails just as a
    // late-starting trace does.
    EXPECT_EQ(replay::ReplayDevice::Open(options, &error), nullptr);
    EXPECT_NE(error.find("starts after the device was configured"), std::string::npos) << error;
}

}  // namespace
}  // namespace nimbra::test
