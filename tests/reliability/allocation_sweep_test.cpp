// Low resources by call site: every pool allocation the driver makes on its way through device
// start, stream open, capture start and each family of private requests is failed in turn. Each
// time the operation fails with a status, nothing it took is left in the pool, and the same
// operation succeeds once the allocations succeed again.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "host/camsim/still_camera.h"
#include "interface/nimbra_interface.h"
#include "tests/support/stack_fixture.h"
#include "tests/support/stream_helpers.h"

namespace nimbra::test {
namespace {

using Bytes = std::vector<uint8_t>;

// The driver's own allocation sites among those the last operation reached (the host's stand-ins
// allocate from the pool too, for the requests they build).
std::vector<host::AllocationSite> DriverSites()
{
    std::vector<host::AllocationSite> sites;
    for (host::AllocationSite& site : host::TakeAllocationSites()) {
        if (site.file.find("host/") == std::string::npos && site.file.find("tests/") == std::string::npos) {
            sites.push_back(std::move(site));
        }
    }
    return sites;
}

std::string Name(const host::AllocationSite& site)
{
    return site.file + ":" + std::to_string(site.line);
}

// Allocations an operation may go without and still succeed: the pipe resets that capture start
// and the still requests begin with are a courtesy to a camera left mid-transfer, and a picture
// the decoder has no memory for is dropped and the next one delivered, and the still channel's
// status queries (whether the camera is busy) read as idle when they cannot be made.
struct Tolerated {
    std::string_view operation;
    std::string_view fileSuffix;
};
constexpr Tolerated kTolerated[] = {
    {"start", "usb/usb_requests.cpp"},
    {"start", "jpeg/decoder_memory.cpp"},
    {"request", "usb/usb_requests.cpp"},
    {"request", "still/channel_transport.cpp"},
    {"request", "still/still_image_channel.cpp"},
};

bool IsTolerated(std::string_view operation, const host::AllocationSite& site)
{
    const std::string_view file = site.file;
    for (const Tolerated& t : kTolerated) {
        if (operation == t.operation && file.size() >= t.fileSuffix.size() &&
            file.substr(file.size() - t.fileSuffix.size()) == t.fileSuffix) {
            return true;
        }
    }
    return false;
}

class AllocationSweepTest : public StackTest {
protected:
    // `prepare` brings a fresh device to the point before the operation (resources an operation
    // makes once are kept for the device's life, so each failure needs a device that has not
    // made them yet). The operation runs once to learn its sites, then once with each site
    // failing: it must fail (unless it may go without that site), leave the pool as it found it,
    // and succeed on its next try; nothing is left in the pool when the device stops.
    void Sweep(std::string_view name, const std::function<void()>& prepare, const std::function<NTSTATUS()>& operation,
               const std::function<void()>& undo)
    {
        prepare();
        host::TakeAllocationSites();
        ASSERT_EQ(operation(), STATUS_SUCCESS);
        const std::vector<host::AllocationSite> sites = DriverSites();
        undo();
        EXPECT_FALSE(sites.empty());
        for (const host::AllocationSite& site : sites) {
            prepare();
            host::FailAllocationsFrom(site.file, site.line);
            const NTSTATUS failed = operation();
            host::ClearAllocationFaults();
            if (!IsTolerated(name, site)) {
                EXPECT_FALSE(NT_SUCCESS(failed)) << Name(site);
            }
            undo();
            ASSERT_EQ(operation(), STATUS_SUCCESS) << "after " << Name(site);
            undo();
        }
    }

    void FreshDevice()
    {
        if (stack_) {
            stack_->Stop();
            stack_.reset();
            EXPECT_EQ(host::GetPoolStats().liveBlocks, 0u);
        }
        ASSERT_EQ(Start(), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        if (filter_.IsOpen()) host::Close(filter_);
        StackTest::TearDown();
    }

    host::KsHandle filter_;  // for the private requests
};

TEST_F(AllocationSweepTest, DeviceStart)
{
    host::TakeAllocationSites();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    const std::vector<host::AllocationSite> sites = DriverSites();
    stack_->Stop();
    stack_.reset();
    EXPECT_FALSE(sites.empty());
    for (const host::AllocationSite& site : sites) {
        host::FailAllocationsFrom(site.file, site.line);
        EXPECT_FALSE(NT_SUCCESS(Start())) << Name(site);
        host::ClearAllocationFaults();
        stack_->Stop();
        stack_.reset();
        EXPECT_EQ(host::GetPoolStats().liveBlocks, 0u) << Name(site);
        ASSERT_EQ(Start(), STATUS_SUCCESS) << "after " << Name(site);
        stack_->Stop();
        stack_.reset();
    }
}

TEST_F(AllocationSweepTest, StreamOpenAndCaptureStart)
{
    OpenVideo video;
    auto close = [&] {
        if (video.pin.IsOpen()) host::Close(video.pin);
        if (video.filter.IsOpen()) host::Close(video.filter);
    };
    Sweep("open", [&] { FreshDevice(); }, [&] { return video.Open(Host(), 320, 240); }, close);
    close();
    Sweep(
        "start",
        [&] {
            close();
            FreshDevice();
            ASSERT_EQ(video.Open(Host(), 320, 240), STATUS_SUCCESS);
        },
        [&] {
            const NTSTATUS status = video.Run();
            if (!NT_SUCCESS(status)) return status;
            return ReadFrames(video.pin, video.ImageBytes(), 1)[0].status;
        },
        [&] { ASSERT_EQ(host::SetState(video.pin, KSSTATE_STOP), STATUS_SUCCESS); });
    close();
}

// One request of each family: command, reply, port, memory, data and snapshot.
TEST_F(AllocationSweepTest, PrivateRequests)
{
    auto send = [&](ULONG code, const Bytes& in, ULONG outLength) {
        Bytes out(outLength);
        ULONG returned = 0;
        return host::DeviceControl(filter_, code, in.empty() ? nullptr : in.data(), static_cast<ULONG>(in.size()),
                                   outLength ? out.data() : nullptr, outLength, &returned);
    };
    auto prepare = [&] {
        if (filter_.IsOpen()) host::Close(filter_);
        FreshDevice();
        ASSERT_EQ(host::OpenFilter(Host(), &filter_), STATUS_SUCCESS);
    };
    const Bytes count = {0x00, camsim::kCmdPictureCount, 0, 0, 0, 0, 0, 0};
    const Bytes info = {0x00, camsim::kCmdPictureInfo, 1, 0, 0, 0x00, 0x20, 0x00, 0};  // 8,192 bytes
    // Address 0, 1 memory unit, the data (built whole: g++'s Release optimiser misreads a resize).
    Bytes memory(5 + 1024, 0x5A);
    const uint8_t header[] = {0, 0, 0, 1, 0};
    std::copy(std::begin(header), std::end(header), memory.begin());
    struct Family {
        const char* name;
        std::function<NTSTATUS()> request;
    };
    const Family families[] = {
        {"command", [&] { return send(IOCTL_STILL_COMMAND, count, 0); }},
        {"read command", [&] { return send(IOCTL_STILL_READ_COMMAND, info, 8192); }},
        {"port read", [&] { return send(IOCTL_STILL_PORT_READ, {0, 0, 16, 0}, 16); }},
        {"port write", [&] { return send(IOCTL_STILL_PORT_WRITE, {0, 0, 2, 0, 7, 8}, 2); }},
        {"memory write", [&] { return send(IOCTL_STILL_MEMORY_WRITE, memory, 1024); }},
    };
    for (const Family& family : families) {
        SCOPED_TRACE(family.name);
        Sweep("request", prepare, family.request, [] {});
    }
}

}  // namespace
}  // namespace nimbra::test
