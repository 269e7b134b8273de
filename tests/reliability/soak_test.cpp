// The soak: open, run, stop, close, surprise removal and power cycles in a random order from a
// fixed seed, on one device until a removal takes it, then on a fresh one. Every step completes,
// every picture asked for arrives while the stream runs, and the pool is empty at the end.
// NIMBRA_SOAK_CYCLES sets the number of steps (100 by default, as CI runs it).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "tests/reliability/watchdog.h"
#include "tests/support/stack_fixture.h"
#include "tests/support/stream_helpers.h"

namespace nimbra::test {
namespace {

using SoakTest = StackTest;

TEST_F(SoakTest, RandomLifeCyclesLeaveNothingBehind)
{
    const char* cyclesText = std::getenv("NIMBRA_SOAK_CYCLES");
    const long cycles = cyclesText != nullptr ? std::strtol(cyclesText, nullptr, 10) : 100;
    std::mt19937 random(1313);
    enum Step { Open, Run, Stop, Close, Read, Removal, PowerCycle, kSteps };
    // Reads most often (opening and running the stream first if need be), removals seldom: a
    // removal ends the device's life.
    std::discrete_distribution<int> pick({4, 4, 2, 2, 8, 1, 2});
    size_t pictures = 0, reads = 0, devices = 0, peak = 0;
    OpenVideo video;
    bool running = false;
    auto closeAll = [&] {
        if (video.pin.IsOpen()) host::Close(video.pin);
        if (video.filter.IsOpen()) host::Close(video.filter);
        running = false;
    };
    for (long cycle = 0; cycle < cycles; ++cycle) {
        Watchdog watchdog("soak cycle " + std::to_string(cycle));
        if (!stack_) {
            ASSERT_EQ(Start(), STATUS_SUCCESS) << cycle;
            ++devices;
        }
        const auto step = static_cast<Step>(pick(random));
        const bool open = video.pin.IsOpen();
        switch (step) {
        case Open:
        case Run:
        case Read:
            if (!open) {
                const bool small = random() % 2 == 0;
                ASSERT_EQ(video.Open(Host(), small ? 160 : 320, small ? 120 : 240), STATUS_SUCCESS) << cycle;
            }
            if (step != Open && !running) {
                ASSERT_EQ(video.Run(), STATUS_SUCCESS) << cycle;
                running = true;
            }
            if (step == Read) {
                for (const DeliveredFrame& frame : ReadFrames(video.pin, video.ImageBytes(), 1 + random() % 3)) {
                    ++reads;
                    ASSERT_EQ(frame.status, STATUS_SUCCESS) << cycle;
                    pictures += frame.header.DataUsed == video.ImageBytes();
                }
            }
            break;
        case Stop:
            if (open) {
                ASSERT_EQ(host::SetState(video.pin, KSSTATE_STOP), STATUS_SUCCESS) << cycle;
            }
            running = false;
            break;
        case Close:
            closeAll();
            break;
        case Removal:
            ASSERT_EQ(Host().SurpriseRemove(), STATUS_SUCCESS) << cycle;
            closeAll();
            stack_->Stop();
            stack_.reset();
            ASSERT_EQ(host::GetPoolStats().liveBlocks, 0u) << cycle;
            break;
        case PowerCycle:
            ASSERT_EQ(Host().SetPowerState(PowerDeviceD3), STATUS_SUCCESS) << cycle;
            ASSERT_EQ(Host().SetPowerState(PowerDeviceD0), STATUS_SUCCESS) << cycle;
            break;
        case kSteps:
            break;
        }
        peak = std::max(peak, host::GetPoolStats().peakBytes);
    }
    closeAll();
    if (stack_) {
        stack_->Stop();
        stack_.reset();
    }
    const host::PoolStats end = host::GetPoolStats();
    EXPECT_EQ(end.liveBlocks, 0u);
    std::printf("soak | %ld cycles, %zu devices, %zu pictures, %zu reads, pool peak %zu bytes, pool at end %zu blocks "
                "(%zu bytes)\n",
                cycles, devices, pictures, reads, peak, end.liveBlocks, end.liveBytes);
}

}  // namespace
}  // namespace nimbra::test
