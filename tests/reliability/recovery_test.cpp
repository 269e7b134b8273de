// How capture comes through faults on the bus: what it gives up, and what it recovers from by
// itself.
#include <gtest/gtest.h>

#include "host/camsim/camera_config.h"
#include "tests/support/stack_fixture.h"
#include "tests/support/stream_helpers.h"
#include "usb/capture_device.h"

namespace nimbra::test {
namespace {

using RecoveryTest = StackTest;

TEST_F(RecoveryTest, AStartTheCameraRefusesFailsAndLeavesNothingRunning)
{
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    OpenVideo video;
    ASSERT_EQ(video.Open(Host(), 160, 120), STATUS_SUCCESS);
    Camera().StallMessage({0x00, 0x4D});  // the start-streaming command
    EXPECT_FALSE(NT_SUCCESS(video.Run()));
    CaptureDevice* device = Session()->captureDevice;
    EXPECT_EQ(device->captureState.load(), static_cast<ULONG>(CAPTURE_STOPPED));
    EXPECT_FALSE(device->transfersStarted.load());
    EXPECT_EQ(device->inFlightCount.load(), 0);
    EXPECT_EQ(Stack().Bus().PendingCount(), 0u);
    // The stream opened again (which selects the interface afresh, clearing the halted pipe)
    // streams.
    host::Close(video.pin);
    host::Close(video.filter);
    OpenVideo again;
    ASSERT_EQ(again.Open(Host(), 160, 120), STATUS_SUCCESS);
    ASSERT_EQ(again.Run(), STATUS_SUCCESS);
    EXPECT_EQ(ReadFrames(again.pin, again.ImageBytes(), 2)[1].status, STATUS_SUCCESS);
}

TEST_F(RecoveryTest, VideoResumesByItselfAfterATenthOfASecondOfPacketErrors)
{
    // 100 packets in error span every transfer in flight whole: each comes back with all its
    // packets failed, and is sent out again rather than given up.
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    OpenVideo video;
    ASSERT_EQ(video.Open(Host(), 160, 120), STATUS_SUCCESS);
    ASSERT_EQ(video.Run(), STATUS_SUCCESS);
    ASSERT_EQ(ReadFrames(video.pin, video.ImageBytes(), 1)[0].status, STATUS_SUCCESS);
    for (host::UsbIsoOutcome outcome : {host::UsbIsoOutcome::Error, host::UsbIsoOutcome::Lost}) {
        Camera().InjectIsoFault(outcome, 100);
        const auto frames = ReadFrames(video.pin, video.ImageBytes(), 2);
        EXPECT_EQ(frames[0].status, STATUS_SUCCESS);
        EXPECT_EQ(frames[1].status, STATUS_SUCCESS);
        EXPECT_EQ(Session()->captureDevice->captureState.load(), static_cast<ULONG>(CAPTURE_RUNNING));
    }
}

}  // namespace
}  // namespace nimbra::test
