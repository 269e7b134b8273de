// What the recording does not answer: the first divergence is reported once with the request,
// what was expected and what came; strict mode ends the run, video-only mode goes on with the
// recorded video alone.
#include "tests/replay/replay_fixture.h"
#include "tests/replay/trace_rewrite.h"

namespace nimbra::test {
namespace {

using DivergenceTest = ReplayTest;

// The recorded bridge program with one value changed: the live driver sends 23 09, the recording
// holds 23 0A.
std::string TraceWithAnotherBridgeMessage(const std::string& name, VideoRun* recorded)
{
    const std::string trace = TracePath(name + "-source");
    const std::string changed = TracePath(name);
    *recorded = RunVideo(Recording(trace), 320, 240, 12);
    EXPECT_EQ(recorded->start, STATUS_SUCCESS);
    EXPECT_TRUE(RewriteTrace(trace, changed, [](TraceRecord& r) {
        const size_t data = r.DataStart();
        if (r.Kind() == 'S' && r.Endpoint() == 0x04 && r.bytes.size() == data + 2 && r.bytes[data] == 0x23) {
            r.bytes[data + 1] = 0x0A;
        }
        return true;
    }));
    return changed;
}

TEST_F(DivergenceTest, StrictModeReportsTheFirstDivergenceAndAsksForTheEnd)
{
    VideoRun recorded;
    const std::string trace = TraceWithAnotherBridgeMessage("divergence-strict", &recorded);
    host::ClearRegistry();
    host::DeviceStack stack(Replaying(trace, false));
    ASSERT_EQ(stack.Start(DriverEntry), STATUS_SUCCESS);
    {
        OpenVideo video;
        ASSERT_EQ(video.Open(stack.Host(), 320, 240), STATUS_SUCCESS);
        EXPECT_FALSE(stack.Replay()->MustEnd());
        video.Run();  // the bridge program diverges at its second message
        EXPECT_TRUE(stack.Replay()->MustEnd());
        stack.Replay()->BeginStop();
        EXPECT_EQ(host::SetState(video.pin, KSSTATE_STOP), STATUS_SUCCESS);
    }
    stack.Stop();
    const auto divergence = stack.Replay()->FirstDivergence();
    ASSERT_TRUE(divergence.has_value());
    EXPECT_NE(divergence->text.find("the driver sent OUT 0x04, 2 bytes: 23 09"), std::string::npos) << divergence->text;
    EXPECT_NE(divergence->text.find("the recording expects OUT 0x04, 2 bytes: 23 0a (record "), std::string::npos)
        << divergence->text;
    EXPECT_EQ(stack.Replay()->Stats().videoUnitsServed, 0u);
}

TEST_F(DivergenceTest, VideoOnlyModeGoesOnWithTheRecordedVideo)
{
    VideoRun recorded;
    const std::string trace = TraceWithAnotherBridgeMessage("divergence-video-only", &recorded);
    // Paced: with nothing left to wait for, unpaced video would outrun the frame worker, and the
    // short recording would end before eight frames found a free ring buffer.
    const VideoRun replayed = RunVideo(Replaying(trace, true, replay::ReplayMode::VideoOnly), 320, 240, 8);
    EXPECT_NE(replayed.divergence.find("23 09"), std::string::npos) << replayed.divergence;
    VideoRun withoutDivergence = replayed;
    withoutDivergence.divergence.clear();
    ExpectSamePictures(recorded, withoutDivergence);
}

}  // namespace
}  // namespace nimbra::test
