// Faults while video streams, at two sizes on both transports. For each: every read completes
// exactly once (the host stops on a second completion), the stream stops or recovers as it
// should, the pool and the IRP table are empty once the device is gone, and no case hangs (a
// watchdog on the host clock ends a stuck case and fails it). Each case prints its row:
// fault, size, transport, reads submitted and completed, pool at the end, outcome.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "host/camsim/camera_config.h"
#include "tests/reliability/watchdog.h"
#include "tests/support/stack_fixture.h"
#include "tests/support/stream_helpers.h"
#include "usb/capture_device.h"

namespace nimbra::test {
namespace {

constexpr LONGLONG kReadWait = 300000000LL;  // 30 s of host time for any one read
constexpr LONGLONG kFaultLasts = -2000000LL;  // 200 ms of host time: many transfers meet it
enum class Transport { Isochronous, Bulk };
enum class Outcome { Recovers, Stops };

struct Live {
    host::DeviceStack* stack;
    OpenVideo* video;
    std::vector<std::unique_ptr<host::PendingRead>>* reads;
    Transport transport;
    uint8_t VideoEndpoint() const { return transport == Transport::Bulk ? camsim::kEpVideoBulk : camsim::kEpVideoIso; }
};

// A fault is applied with reads pending, then lifted; the stream is then expected to deliver
// again or to have stopped.
struct Case {
    const char* name;
    bool isochronousOnly;
    std::function<void(Live&)> apply;
    std::function<void(Live&)> lift;
    Outcome outcome;
    Outcome bulkOutcome;  // where the bulk pipe differs
};

void Nothing(Live&) {}

const Case kCases[] = {
    {"unplug", false, [](Live& r) { r.stack->Bus().Unplug(); }, Nothing, Outcome::Stops, Outcome::Stops},
    {"surprise removal", false, [](Live& r) { EXPECT_EQ(r.stack->Host().SurpriseRemove(), STATUS_SUCCESS); }, Nothing,
     Outcome::Stops, Outcome::Stops},
    {"D3 and back", false,
     [](Live& r) {
         EXPECT_EQ(r.stack->Host().SetPowerState(PowerDeviceD3), STATUS_SUCCESS);
         EXPECT_EQ(r.stack->Host().SetPowerState(PowerDeviceD0), STATUS_SUCCESS);
     },
     Nothing, Outcome::Recovers, Outcome::Recovers},
    // The isochronous endpoint answers a halt with packets in error, which transfers ride out; a
    // bulk transfer that meets a STALL has failed and stops, and video ends until the stream is
    // stopped and run again.
    {"stall", false, [](Live& r) { r.stack->Camera().StallEndpoint(r.VideoEndpoint()); },
     [](Live& r) { r.stack->Camera().ClearFaults(); }, Outcome::Recovers, Outcome::Stops},
    {"pipe never answers", false,
     [](Live& r) {
         r.stack->Bus().SetEndpointUnresponsive(r.VideoEndpoint(), true);
         EXPECT_EQ(host::SetState(r.video->pin, KSSTATE_STOP), STATUS_SUCCESS);
     },
     [](Live& r) {
         r.stack->Bus().SetEndpointUnresponsive(r.VideoEndpoint(), false);
         EXPECT_EQ(r.video->Run(), STATUS_SUCCESS);
     },
     Outcome::Recovers, Outcome::Recovers},
    {"packet errors", true, [](Live& r) { r.stack->Bus().SetIsoErrorEvery(2); },
     [](Live& r) { r.stack->Bus().SetIsoErrorEvery(0); }, Outcome::Recovers,
     Outcome::Recovers},
    {"lost packets", true, [](Live& r) { r.stack->Bus().SetIsoLossEvery(2); },
     [](Live& r) { r.stack->Bus().SetIsoLossEvery(0); }, Outcome::Recovers,
     Outcome::Recovers},
    {"cancel every pending read", false,
     [](Live& r) {
         for (auto& read : *r.reads) host::CancelRead(*read);
     },
     Nothing, Outcome::Recovers, Outcome::Recovers},
    {"close with reads pending", false, [](Live& r) { host::Close(r.video->pin); }, Nothing, Outcome::Stops, Outcome::Stops},
};

struct Shape {
    LONG width;
    LONG height;
    Transport transport;
};

class FaultTableTest : public StackTest, public ::testing::WithParamInterface<Shape> {};

TEST_P(FaultTableTest, EveryReadCompletesOnceAndNothingIsLeft)
{
    const Shape shape = GetParam();
    const char* transport = shape.transport == Transport::Bulk ? "bulk" : "isochronous";
    for (const Case& c : kCases) {
        if (c.isochronousOnly && shape.transport == Transport::Bulk) continue;
        SCOPED_TRACE(c.name);
        Watchdog watchdog(std::string(c.name) + " " + transport);
        camsim::CameraConfig camera;
        if (shape.transport == Transport::Bulk) camera.refusedAlternates = {1, 2, 3, 4, 5, 6, 7, 8};
        ASSERT_EQ(Start(camera), STATUS_SUCCESS);
        OpenVideo video;
        ASSERT_EQ(video.Open(Host(), shape.width, shape.height), STATUS_SUCCESS);
        ASSERT_EQ(video.Run(), STATUS_SUCCESS);
        ASSERT_EQ(ReadFrames(video.pin, video.ImageBytes(), 1)[0].status, STATUS_SUCCESS);

        std::vector<std::vector<uint8_t>> buffers(3, std::vector<uint8_t>(video.ImageBytes()));
        std::vector<std::unique_ptr<host::PendingRead>> reads;
        Live run{&Stack(), &video, &reads, shape.transport};
        Stack().Bus().SetEndpointUnresponsive(run.VideoEndpoint(), true);  // the reads stay pending
        for (auto& buffer : buffers) reads.push_back(host::SubmitRead(video.pin, buffer.data(), video.ImageBytes()));
        Stack().Bus().SetEndpointUnresponsive(run.VideoEndpoint(), false);
        c.apply(run);
        LARGE_INTEGER lasting;
        lasting.QuadPart = kFaultLasts;
        KeDelayExecutionThread(KernelMode, FALSE, &lasting);
        c.lift(run);

        const Outcome outcome = shape.transport == Transport::Bulk ? c.bulkOutcome : c.outcome;
        if (outcome == Outcome::Recovers) {
            // Pending reads are answered (with pictures, or cancelled), and new reads get pictures.
            for (auto& read : reads) {
                const NTSTATUS status = host::AwaitRead(*read, nullptr, nullptr, kReadWait);
                EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_CANCELLED) << host::StatusText(status);
            }
            for (const DeliveredFrame& frame : ReadFrames(video.pin, video.ImageBytes(), 2, kReadWait)) {
                EXPECT_EQ(frame.status, STATUS_SUCCESS);
            }
        }
        if (video.pin.IsOpen()) host::Close(video.pin);
        host::Close(video.filter);
        size_t completed = 0;
        for (auto& read : reads) {
            const NTSTATUS status = host::AwaitRead(*read, nullptr, nullptr, kReadWait);
            EXPECT_NE(status, STATUS_TIMEOUT);
            completed += status != STATUS_TIMEOUT;
        }
        stack_->Stop();
        stack_.reset();
        const size_t pool = host::GetPoolStats().liveBlocks;
        EXPECT_EQ(pool, 0u);
        EXPECT_EQ(host::LiveIrpCount(), 0u);
        std::printf("fault table | %-26s | %3ldx%-3ld | %-11s | reads %zu submitted, %zu completed | pool %zu | %s\n",
                    c.name, static_cast<long>(shape.width), static_cast<long>(shape.height), transport, reads.size(),
                    completed, pool, outcome == Outcome::Recovers ? "recovers" : "stops, reads completed");
        reads.clear();
    }
}

INSTANTIATE_TEST_SUITE_P(TwoSizesBothTransports, FaultTableTest,
                         ::testing::Values(Shape{160, 120, Transport::Isochronous}, Shape{640, 480, Transport::Isochronous},
                                           Shape{160, 120, Transport::Bulk}, Shape{640, 480, Transport::Bulk}),
                         [](const auto& info) {
                             return std::string(info.param.transport == Transport::Bulk ? "bulk_" : "iso_") +
                                    std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
                         });

}  // namespace
}  // namespace nimbra::test
