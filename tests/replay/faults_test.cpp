// Packets in error and lost packets replay as they were recorded: the driver drops and damages
// the same frames as in the recording run.
#include "host/replay/trace_summary.h"
#include "tests/replay/replay_fixture.h"
#include "tests/replay/trace_rewrite.h"

namespace nimbra::test {
namespace {

using FaultsTest = ReplayTest;

replay::TraceSummary Summarize(const std::string& trace)
{
    replay::TraceSummary summary;
    std::string error;
    EXPECT_TRUE(replay::SummarizeTrace({trace, {}}, std::nullopt, &summary, &error)) << error;
    return summary;
}

TEST_F(FaultsTest, PacketsRecordedInErrorOrLostReplayWithTheSameDamage)
{
    const std::string trace = TracePath("faults-knobs");
    const VideoRun recorded = RunVideo(Recording(trace), 640, 480, 10, [](host::DeviceStack& stack) {
        stack.Bus().SetIsoErrorEvery(13);
        stack.Bus().SetIsoLossEvery(37);
    });
    ASSERT_EQ(recorded.start, STATUS_SUCCESS);
    const replay::TraceSummary summary = Summarize(trace);
    EXPECT_GT(summary.packetErrors, 0u);
    EXPECT_GT(summary.packetsLost, 0u);
    EXPECT_GT(summary.framesDamaged, 0u);

    for (const bool paced : {true, false}) {
        SCOPED_TRACE(paced ? "paced" : "unpaced");
        const VideoRun replayed = RunVideo(Replaying(trace, paced), 640, 480, 10);
        ExpectSamePictures(recorded, replayed);
        EXPECT_GT(replayed.stats.errorUnitsServed, 0u);
        EXPECT_GT(replayed.stats.lostUnitsServed, 0u);
    }
}

// A clean trace with a stretch of 40 lost packets and 5 packets in error written into it: every
// replay, paced or not, loses and damages the same frames.
TEST_F(FaultsTest, ALostStretchMadeInACleanTraceDamagesTheSameFramesInEveryReplay)
{
    const std::string clean = TracePath("faults-clean");
    const std::string damaged = TracePath("faults-stretch");
    // At 640x480 every frame goes straight into a waiting read: no ring buffer can be full.
    const VideoRun cleanRun = RunVideo(Recording(clean), 640, 480, 12);
    ASSERT_EQ(cleanRun.start, STATUS_SUCCESS);
    const replay::TraceSummary before = Summarize(clean);
    ASSERT_EQ(before.packetsLost + before.packetErrors, 0u);
    uint32_t videoPacket = 0;
    const uint32_t firstLost = 60;
    ASSERT_TRUE(RewriteTrace(clean, damaged, [&](TraceRecord& r) {
        if (r.Kind() != 'C' || r.TransferType() != 0) return true;
        for (uint32_t i = 0; i < r.Descriptors(); ++i, ++videoPacket) {
            const size_t d = r.Descriptor(i);
            if (videoPacket >= firstLost && videoPacket < firstLost + 40) {
                r.Set32(d, static_cast<uint32_t>(-EXDEV));
                r.Set32(d + 8, 0);
            } else if (videoPacket >= 150 && videoPacket < 155) {
                r.Set32(d, static_cast<uint32_t>(-EPROTO));
            }
        }
        return true;
    }));
    const replay::TraceSummary after = Summarize(damaged);
    EXPECT_EQ(after.packetsLost, 40u);
    EXPECT_EQ(after.packetErrors, 5u);
    EXPECT_GT(after.framesDamaged, 0u);

    // The stretch costs frames: fewer than the 12 of the recording run are left.
    const VideoRun paced = RunVideo(Replaying(damaged, true), 640, 480, 8);
    const VideoRun unpaced = RunVideo(Replaying(damaged, false), 640, 480, 8);
    ExpectSamePictures(paced, unpaced);
    EXPECT_EQ(paced.stats.lostUnitsServed, unpaced.stats.lostUnitsServed);
    EXPECT_EQ(paced.stats.errorUnitsServed, 5u);
    // And the stretch did cost something: from some frame on, the pictures are not the clean ones.
    size_t differing = 0;
    for (size_t i = 0; i < paced.pictures.size(); ++i) differing += paced.pictures[i].bytes != cleanRun.pictures[i].bytes;
    EXPECT_GT(differing, 0u);
}

}  // namespace
}  // namespace nimbra::test
