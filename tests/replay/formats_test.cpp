// The three trace formats: a recorded capture converted to the older usbmon format (no packet
// descriptors) and to USBPcap's replays through the same driver.
#include "tests/replay/replay_fixture.h"
#include "tests/replay/trace_rewrite.h"

namespace nimbra::test {
namespace {

using FormatsTest = ReplayTest;

TEST_F(FormatsTest, AUsbPcapTraceReplaysLikeTheUsbmonTraceItWasMadeFrom)
{
    const std::string trace = TracePath("formats-usbmon");
    const std::string usbpcap = TracePath("formats-usbpcap");
    const VideoRun recorded = RunVideo(Recording(trace), 320, 240, 12);
    ASSERT_EQ(recorded.start, STATUS_SUCCESS);
    ASSERT_TRUE(RewriteTrace(trace, usbpcap, KeepAll, 249, ToUsbPcap));
    const VideoRun replayed = RunVideo(Replaying(usbpcap, false), 320, 240, kUnpacedReads);
    ExpectSamePictures(recorded, replayed);
    EXPECT_EQ(replayed.stats.guessedUnits, 0u);
}

TEST_F(FormatsTest, AnOlderUsbmonTraceReplaysWithPacketLengthsGuessed)
{
    const std::string trace = TracePath("formats-usbmon-old-source");
    const std::string old = TracePath("formats-usbmon-old");
    // The older format keeps no packet lengths: frames back to back, with no empty packets
    // between them, keep the guess to the short packets that end frames.
    camsim::CameraConfig camera;
    camera.framesPerSecond = 0;
    const VideoRun recorded = RunVideo(Recording(trace, camera), 320, 240, 12);
    ASSERT_EQ(recorded.start, STATUS_SUCCESS);
    ASSERT_TRUE(RewriteTrace(trace, old, KeepAll, 189, ToUsbmon189));
    const VideoRun replayed = RunVideo(Replaying(old, false), 320, 240, kUnpacedReads);
    // Frames end in short packets, so most transfers have gaps: the bytes a short packet left
    // unused come along after the frame's end, where the decoder does not look.
    EXPECT_GT(replayed.stats.guessedUnits, 0u);
    ExpectSamePictures(recorded, replayed);
}

}  // namespace
}  // namespace nimbra::test
