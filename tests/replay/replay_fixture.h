// Runs through the whole stack for the replay tests: a run against the simulated camera
// recorded with the bus's trace, and the same run with the recorded trace in the camera's place.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

#include "driver/driver_entry.h"
#include "host/kernel/host_kernel.h"
#include "host/stack/device_stack.h"
#include "tests/support/stack_fixture.h"
#include "tests/support/stream_helpers.h"

namespace nimbra::test {

struct Picture {
    NTSTATUS status = STATUS_PENDING;
    LONGLONG frameNumber = 0;  // the driver's frame number: picture number less drop count
    std::vector<uint8_t> bytes;
};

// What one video run delivered and how it ended.
struct VideoRun {
    NTSTATUS start = STATUS_UNSUCCESSFUL;
    std::vector<Picture> pictures;
    std::string divergence;  // replay only: the first divergence, if any
    replay::ReplayStats stats{};
};

// A generous bound on host time for one read: a replay that stopped answering fails the test
// instead of hanging it.
inline constexpr LONGLONG kReadLimit = 600000000LL;

inline std::string TracePath(const std::string& name)
{
    // The process id keeps runs of several builds at once (or ctest -j) apart.
    return (std::filesystem::path(::testing::TempDir()) /
            ("nimbra-replay-" + std::to_string(getpid()) + "-" + name + ".pcap"))
        .string();
}

// Starts the stack, opens the pin at the size, submits `count` reads while paused (so that the
// first `count` frames all find a read waiting, at any speed), runs, awaits them and stops.
inline VideoRun RunVideo(host::DeviceStackOptions options, LONG width, LONG height, int count,
                         const std::function<void(host::DeviceStack&)>& setUp = nullptr)
{
    VideoRun run;
    host::ClearRegistry();
    host::DeviceStack stack(std::move(options));
    if (setUp) setUp(stack);
    run.start = stack.Start(DriverEntry);
    if (!NT_SUCCESS(run.start)) return run;
    {
        OpenVideo video;
        EXPECT_EQ(video.Open(stack.Host(), width, height), STATUS_SUCCESS);
        EXPECT_EQ(host::SetState(video.pin, KSSTATE_PAUSE), STATUS_SUCCESS);
        std::vector<std::vector<uint8_t>> buffers(count, std::vector<uint8_t>(video.ImageBytes()));
        std::vector<std::unique_ptr<host::PendingRead>> reads;
        for (auto& buffer : buffers) reads.push_back(host::SubmitRead(video.pin, buffer.data(), video.ImageBytes()));
        EXPECT_EQ(host::SetState(video.pin, KSSTATE_RUN), STATUS_SUCCESS);
        for (int i = 0; i < count; ++i) {
            KSSTREAM_HEADER header{};
            KS_FRAME_INFO info{};
            const NTSTATUS status = host::AwaitRead(*reads[i], &header, &info, kReadLimit);
            run.pictures.push_back({status, info.PictureNumber - info.DropCount, std::move(buffers[i])});
        }
        if (stack.Replay() != nullptr) stack.Replay()->BeginStop();
        EXPECT_EQ(host::SetState(video.pin, KSSTATE_STOP), STATUS_SUCCESS);
    }
    stack.Stop();
    if (stack.Replay() != nullptr) {
        if (auto divergence = stack.Replay()->FirstDivergence()) run.divergence = divergence->text;
        run.stats = stack.Replay()->Stats();
    }
    return run;
}

inline host::DeviceStackOptions Recording(const std::string& trace, camsim::CameraConfig camera = {},
                                          bool paced = true)
{
    host::DeviceStackOptions options;
    options.camera = std::move(camera);
    options.paced = paced;
    options.tracePath = trace;
    return options;
}

inline host::DeviceStackOptions Replaying(const std::string& trace, bool paced,
                                          replay::ReplayMode mode = replay::ReplayMode::Strict)
{
    host::DeviceStackOptions options;
    options.paced = paced;
    options.replay = replay::ReplayOptions{};
    options.replay->source.path = trace;
    options.replay->mode = mode;
    return options;
}

// Every picture the replay delivered for a frame the recording run also delivered is the same,
// byte for byte. Which frames a run delivers depends on its speed (below 640x480 the driver drops
// a frame when the frame worker lags five ring buffers behind), but the first five frames find a
// read and a free ring buffer in every run.
inline void ExpectSamePictures(const VideoRun& recorded, const VideoRun& replayed)
{
    ASSERT_EQ(replayed.start, STATUS_SUCCESS);
    EXPECT_EQ(replayed.divergence, "");
    size_t compared = 0;
    for (const Picture& picture : replayed.pictures) {
        ASSERT_EQ(picture.status, STATUS_SUCCESS)
            << "video served: " << replayed.stats.videoUnitsServed << " units, " << replayed.stats.markersServed
            << " frames started, " << replayed.stats.videoReleases << " releases, ended " << replayed.stats.videoEnded
            << "; requests matched " << replayed.stats.requestsMatched;
        for (const Picture& original : recorded.pictures) {
            if (original.frameNumber != picture.frameNumber) continue;
            EXPECT_TRUE(picture.bytes == original.bytes) << "frame " << picture.frameNumber << " differs";
            ++compared;
        }
    }
    EXPECT_GE(compared, 5u);
}

// Reads an unpaced replay can count on: the recorded video comes as fast as the bus runs, and
// below 640x480 only the first five frames are sure to find a free ring buffer.
inline constexpr int kUnpacedReads = 5;

class ReplayTest : public ::testing::Test {
protected:
    // Real time, unlike the other stack tests: a replay that misses one request diverges for good,
    // so a machine busy with other work must not stretch the bus's answer past the driver's 1.5 s
    // request time-out.
    void SetUp() override { host::SetClockRate(1.0); }
    void TearDown() override { EXPECT_EQ(host::GetPoolStats().liveBlocks, 0u) << "pool left after the device life"; }
};

}  // namespace nimbra::test
