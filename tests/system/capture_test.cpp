// Live video through the whole stack: the client API, the class driver stand-in, the driver,
// the USB bus stand-in and the simulated camera.
#include <gtest/gtest.h>

#include <string>

#include "host/camsim/scene.h"
#include "interface/nimbra_interface.h"
#include "stream/stream_lifecycle.h"
#include "tests/support/stack_fixture.h"
#include "tests/support/stream_helpers.h"
#include "usb/capture_device.h"

namespace nimbra::test {
namespace {

using CaptureTest = StackTest;

// Each instance runs the whole capture test at one PictureSize, taken from PublishedSizes by the
// instantiation below.
class CaptureSizeTest : public StackTest, public ::testing::WithParamInterface<PictureSize> {};

// Whether a delivered picture shows the orientation scene upright (see below).
void ExpectUpright(const std::vector<uint8_t>& picture, LONG width, LONG height)
{
    std::string error;
    // Create returns null and fills error when the scene cannot be made; the ASSERT then leaves
    // only this helper, and the calling test goes on with a failure recorded.
    auto scene = camsim::Scene::Create("orientation", error);
    ASSERT_NE(scene, nullptr) << error;
    // The reference is rendered once as packed RGB, three bytes per pixel, into a buffer of
    // kSceneWidth × kSceneHeight × 3 bytes.
    std::vector<uint8_t> rgb(camsim::kSceneWidth * camsim::kSceneHeight * 3);
    scene->Render(0, rgb.data());
    // An 8 × 6 grid gives 48 cell means: few enough to absorb JPEG loss and scaling, yet enough
    // for an upside-down or left-right swap to change the pattern.
    const int cols = 8, rows = 6;
    const auto delivered = DisplayedGreenGrid(picture.data(), width, height, cols, rows);
    const double upright = Correlation(delivered, UprightGreenGrid(rgb.data(), 640, 480, cols, rows));
    // The flag in the sixth argument builds the turned reference grid, and the flag in the seventh
    // builds the mirrored one.
    const double turned = Correlation(delivered, UprightGreenGrid(rgb.data(), 640, 480, cols, rows, true));
    const double mirrored = Correlation(delivered, UprightGreenGrid(rgb.data(), 640, 480, cols, rows, false, true));
    EXPECT_GT(upright, 0.9);
    // A margin of 0.2 is required, not just a higher score; with upright at 0.95, turned and
    // mirrored must each stay below 0.75.
    EXPECT_GT(upright, turned + 0.2);
    EXPECT_GT(upright, mirrored + 0.2);
}

// The delivered picture, shown as a bottom-up DIB, is the scene upright: the grid of mean greens
// correlates best with the upright scene, not with the scene turned or mirrored. Correlation is
// blind to the exposure and the tone curve, and coarse enough for JPEG loss and scaling.
TEST_P(CaptureSizeTest, PicturesArriveUprightWithTimesThatNeverGoBack)
{
    const PictureSize size = GetParam();
    // The stack must be started before the pin is opened, and the pin must be opened before it is
    // run.
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    OpenVideo video;
    ASSERT_EQ(video.Open(Host(), size.width, size.height), STATUS_SUCCESS);
    ASSERT_EQ(video.Run(), STATUS_SUCCESS);

    const auto frames = ReadFrames(video.pin, video.ImageBytes(), 4);
    // Starting at -1 lets the first frame pass whatever its time. Equal times pass as well,
    // because the check is only that times never decrease.
    LONGLONG lastTime = -1;
    for (const DeliveredFrame& frame : frames) {
        ASSERT_EQ(frame.status, STATUS_SUCCESS);
        EXPECT_EQ(frame.header.DataUsed, video.ImageBytes());
        EXPECT_GE(frame.header.PresentationTime.Time, lastTime);
        lastTime = frame.header.PresentationTime.Time;
        EXPECT_EQ(frame.header.OptionsFlags & 0x111u, 0x111u);  // splice point, time and duration valid
        // Picture numbers are checked from 1 up and drop counts from 0 up; no exact sequence is
        // required of either.
        EXPECT_GE(frame.info.PictureNumber, 1);
        EXPECT_GE(frame.info.DropCount, 0);
    }

    // Only the last of the four frames is checked for orientation; the earlier ones are checked
    // for size and timing only.
    ExpectUpright(frames.back().picture, size.width, size.height);
    ASSERT_EQ(host::SetState(video.pin, KSSTATE_STOP), STATUS_SUCCESS);
}

// The name generator turns each size into a test name such as "320x240", which is made only of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(FiveSizes, CaptureSizeTest,
                         ::testing::ValuesIn(PublishedSizes),
                         [](const auto& info) {
                             return std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
                         });

TEST_F(CaptureTest, WhenEveryIsochronousSettingIsRefusedVideoComesOnTheBulkPipe)
{
    camsim::CameraConfig camera;
    // With alternates 1 to 8 refused, only alternate 0 is left, so the driver has to move video
    // over the bulk pipe.
    camera.refusedAlternates = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(Start(camera), STATUS_SUCCESS);
    OpenVideo video;
    ASSERT_EQ(video.Open(Host(), 320, 240), STATUS_SUCCESS);
    // The transport is already chosen when Open returns, before the pin is run.
    EXPECT_FALSE(Session()->captureDevice->isochronousMode.load());
    ASSERT_EQ(video.Run(), STATUS_SUCCESS);
    const auto frames = ReadFrames(video.pin, video.ImageBytes(), 3);
    for (const DeliveredFrame& frame : frames) {
        ASSERT_EQ(frame.status, STATUS_SUCCESS);
        EXPECT_EQ(frame.header.DataUsed, video.ImageBytes());
    }
    EXPECT_EQ(Camera().AlternateSetting(), 0);
    // Zero isochronous packets on the bus shows that none of the frames came over an isochronous
    // pipe.
    EXPECT_EQ(Stack().Bus().GetStats().isoPackets, 0u);
    ExpectUpright(frames.back().picture, 320, 240);
    ASSERT_EQ(host::SetState(video.pin, KSSTATE_STOP), STATUS_SUCCESS);
}

TEST_F(CaptureTest, ReadsAreRefusedOrAnsweredAtOnceWhenTheyCannotWait)
{
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    OpenVideo video;
    ASSERT_EQ(video.Open(Host(), 320, 240), STATUS_SUCCESS);
    // Stopped: answered at once, header untouched.
    std::vector<uint8_t> buffer(230400);
    // 230400 is 320 × 240 × 3, one full picture at the opened size.
    auto stopped = host::SubmitRead(video.pin, buffer.data(), 230400);
    KSSTREAM_HEADER header{};
    EXPECT_EQ(host::AwaitRead(*stopped, &header, nullptr, 0), STATUS_SUCCESS);
    EXPECT_EQ(header.DataUsed, 0u);
    // In pause a read that is large enough is queued instead of answered, which the next two reads
    // depend on.
    ASSERT_EQ(host::SetState(video.pin, KSSTATE_PAUSE), STATUS_SUCCESS);
    // One byte short of the picture: refused.
    auto small = host::SubmitRead(video.pin, buffer.data(), 230399);
    // The status for a buffer one byte short of the picture is STATUS_INSUFFICIENT_RESOURCES.
    EXPECT_EQ(host::AwaitRead(*small, nullptr, nullptr, 0), STATUS_INSUFFICIENT_RESOURCES);
    // Exactly the picture: it waits.
    auto exact = host::SubmitRead(video.pin, buffer.data(), 230400);
    // STATUS_TIMEOUT from AwaitRead means the read is still pending, which is the expected outcome
    // here.
    EXPECT_EQ(host::AwaitRead(*exact, nullptr, nullptr, 0), STATUS_TIMEOUT);
    // A read with no stream header is refused.
    host::SrbRequest noHeader;
    // Only the command is set, so the request carries no stream header and no buffer.
    noHeader.command = SRB_READ_DATA;
    EXPECT_EQ(Host().SendStreamSrb(video.pin, noHeader).status, STATUS_INVALID_PARAMETER);
    // Closing with the read pending cancels it before the close returns.
    host::Close(video.pin);
    EXPECT_EQ(host::AwaitRead(*exact, nullptr, nullptr, 0), STATUS_CANCELLED);
}

TEST_F(CaptureTest, StreamCodesOutsideTheTableAreNotImplemented)
{
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    OpenVideo video;
    ASSERT_EQ(video.Open(Host(), 160, 120), STATUS_SUCCESS);
    // The list mixes codes that match no SRB (17 and -1) with real SRB codes that this pin does
    // not handle; all of them must get STATUS_NOT_IMPLEMENTED.
    for (LONG code : {17, -1, LONG{SRB_WRITE_DATA}, LONG{SRB_GET_DATA_FORMAT}, LONG{SRB_BEGIN_FLUSH}}) {
        host::SrbRequest request;
        request.command = code;
        EXPECT_EQ(Host().SendStreamSrb(video.pin, request).status, STATUS_NOT_IMPLEMENTED) << code;
    }
}

TEST_F(CaptureTest, StatesInEveryOrderAndASecondOpenIsRefused)
{
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    OpenVideo video;
    ASSERT_EQ(video.Open(Host(), 176, 144), STATUS_SUCCESS);
    host::KsHandle second;
    // A second open of pin 0 on the same filter, with the same format, is refused while the first
    // pin is still open.
    EXPECT_EQ(host::OpenPin(video.filter, 0, AsFormat(FormatFor(Host(), video.filter, 176, 144)), &second),
              STATUS_INVALID_PARAMETER);

    KSSTATE state{};
    // The order covers going straight from RUN to STOP, going up through PAUSE, and asking again
    // for the state the pin is already in (PAUSE twice, STOP twice).
    const KSSTATE order[] = {KSSTATE_RUN,   KSSTATE_STOP, KSSTATE_PAUSE, KSSTATE_PAUSE, KSSTATE_RUN,
                             KSSTATE_PAUSE, KSSTATE_RUN,  KSSTATE_STOP,  KSSTATE_STOP, KSSTATE_PAUSE,
                             KSSTATE_RUN};
    for (KSSTATE next : order) {
        // Any success status is accepted for the state change.
        ASSERT_TRUE(NT_SUCCESS(host::SetState(video.pin, next))) << next;
        const NTSTATUS status = host::GetState(video.pin, &state);
        // GetState returns STATUS_NO_DATA_DETECTED while the pin is paused and STATUS_SUCCESS in
        // every other state.
        EXPECT_EQ(status, state == KSSTATE_PAUSE ? STATUS_NO_DATA_DETECTED : STATUS_SUCCESS);
    }
    // The order ends on RUN, so frames can be read next.
    EXPECT_EQ(state, KSSTATE_RUN);
    const auto frames = ReadFrames(video.pin, video.ImageBytes(), 2);
    EXPECT_EQ(frames[1].status, STATUS_SUCCESS);
    EXPECT_EQ(frames[1].header.DataUsed, video.ImageBytes());
    // Pause while running changes nothing: frames go on.
    ASSERT_EQ(host::SetState(video.pin, KSSTATE_PAUSE), STATUS_SUCCESS);
    EXPECT_EQ(ReadFrames(video.pin, video.ImageBytes(), 1)[0].status, STATUS_SUCCESS);
    // Close while running: the capture stops, settings are saved, alternate 0 is selected.
    host::Close(video.pin);
    EXPECT_EQ(Camera().AlternateSetting(), 0);
}

TEST_F(CaptureTest, ATransferThatNeverCompletesIsAbortedAndTheStopReturns)
{
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    OpenVideo video;
    ASSERT_EQ(video.Open(Host(), 160, 120), STATUS_SUCCESS);
    ASSERT_EQ(video.Run(), STATUS_SUCCESS);
    ASSERT_EQ(ReadFrames(video.pin, video.ImageBytes(), 1)[0].status, STATUS_SUCCESS);
    // With the isochronous endpoint unresponsive, the transfers the driver has submitted never
    // complete by themselves.
    Stack().Bus().SetEndpointUnresponsive(camsim::kEpVideoIso, true);
    const LONGLONG before = host::HostTimeNow();
    EXPECT_EQ(host::SetState(video.pin, KSSTATE_STOP), STATUS_SUCCESS);
    // The elapsed time is in 100 ns units, so 20000000 is 2 s.
    const LONGLONG elapsed = host::HostTimeNow() - before;
    EXPECT_GE(elapsed, 20000000LL);  // waited the first 2 s
    EXPECT_LE(elapsed, 45000000LL);  // and returned within about 4 s
    // No transfer is in flight once the stop returns: those that never completed have been
    // aborted.
    EXPECT_EQ(Session()->captureDevice->inFlightCount.load(), 0);
    // The endpoint is made responsive again so that the fixture's teardown sees a working bus.
    Stack().Bus().SetEndpointUnresponsive(camsim::kEpVideoIso, false);
}

TEST_F(CaptureTest, SurpriseRemovalWhileStreamingCompletesEveryRead)
{
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    OpenVideo video;
    ASSERT_EQ(video.Open(Host(), 320, 240), STATUS_SUCCESS);
    ASSERT_EQ(video.Run(), STATUS_SUCCESS);
    ASSERT_EQ(ReadFrames(video.pin, video.ImageBytes(), 1)[0].status, STATUS_SUCCESS);
    Stack().Bus().SetEndpointUnresponsive(camsim::kEpVideoIso, true);  // no frame can end them
    std::vector<std::vector<uint8_t>> buffers(3, std::vector<uint8_t>(video.ImageBytes()));
    std::vector<std::unique_ptr<host::PendingRead>> reads;
    // All three reads are queued before the removal, each sized for one full picture.
    for (auto& buffer : buffers) reads.push_back(host::SubmitRead(video.pin, buffer.data(), video.ImageBytes()));
    EXPECT_EQ(Host().SurpriseRemove(), STATUS_SUCCESS);
    // Every read is complete when the removal returns: cancelled with no data, or (a frame that
    // was already on its way) delivered.
    int cancelled = 0;
    for (auto& read : reads) {
        KSSTREAM_HEADER header{};
        const NTSTATUS status = host::AwaitRead(*read, &header, nullptr, 0);
        ASSERT_TRUE(status == STATUS_CANCELLED || status == STATUS_SUCCESS) << host::StatusText(status);
        if (status == STATUS_CANCELLED) {
            EXPECT_EQ(header.DataUsed, 0u);
            ++cancelled;
        }
    }
    // At least one read must end cancelled; with the endpoint hung, not all three can have been
    // filled.
    EXPECT_GE(cancelled, 1);
    Stack().Bus().SetEndpointUnresponsive(camsim::kEpVideoIso, false);
}

TEST_F(CaptureTest, PowerDownStopsTheTransfersAndPowerUpRestartsThem)
{
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    OpenVideo video;
    ASSERT_EQ(video.Open(Host(), 160, 120), STATUS_SUCCESS);
    // The device is put in D0 explicitly before running, so the D3 below is a change from D0.
    ASSERT_EQ(Host().SetPowerState(PowerDeviceD0), STATUS_SUCCESS);
    ASSERT_EQ(video.Run(), STATUS_SUCCESS);
    ASSERT_EQ(ReadFrames(video.pin, video.ImageBytes(), 1)[0].status, STATUS_SUCCESS);
    CaptureDevice* device = Session()->captureDevice;
    ASSERT_EQ(Host().SetPowerState(PowerDeviceD3), STATUS_SUCCESS);
    // Going to D3 leaves capture stopped with no transfer in flight; the same device pointer is
    // used to watch the state across the power changes.
    EXPECT_EQ(device->captureState.load(), static_cast<ULONG>(CAPTURE_STOPPED));
    EXPECT_EQ(device->inFlightCount.load(), 0);
    ASSERT_EQ(Host().SetPowerState(PowerDeviceD0), STATUS_SUCCESS);
    // Coming back to D0 restarts the capture by itself, with no state change on the pin.
    EXPECT_EQ(device->captureState.load(), static_cast<ULONG>(CAPTURE_RUNNING));
    EXPECT_EQ(ReadFrames(video.pin, video.ImageBytes(), 1)[0].status, STATUS_SUCCESS);
    // Through D1 nothing stops or restarts.
    ASSERT_EQ(Host().SetPowerState(PowerDeviceD1), STATUS_SUCCESS);
    ASSERT_EQ(Host().SetPowerState(PowerDeviceD3), STATUS_SUCCESS);
    // Capture stays running when D3 follows D1 rather than D0.
    EXPECT_EQ(device->captureState.load(), static_cast<ULONG>(CAPTURE_RUNNING));
}

TEST_F(CaptureTest, WithoutAClockTimesAreZeroAndTheValidBitsCleared)
{
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    OpenVideo video;
    // The fourth argument, false, opens the pin with no clock.
    ASSERT_EQ(video.Open(Host(), 160, 120, false), STATUS_SUCCESS);
    ASSERT_EQ(video.Run(), STATUS_SUCCESS);
    const auto frames = ReadFrames(video.pin, video.ImageBytes(), 2);
    for (const DeliveredFrame& frame : frames) {
        ASSERT_EQ(frame.status, STATUS_SUCCESS);
        EXPECT_EQ(frame.header.PresentationTime.Time, 0);
        // Only the splice-point flag is left; the time-valid and duration-valid bits are both
        // cleared.
        EXPECT_EQ(frame.header.OptionsFlags, static_cast<ULONG>(KSSTREAM_HEADER_OPTIONSF_SPLICEPOINT));
    }
}

TEST_F(CaptureTest, StreamPropertiesNeedAnOpenStream)
{
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    OpenVideo video;
    ASSERT_EQ(video.Open(Host(), 640, 480), STATUS_SUCCESS);
    KSPROPERTY_DROPPEDFRAMES_CURRENT_S dropped{};
    ULONG returned = 0;
    ASSERT_EQ(host::GetProperty(video.pin, PROPSETID_VIDCAP_DROPPEDFRAMES, KSPROPERTY_DROPPEDFRAMES_CURRENT,
                                &dropped, sizeof(dropped), &returned),
              STATUS_SUCCESS);
    // 921600 is 640 × 480 × 3 bytes, the size of one picture at the opened size.
    EXPECT_EQ(dropped.AverageFrameSize, 921600u);
    KSALLOCATOR_FRAMING framing{};
    ASSERT_EQ(host::GetProperty(video.pin, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_ALLOCATORFRAMING, &framing,
                                sizeof(framing), &returned),
              STATUS_SUCCESS);
    EXPECT_EQ(framing.RequirementsFlags, 0x80000003u);
    EXPECT_EQ(framing.PoolType, 1u);
    // The allocator framing asks for five frames, each one picture in size.
    EXPECT_EQ(framing.Frames, 5u);
    EXPECT_EQ(framing.FrameSize, 921600u);
}

TEST_F(CaptureTest, AWaitingReadOutlivesItsTimeOutAndCancelOnlyReachesQueuedReads)
{
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    OpenVideo video;
    ASSERT_EQ(video.Open(Host(), 160, 120), STATUS_SUCCESS);
    // The pin is paused, so no frame arrives and the read can only wait.
    ASSERT_EQ(host::SetState(video.pin, KSSTATE_PAUSE), STATUS_SUCCESS);
    std::vector<uint8_t> buffer(video.ImageBytes());
    auto read = host::SubmitRead(video.pin, buffer.data(), video.ImageBytes());
    // The host's own timer is paused, so the read's timeout advances only through the ticks called
    // below.
    Host().PauseTimeoutTimer(true);
    for (int tick = 0; tick < 30; ++tick) Host().TickTimeouts();  // three times its 9 s
    EXPECT_EQ(host::AwaitRead(*read, nullptr, nullptr, 0), STATUS_TIMEOUT);  // still waiting
    // CancelRead returns true here because the read is still queued.
    EXPECT_TRUE(host::CancelRead(*read));
    KSSTREAM_HEADER header{};
    EXPECT_EQ(host::AwaitRead(*read, &header, nullptr, 0), STATUS_CANCELLED);
    EXPECT_EQ(header.DataUsed, 0u);
    Host().PauseTimeoutTimer(false);
}

TEST_F(CaptureTest, StoredSettingsReachTheBridgeAndAreWrittenBackAtClose)
{
    const std::u16string video = u"\\Registry\\MACHINE\\SOFTWARE\\Korvane\\Nimbra\\SETTING\\Video";
    const std::u16string custom = u"\\Registry\\MACHINE\\SOFTWARE\\Korvane\\Nimbra\\SETTING\\Custom";
    // The keys are created before Start, so the stored brightness is already in place when the
    // stream is opened.
    host::CreateRegistryKey(video);
    host::CreateRegistryKey(custom);
    // Brightness is written as a 4-byte REG_DWORD holding 5.
    ULONG brightness = 5;
    ASSERT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, video.c_str(), u"Brightness", REG_DWORD, &brightness, 4),
              STATUS_SUCCESS);
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    {
        // The stream is closed when this block ends, and the close is what writes the settings
        // back, so the reads below come after the close.
        OpenVideo stream;
        ASSERT_EQ(stream.Open(Host(), 160, 120), STATUS_SUCCESS);
        ASSERT_EQ(stream.Run(), STATUS_SUCCESS);
        ASSERT_EQ(ReadFrames(stream.pin, stream.ImageBytes(), 1)[0].status, STATUS_SUCCESS);
        // A stored brightness of 5 shows up in bridge register 0x61 as 30 − 5 = 25.
        EXPECT_EQ(Camera().Register(0x61), 30 - 5);  // the bridge program wrote the stored brightness
    }
    EXPECT_EQ(host::ReadRegistryDword(video, u"Brightness"), 5u);
    // Saturation, LightSoure, Flicker and Exposure were not stored before; they are present only
    // because the driver wrote them at the close.
    EXPECT_EQ(host::ReadRegistryDword(video, u"Saturation"), 200u);
    EXPECT_EQ(host::ReadRegistryDword(custom, u"LightSoure"), 0u);
    EXPECT_EQ(host::ReadRegistryDword(custom, u"Flicker"), 60u);
    EXPECT_EQ(host::ReadRegistryDword(custom, u"Exposure"), 50u);
}

}  // namespace
}  // namespace nimbra::test
