// Faults on the still pipes while a private request runs: a command, a data read and a memory
// write, each meeting a stalled or a silent endpoint, and the requests that read an answer
// meeting one cut short. Each request completes once with a status and no more output than its
// buffer holds, the channel serves the same request once the fault is gone, and nothing is left
// once the device is gone. A watchdog on the host clock fails a case that hangs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>

#include "host/camsim/camera_config.h"
#include "host/camsim/still_camera.h"
#include "interface/nimbra_interface.h"
#include "tests/reliability/watchdog.h"
#include "tests/support/stack_fixture.h"

namespace nimbra::test {
namespace {

using Bytes = std::vector<uint8_t>;

struct Request {
    const char* name;
    ULONG code;
    Bytes input;
    ULONG outputLength;
    uint8_t endpoint;  // the pipe its data goes through
    bool readsAnswer;  // an IN pipe, which can answer short
};

enum class Fault { Stall, NoAnswer, ShortAnswer };

const char* FaultName(Fault fault)
{
    switch (fault) {
    case Fault::Stall: return "stall";
    case Fault::NoAnswer: return "no answer";
    default: return "short";
    }
}

using StillFaultTest = StackTest;

TEST_F(StillFaultTest, EveryRequestCompletesOnceAndTheChannelServesAgain)
{
    // Address 0, 2 memory units, the data (built whole: g++'s Release optimiser misreads a resize).
    Bytes memory(5 + 2048, 0x5A);
    const uint8_t header[] = {0, 0, 0, 2, 0};
    std::copy(std::begin(header), std::end(header), memory.begin());
    const std::vector<Request> requests = {
        {"command", IOCTL_STILL_COMMAND, {0x00, camsim::kCmdPictureCount, 0, 0, 0, 0, 0, 0}, 0, camsim::kEpMessages, false},
        {"command reply", IOCTL_STILL_MATCH_COMMAND, {0x00, camsim::kCmdStillMode, 0, 0, 0, 0, 0, 0}, 0,
         camsim::kEpReply, true},
        {"data read", IOCTL_STILL_READ_COMMAND, {0x00, camsim::kCmdPictureInfo, 1, 0, 0, 0x00, 0x20, 0x00, 0}, 8192,
         camsim::kEpVideoBulk, true},
        {"memory write", IOCTL_STILL_MEMORY_WRITE, memory, 2048, camsim::kEpMemoryWrite, false},
    };
    for (const Request& request : requests) {
        for (Fault fault : {Fault::Stall, Fault::NoAnswer, Fault::ShortAnswer}) {
            if (fault == Fault::ShortAnswer && !request.readsAnswer) continue;
            const char* faultName = FaultName(fault);
            SCOPED_TRACE(std::string(request.name) + ", " + faultName);
            Watchdog watchdog(std::string("still ") + request.name + ", " + faultName);
            ASSERT_EQ(Start(), STATUS_SUCCESS);
            host::KsHandle filter;
            ASSERT_EQ(host::OpenFilter(Host(), &filter), STATUS_SUCCESS);
            ULONG returned = 0;
            auto send = [&] {
                Bytes out(request.outputLength);
                const NTSTATUS status = host::DeviceControl(filter, request.code, request.input.data(),
                                                            static_cast<ULONG>(request.input.size()),
                                                            out.empty() ? nullptr : out.data(), request.outputLength,
                                                            &returned);
                EXPECT_LE(returned, request.outputLength);
                return status;
            };
            switch (fault) {
            case Fault::Stall: Camera().StallEndpoint(request.endpoint); break;
            case Fault::NoAnswer: Camera().SilenceEndpoint(request.endpoint); break;
            // A zero-length packet for a register reply; a tenth of a data read's bytes.
            case Fault::ShortAnswer: Camera().ShortenReplies(request.endpoint, request.outputLength / 10); break;
            }
            const NTSTATUS failed = send();  // returns: the request completed
            const ULONG returnedInFault = returned;
            Camera().ClearFaults();
            Stack().Bus().StallEndpoint(request.endpoint, false);
            const NTSTATUS again = send();
            EXPECT_EQ(again, STATUS_SUCCESS);
            host::Close(filter);
            stack_->Stop();
            stack_.reset();
            EXPECT_EQ(host::GetPoolStats().liveBlocks, 0u);
            EXPECT_EQ(host::LiveIrpCount(), 0u);
            std::printf("still faults | %-13s | %-9s | during the fault 0x%08X (%u bytes), after it 0x%08X\n",
                        request.name, faultName, static_cast<unsigned>(failed), static_cast<unsigned>(returnedInFault),
                        static_cast<unsigned>(again));
        }
    }
}

}  // namespace
}  // namespace nimbra::test
