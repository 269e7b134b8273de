// The URB functions of the bus against the test device: descriptors, selections, bulk and
// isochronous transfers, abort and reset, the fault knobs, cancellation and unplug.
#include <algorithm>
#include <array>

#include "tests/usbbus/usb_test_support.h"

namespace nimbra::host::test {
namespace {

// Reads the device and configuration descriptors with buffers shorter than, equal to and longer
// than what the device has. The returned length must be the smaller of the two, and each request
// must complete once at DISPATCH_LEVEL.
TEST_F(UsbBusTest, DescriptorRequestsReturnAtMostTheRequestedLength)
{
    StartBus();
    struct Case {
        UCHAR type;
        ULONG requested;
        size_t expected;
    };
    // The device builds a 141-byte configuration descriptor, so the 1000-byte case expects 141.
    const size_t total = device_.ConfigurationDescriptor().size();
    const Case cases[] = {
        {USB_DEVICE_DESCRIPTOR_TYPE, 18, 18},
        {USB_DEVICE_DESCRIPTOR_TYPE, 64, 18},  // the device has only 18 bytes
        {USB_CONFIGURATION_DESCRIPTOR_TYPE, 9, 9},
        {USB_CONFIGURATION_DESCRIPTOR_TYPE, 1000, total},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << int(c.type) << " length " << c.requested);
        // The buffer is prefilled with 0xEE, so a byte the bus failed to copy shows as a mismatch
        // against the source descriptor.
        std::vector<uint8_t> buffer(c.requested, 0xEE);
        URB urb;
        BuildDescriptorRequest(&urb, c.type, buffer.data(), c.requested);
        Submission submission;
        // Send must return STATUS_PENDING even though the device answers control requests at once.
        // The result arrives through the completion that Wait blocks on.
        EXPECT_EQ(submission.Send(Pdo(), &urb), STATUS_PENDING);
        ASSERT_TRUE(submission.Wait());
        EXPECT_EQ(submission.status, STATUS_SUCCESS);
        EXPECT_EQ(submission.irql, DISPATCH_LEVEL);
        EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_SUCCESS);
        ASSERT_EQ(urb.UrbControlDescriptorRequest.TransferBufferLength, c.expected);
        const std::vector<uint8_t>& source =
            c.type == USB_DEVICE_DESCRIPTOR_TYPE ? device_.DeviceDescriptor() : device_.ConfigurationDescriptor();
        EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + c.expected, source.begin()));
        EXPECT_EQ(submission.calls, 1);
    }
    // On the wire: standard GET_DESCRIPTOR with wValue = type << 8 and wLength = the request.
    std::vector<UsbSetupPacket> setups = device_.Setups();
    // Exactly four setups are expected, one per case. setups[3] is the 1000-byte configuration
    // request, whose wValue is type 2 shifted into the high byte.
    ASSERT_EQ(setups.size(), 4u);
    EXPECT_EQ(setups[3].bmRequestType, 0x80);
    EXPECT_EQ(setups[3].bRequest, USB_REQUEST_GET_DESCRIPTOR);
    EXPECT_EQ(setups[3].wValue, 0x0200);
    EXPECT_EQ(setups[3].wLength, 1000);

    // A descriptor the device does not have: its STALL fails the request.
    std::vector<uint8_t> buffer(8);
    URB urb;
    // The device's GET_DESCRIPTOR handler has no source for the string type and STALLs. The bus is
    // expected to report that as STATUS_UNSUCCESSFUL and STALL_PID with zero bytes.
    BuildDescriptorRequest(&urb, USB_STRING_DESCRIPTOR_TYPE, buffer.data(), 8);
    EXPECT_EQ(SubmitSync(Pdo(), &urb), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_STALL_PID);
    EXPECT_EQ(urb.UrbControlDescriptorRequest.TransferBufferLength, 0u);
}

// After SELECT_CONFIGURATION the interface record must list alternate setting 0's pipes in
// descriptor order: isochronous 0x83 with packet size 0, then bulk 0x81 and bulk 0x02 at 64 bytes
// each.
TEST_F(UsbBusTest, SelectConfigurationDescribesEveryPipe)
{
    StartBus();
    Configure();
    EXPECT_NE(configurationHandle_, nullptr);
    EXPECT_EQ(device_.Configuration(), 1);
    const USBD_INTERFACE_INFORMATION& info = Interface();
    // The record's length is the size for three pipes, matching the three endpoints that setting 0
    // declares.
    EXPECT_EQ(info.Length, GET_USBD_INTERFACE_SIZE(3));
    EXPECT_EQ(info.NumberOfPipes, 3u);
    EXPECT_EQ(info.Class, 0xFF);
    EXPECT_NE(info.InterfaceHandle, nullptr);
    struct Expected {
        UCHAR address;
        USBD_PIPE_TYPE type;
        USHORT packetSize;
    };
    const Expected expected[] = {{0x83, UsbdPipeTypeIsochronous, 0}, {0x81, UsbdPipeTypeBulk, 64}, {0x02, UsbdPipeTypeBulk, 64}};
    for (ULONG i = 0; i < 3; ++i) {
        const USBD_PIPE_INFORMATION& pipe = PipeAt(info, i);
        EXPECT_EQ(pipe.EndpointAddress, expected[i].address);
        EXPECT_EQ(pipe.PipeType, expected[i].type);
        EXPECT_EQ(pipe.MaximumPacketSize, expected[i].packetSize);
        EXPECT_NE(pipe.PipeHandle, nullptr);
        EXPECT_EQ(pipe.MaximumTransferSize, USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE);  // left as requested
    }
    // Handles must differ per pipe, since the later tests pick pipes by index through Pipe.
    EXPECT_NE(Pipe(0), Pipe(1));
}

// Switching to setting 1 replaces the pipe handles. Each refused switch, whether the device STALLs
// it or the bus rejects it, must leave setting 1 and its handles in force.
TEST_F(UsbBusTest, SelectInterfaceReplacesPipesOrKeepsThemWhenRefused)
{
    StartBus();
    Configure();
    USBD_PIPE_HANDLE setting0Bulk = Pipe(2);

    ASSERT_EQ(SelectAlternate(1, 3), STATUS_SUCCESS);
    EXPECT_EQ(device_.Alternate(), 1);
    EXPECT_EQ(Interface().AlternateSetting, 1);
    // Setting 1's isochronous endpoint declares 256-byte packets, where setting 0 declared 0.
    EXPECT_EQ(PipeAt(Interface(), 0).MaximumPacketSize, 256);
    EXPECT_NE(Pipe(2), setting0Bulk);
    USBD_PIPE_HANDLE setting1Bulk = Pipe(2);

    // A handle of the previous selection is no longer valid.
    uint8_t data[4] = {1, 2, 3, 4};
    URB urb;
    BuildBulk(&urb, setting0Bulk, USBD_TRANSFER_DIRECTION_OUT, data, sizeof data);
    // The device accepts any OUT on 0x02, so this failure can only come from the bus rejecting the
    // handle of setting 0.
    EXPECT_EQ(SubmitSync(Pdo(), &urb), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_INVALID_PIPE_HANDLE);

    struct Refusal {
        UCHAR alternate;
        ULONG urbPipes;
        NTSTATUS status;
        USBD_STATUS usbdStatus;
    };
    // Setting 9 is absent from the descriptor. Its expected statuses are parameter errors, unlike
    // the STALL_PID of setting 2, which the device itself refuses.
    const Refusal refusals[] = {
        {2, 3, STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID},              // the device STALLs it
        {3, 3, STATUS_INVALID_PARAMETER, USBD_STATUS_BUFFER_TOO_SMALL},  // four pipes, room for three
        {9, 3, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER},  // no such setting
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(testing::Message() << "alternate " << int(r.alternate));
        USBD_STATUS usbdStatus = 0;
        EXPECT_EQ(SelectAlternate(r.alternate, r.urbPipes, &usbdStatus), r.status);
        EXPECT_EQ(usbdStatus, r.usbdStatus);
        // The device would accept setting 3 if asked, so its alternate staying at 1 shows that no
        // SET_INTERFACE for it was acknowledged.
        EXPECT_EQ(device_.Alternate(), 1);
        // The pipes of setting 1 still work.
        BuildBulk(&urb, setting1Bulk, USBD_TRANSFER_DIRECTION_OUT, data, sizeof data);
        EXPECT_EQ(SubmitSync(Pdo(), &urb), STATUS_SUCCESS);
    }

    // With room for four pipes, setting 3 is accepted. Its fourth pipe is the interrupt endpoint,
    // with the interval of 10 from its descriptor.
    ASSERT_EQ(SelectAlternate(3, 4), STATUS_SUCCESS);
    EXPECT_EQ(Interface().NumberOfPipes, 4u);
    EXPECT_EQ(PipeAt(Interface(), 3).EndpointAddress, 0x84);
    EXPECT_EQ(PipeAt(Interface(), 3).PipeType, UsbdPipeTypeInterrupt);
    EXPECT_EQ(PipeAt(Interface(), 3).Interval, 10);
}

// A bulk IN read waits while the device NAKs for want of a reply, an OUT on the other pipe
// completes meanwhile, and queuing a reply finishes the read with its three bytes.
TEST_F(UsbBusTest, BulkOutReachesTheDeviceAndBulkInPendsUntilItHasData)
{
    StartBus();
    Configure();
    std::array<uint8_t, 64> in{};
    URB inUrb;
    BuildBulk(&inUrb, Pipe(1), USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, in.data(), in.size());
    Submission reader;
    ASSERT_EQ(reader.Send(Pdo(), &inUrb), STATUS_PENDING);

    // An OUT transfer completes while the IN transfer is NAKed frame after frame.
    uint8_t out[5] = {0x22, 1, 2, 3, 4};
    URB outUrb;
    BuildBulk(&outUrb, Pipe(2), USBD_TRANSFER_DIRECTION_OUT, out, sizeof out);
    EXPECT_EQ(SubmitSync(Pdo(), &outUrb), STATUS_SUCCESS);
    EXPECT_EQ(outUrb.UrbBulkOrInterruptTransfer.TransferBufferLength, 5u);
    ASSERT_EQ(device_.Received().size(), 1u);
    EXPECT_EQ(device_.Received()[0], std::vector<uint8_t>(out, out + 5));
    EXPECT_FALSE(reader.Completed());

    device_.QueueReply({9, 8, 7});
    ASSERT_TRUE(reader.Wait());
    EXPECT_EQ(reader.status, STATUS_SUCCESS);
    EXPECT_EQ(inUrb.UrbBulkOrInterruptTransfer.TransferBufferLength, 3u);
    EXPECT_EQ(in[0], 9);
    EXPECT_EQ(in[2], 7);

    // bytesOut must be exactly the five bytes sent, while bytesIn is only bounded below. By now
    // every submitted request must also have completed.
    UsbBus::Stats stats = bus_->GetStats();
    EXPECT_EQ(stats.bytesOut, 5u);
    EXPECT_GE(stats.bytesIn, 3u);
    EXPECT_EQ(stats.submitted, stats.completed);
}

// Runs unpaced so the cases need not wait for real frame time. Without USBD_SHORT_TRANSFER_OK a
// reply shorter than the 16-byte buffer fails, while an exact 16-byte reply succeeds. A
// zero-length reply is fine when short transfers are allowed.
TEST_F(UsbBusTest, ShortInReplyFailsUnlessShortTransfersAreAllowed)
{
    StartBus({.paced = false});
    Configure();
    struct Case {
        ULONG flags;
        size_t reply;
        NTSTATUS status;
        USBD_STATUS usbdStatus;
    };
    const Case cases[] = {
        {USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, 10, STATUS_SUCCESS, USBD_STATUS_SUCCESS},
        {USBD_TRANSFER_DIRECTION_IN, 10, STATUS_UNSUCCESSFUL, USBD_STATUS_ERROR_SHORT_TRANSFER},
        {USBD_TRANSFER_DIRECTION_IN, 16, STATUS_SUCCESS, USBD_STATUS_SUCCESS},
        {USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, 0, STATUS_SUCCESS, USBD_STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "flags " << c.flags << " reply " << c.reply);
        // The reply is queued before submitting, so the first IN is answered instead of NAKed.
        device_.QueueReply(std::vector<uint8_t>(c.reply, 0x5A));
        std::array<uint8_t, 16> buffer{};
        URB urb;
        BuildBulk(&urb, Pipe(1), c.flags, buffer.data(), buffer.size());
        EXPECT_EQ(SubmitSync(Pdo(), &urb), c.status);
        EXPECT_EQ(urb.UrbHeader.Status, c.usbdStatus);
        // The bytes that came are reported (and are in the buffer) either way.
        EXPECT_EQ(urb.UrbBulkOrInterruptTransfer.TransferBufferLength, c.reply);
        // The buffer starts zeroed, so the count of 0x5A bytes equals what the device delivered,
        // even in the failing case.
        EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0x5A), static_cast<long>(c.reply));
    }
}

// Two isochronous transfers take turns on the pipe for three rounds each. The test checks each
// packet's data against its frame number, checks that the transfers tile consecutive frames
// without gaps, and checks that paced frames do not run ahead of host time.
TEST_F(UsbBusTest, IsochronousPacketsOnePerFrameAndTransfersInSubmissionOrder)
{
    StartBus();
    Configure();
    ASSERT_EQ(SelectAlternate(1, 3), STATUS_SUCCESS);
    constexpr ULONG kPackets = 8;
    constexpr ULONG kSlot = 256;
    // Each 256-byte slot receives 200 bytes, so byte 200 of every slot must stay zero, showing the
    // bus wrote nothing past the packet's length.
    device_.SetIsoLength(200);

    // Two transfers circulate three rounds each, resubmitted from their completion routines.
    struct Circulating {
        UrbBuffer urb{GET_ISO_URB_SIZE(kPackets)};
        std::vector<uint8_t> buffer = std::vector<uint8_t>(kPackets * kSlot);
        Submission submission;
        std::vector<ULONG> startFrames;
        std::vector<int> orders;
        std::vector<ULONG> errorCounts;
        bool dataMatchesFrames = true;
    };
    std::array<Circulating, 2> transfers;
    USBD_PIPE_HANDLE pipe = Pipe(0);
    for (Circulating& t : transfers) {
        // Runs on each completion. It records the start frame, order and error count and checks
        // every packet, then resubmits the same URB until three rounds are done or a round fails.
        t.submission.onComplete = [&t, pipe](Submission& s) {
            auto& iso = t.urb->UrbIsochronousTransfer;
            t.startFrames.push_back(iso.StartFrame);
            t.orders.push_back(s.order);
            t.errorCounts.push_back(iso.ErrorCount);
            for (ULONG i = 0; i < kPackets; ++i) {
                const USBD_ISO_PACKET_DESCRIPTOR& packet = *(iso.IsoPacket + i);
                // The device writes the bus frame's low byte, so packet i of a transfer starting
                // at frame F must hold (F + i) mod 256. A match means StartFrame is the bus frame
                // the packets ran in.
                auto frameByte = static_cast<uint8_t>(iso.StartFrame + i);
                if (packet.Length != 200 || packet.Status != USBD_STATUS_SUCCESS ||
                    t.buffer[packet.Offset] != frameByte || t.buffer[packet.Offset + 199] != frameByte ||
                    t.buffer[packet.Offset + 200] != 0) {
                    t.dataMatchesFrames = false;
                }
            }
            if (t.startFrames.size() == 3 || s.status != STATUS_SUCCESS) return false;
            // Zeroing before each resubmission keeps the past-the-length check meaningful in every
            // round.
            std::fill(t.buffer.begin(), t.buffer.end(), 0);
            BuildIso(t.urb.get(), pipe, t.buffer.data(), kPackets, kSlot);
            s.Send(s.target, t.urb.get());
            return true;
        };
        BuildIso(t.urb.get(), pipe, t.buffer.data(), kPackets, kSlot);
    }
    // Both are queued before the pipe runs (held by the knob), as the driver starts its pair.
    bus_->SetEndpointUnresponsive(0x83, true);
    ASSERT_EQ(transfers[0].submission.Send(Pdo(), transfers[0].urb.get()), STATUS_PENDING);
    ASSERT_EQ(transfers[1].submission.Send(Pdo(), transfers[1].urb.get()), STATUS_PENDING);
    bus_->SetEndpointUnresponsive(0x83, false);
    ASSERT_TRUE(transfers[0].submission.Wait());
    ASSERT_TRUE(transfers[1].submission.Wait());
    LONGLONG finished = HostTimeNow();

    for (Circulating& t : transfers) {
        EXPECT_EQ(t.submission.status, STATUS_SUCCESS);
        EXPECT_TRUE(t.dataMatchesFrames);
        EXPECT_EQ(t.errorCounts, std::vector<ULONG>(3, 0));
    }
    // Completions alternate A, B, A, B, ... and each transfer starts where the other ended.
    for (int round = 0; round < 3; ++round) {
        // B completes after A of the same round and starts 8 frames later, and the next A starts 8
        // frames after the previous B. Together the six transfers cover 48 consecutive frames.
        EXPECT_LT(transfers[0].orders[round], transfers[1].orders[round]);
        EXPECT_EQ(transfers[1].startFrames[round], transfers[0].startFrames[round] + kPackets);
        if (round > 0) {
            EXPECT_LT(transfers[1].orders[round - 1], transfers[0].orders[round]);
            EXPECT_EQ(transfers[0].startFrames[round], transfers[1].startFrames[round - 1] + kPackets);
        }
    }
    // One packet per frame, frames consecutive.
    std::vector<uint64_t> frames = device_.IsoFrames();
    // Six transfers of 8 packets each mean 48 device calls, each one frame after the previous.
    ASSERT_EQ(frames.size(), 6 * kPackets);
    for (size_t i = 1; i < frames.size(); ++i) EXPECT_EQ(frames[i], frames[i - 1] + 1);
    EXPECT_EQ(bus_->GetStats().isoPackets, 6 * kPackets);
    // Paced: frame n runs no earlier than n ms of host time.
    EXPECT_GE(finished, static_cast<LONGLONG>(frames.back()) * 10000);
}

// Runs a 30-packet isochronous transfer under each setting of the error and loss knobs. It checks
// every packet's status and length, the error count and the total length.
TEST_F(UsbBusTest, IsochronousErrorAndLossKnobsMarkPackets)
{
    StartBus({.paced = false});
    Configure();
    ASSERT_EQ(SelectAlternate(1, 3), STATUS_SUCCESS);
    constexpr ULONG kPackets = 30;
    constexpr ULONG kSlot = 256;
    struct Case {
        uint32_t errorEvery;
        uint32_t lossEvery;
        NTSTATUS status;
        USBD_STATUS usbdStatus;
        ULONG errors;
    };
    // Erring every 3rd packet gives 10 errors of 30, and losing every 5th gives 6, so lost packets
    // count in ErrorCount too. With both knobs, 8 errors plus 6 losses make 14. Losing all 30
    // fails the transfer itself.
    const Case cases[] = {
        {0, 0, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 0},
        {3, 0, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 10},
        {0, 5, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 6},
        {3, 5, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 14},  // 15 and 30 are lost, not in error
        {0, 1, STATUS_UNSUCCESSFUL, USBD_STATUS_ISOCH_REQUEST_FAILED, kPackets},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "error every " << c.errorEvery << ", loss every " << c.lossEvery);
        // Each case serves exactly 30 packets, so every case starts on a multiple of 30, and
        // packet i is knob count i + 1, as the checks below compute it.
        uint64_t served = bus_->GetStats().isoPackets;  // the knobs count packets since the bus started
        ASSERT_EQ(served % 30, 0u);
        bus_->SetIsoErrorEvery(c.errorEvery);
        bus_->SetIsoLossEvery(c.lossEvery);
        UrbBuffer urb(GET_ISO_URB_SIZE(kPackets));
        std::vector<uint8_t> buffer(kPackets * kSlot);
        BuildIso(urb.get(), Pipe(0), buffer.data(), kPackets, kSlot);
        EXPECT_EQ(SubmitSync(Pdo(), urb.get()), c.status);
        auto& iso = urb->UrbIsochronousTransfer;
        EXPECT_EQ(urb->UrbHeader.Status, c.usbdStatus);
        EXPECT_EQ(iso.ErrorCount, c.errors);
        ULONG total = 0;
        for (ULONG i = 0; i < kPackets; ++i) {
            const USBD_ISO_PACKET_DESCRIPTOR& packet = *(iso.IsoPacket + i);
            ULONG n = i + 1;
            bool lost = c.lossEvery != 0 && n % c.lossEvery == 0;
            bool error = !lost && c.errorEvery != 0 && n % c.errorEvery == 0;
            EXPECT_EQ(packet.Status,
                      lost ? USBD_STATUS_ISO_NOT_ACCESSED_BY_HW : error ? USBD_STATUS_CRC : USBD_STATUS_SUCCESS)
                << "packet " << i;
            // A lost packet has length 0 while an errored one keeps its full 256 bytes. With the
            // knobs at 3 and 5, 24 packets remain, for a total of 24 × 256 = 6,144.
            EXPECT_EQ(packet.Length, lost ? 0u : kSlot) << "packet " << i;
            total += packet.Length;
        }
        EXPECT_EQ(iso.TransferBufferLength, total);
    }
}

// Aborts two queued bulk reads. Both must complete cancelled, once each, before the abort request
// itself completes, and the pipe must stay usable.
TEST_F(UsbBusTest, AbortCompletesQueuedTransfersBeforeItself)
{
    StartBus();
    Configure();
    std::array<std::array<uint8_t, 64>, 2> buffers{};
    std::array<URB, 2> urbs;
    std::array<Submission, 2> readers;
    for (int i = 0; i < 2; ++i) {
        BuildBulk(&urbs[i], Pipe(1), USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, buffers[i].data(), 64);
        ASSERT_EQ(readers[i].Send(Pdo(), &urbs[i]), STATUS_PENDING);
    }
    URB abort;
    BuildPipeRequest(&abort, URB_FUNCTION_ABORT_PIPE, Pipe(1));
    Submission aborter;
    aborter.Send(Pdo(), &abort);
    ASSERT_TRUE(aborter.Wait());
    EXPECT_EQ(aborter.status, STATUS_SUCCESS);
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(readers[i].Completed());
        EXPECT_EQ(readers[i].status, STATUS_CANCELLED);
        EXPECT_EQ(urbs[i].UrbHeader.Status, USBD_STATUS_CANCELED);
        // The lower order numbers show each reader completed before the aborter.
        EXPECT_LT(readers[i].order, aborter.order);
        EXPECT_EQ(readers[i].calls, 1);
    }
    EXPECT_EQ(bus_->GetStats().cancelled, 2u);

    // The pipe still works after the abort.
    device_.QueueReply({1, 2});
    // urbs[0] is resubmitted as it is, as a new read on the same pipe, and the two queued bytes
    // answer it.
    EXPECT_EQ(SubmitSync(Pdo(), &urbs[0]), STATUS_SUCCESS);
}

// Runs unpaced. After the knob's stall, the next OUT fails as halted without reaching the device.
// RESET_PIPE must then send CLEAR_FEATURE to endpoint 0x02, after which an OUT gets through.
TEST_F(UsbBusTest, StalledEndpointHaltsThePipeUntilReset)
{
    StartBus({.paced = false});
    Configure();
    uint8_t data[3] = {1, 2, 3};
    URB urb;
    // Rebuilds the URB each time so every attempt starts from the same request.
    auto send = [&] {
        BuildBulk(&urb, Pipe(2), USBD_TRANSFER_DIRECTION_OUT, data, sizeof data);
        return SubmitSync(Pdo(), &urb);
    };
    bus_->StallEndpoint(0x02, true);
    EXPECT_EQ(send(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_STALL_PID);
    // Halted on the host side until the pipe is reset.
    EXPECT_EQ(send(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_ENDPOINT_HALTED);
    // Neither the stalled attempt nor the halted one delivered a payload to the device.
    EXPECT_TRUE(device_.Received().empty());

    URB reset;
    BuildPipeRequest(&reset, URB_FUNCTION_RESET_PIPE, Pipe(2));
    EXPECT_EQ(SubmitSync(Pdo(), &reset), STATUS_SUCCESS);
    UsbSetupPacket clear = device_.Setups().back();
    EXPECT_EQ(clear.bmRequestType, 0x02);
    EXPECT_EQ(clear.bRequest, USB_REQUEST_CLEAR_FEATURE);
    EXPECT_EQ(clear.wValue, 0);  // ENDPOINT_HALT
    EXPECT_EQ(clear.wIndex, 0x02);
    EXPECT_EQ(send(), STATUS_SUCCESS);
    // Only the attempt after the reset reached the device, hence one logged payload.
    EXPECT_EQ(device_.Received().size(), 1u);

    // An isochronous pipe's reset does not go on the wire.
    size_t setups = device_.Setups().size();
    BuildPipeRequest(&reset, URB_FUNCTION_RESET_PIPE, Pipe(0));
    EXPECT_EQ(SubmitSync(Pdo(), &reset), STATUS_SUCCESS);
    EXPECT_EQ(device_.Setups().size(), setups);
}

// With 0x81 unresponsive, the queued reply is never fetched. A read pends until IoCancelIrp or a
// timed wait ends it, and the reply survives to be delivered once the endpoint answers again.
TEST_F(UsbBusTest, UnresponsiveEndpointPendsUntilTheWaitRunsOutAndIoCancelIrp)
{
    StartBus();
    Configure();
    bus_->SetEndpointUnresponsive(0x81, true);
    device_.QueueReply({1, 2, 3});  // would be answered, if the endpoint answered

    std::array<uint8_t, 16> buffer{};
    URB urb;
    BuildBulk(&urb, Pipe(1), USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, buffer.data(), buffer.size());
    Submission reader;
    ASSERT_EQ(reader.Send(Pdo(), &urb), STATUS_PENDING);
    // Frames pass (a transfer on another pipe completes), the reader stays pending.
    uint8_t out[1] = {0};
    URB outUrb;
    BuildBulk(&outUrb, Pipe(2), USBD_TRANSFER_DIRECTION_OUT, out, 1);
    EXPECT_EQ(SubmitSync(Pdo(), &outUrb), STATUS_SUCCESS);
    EXPECT_FALSE(reader.Completed());
    // The stuck read is the only request still pending after the OUT finished.
    EXPECT_EQ(bus_->PendingCount(), 1u);

    EXPECT_TRUE(IoCancelIrp(reader.irp));
    ASSERT_TRUE(reader.Wait());
    EXPECT_EQ(reader.status, STATUS_CANCELLED);
    EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_CANCELED);
    // A cancelled read reports zero bytes and completes exactly once.
    EXPECT_EQ(urb.UrbBulkOrInterruptTransfer.TransferBufferLength, 0u);
    EXPECT_EQ(reader.calls, 1);
    EXPECT_EQ(bus_->PendingCount(), 0u);

    // The driver's synchronous form: a 1.5 s wait, then IoCancelIrp, then the completion.
    BuildBulk(&urb, Pipe(1), USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, buffer.data(), buffer.size());
    // With a 1,500 ms limit, SubmitSync returns STATUS_TIMEOUT, while the URB carries the
    // cancelled status from the completion that follows.
    EXPECT_EQ(SubmitSync(Pdo(), &urb, 1500), STATUS_TIMEOUT);
    EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_CANCELED);

    // Answering again, the queued reply comes through.
    bus_->SetEndpointUnresponsive(0x81, false);
    BuildBulk(&urb, Pipe(1), USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, buffer.data(), buffer.size());
    // Neither cancellation consumed the queued reply, so its three bytes arrive now.
    EXPECT_EQ(SubmitSync(Pdo(), &urb), STATUS_SUCCESS);
    EXPECT_EQ(urb.UrbBulkOrInterruptTransfer.TransferBufferLength, 3u);
}

// Two isochronous transfers queue behind the unresponsive knob. Cancelling the first must complete
// only it, and the second then runs with no packet errors.
TEST_F(UsbBusTest, IoCancelIrpOnAnIsochronousTransferLeavesTheOtherRunning)
{
    StartBus();
    Configure();
    ASSERT_EQ(SelectAlternate(1, 3), STATUS_SUCCESS);
    constexpr ULONG kPackets = 16;
    UrbBuffer first(GET_ISO_URB_SIZE(kPackets));
    UrbBuffer second(GET_ISO_URB_SIZE(kPackets));
    std::vector<uint8_t> a(kPackets * 256), b(kPackets * 256);
    BuildIso(first.get(), Pipe(0), a.data(), kPackets, 256);
    BuildIso(second.get(), Pipe(0), b.data(), kPackets, 256);
    Submission one, two;
    // The knob holds the pipe so that the first transfer is still queued when it is cancelled.
    bus_->SetEndpointUnresponsive(0x83, true);
    ASSERT_EQ(one.Send(Pdo(), first.get()), STATUS_PENDING);
    ASSERT_EQ(two.Send(Pdo(), second.get()), STATUS_PENDING);
    IoCancelIrp(one.irp);
    ASSERT_TRUE(one.Wait());
    bus_->SetEndpointUnresponsive(0x83, false);
    ASSERT_TRUE(two.Wait());
    EXPECT_EQ(one.status, STATUS_CANCELLED);
    EXPECT_EQ(two.status, STATUS_SUCCESS);
    EXPECT_EQ(second->UrbIsochronousTransfer.ErrorCount, 0u);
    // Between them, the two submissions completed exactly twice, once each.
    EXPECT_EQ(one.calls + two.calls, 2);
}

// Unplug fails a pending read with DEVICE_NOT_CONNECTED and DEVICE_GONE, and the device sees one
// bus reset. Any later submission then fails synchronously.
TEST_F(UsbBusTest, UnplugFailsPendingAndLaterTransfers)
{
    StartBus();
    Configure();
    std::array<uint8_t, 64> buffer{};
    URB urb;
    BuildBulk(&urb, Pipe(1), USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, buffer.data(), buffer.size());
    Submission reader;
    ASSERT_EQ(reader.Send(Pdo(), &urb), STATUS_PENDING);
    bus_->Unplug();
    ASSERT_TRUE(reader.Wait());
    EXPECT_EQ(reader.status, STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
    EXPECT_EQ(device_.Resets(), 1u);

    // A new submission fails at once, in the caller's context.
    Submission late;
    // Completed is already true when Send returns, so no wait is needed.
    EXPECT_EQ(late.Send(Pdo(), &urb), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_TRUE(late.Completed());
    EXPECT_EQ(late.calls, 1);
}

// Each malformed URB must be rejected synchronously with the listed statuses and a single
// completion.
TEST_F(UsbBusTest, MalformedRequestsCompleteAtOnce)
{
    StartBus();
    Configure();
    uint8_t data[8] = {};
    struct Case {
        const char* what;
        std::function<void(PURB)> build;
        NTSTATUS status;
        USBD_STATUS usbdStatus;
    };
    const Case cases[] = {
        {"unknown function",
         [](PURB urb) {
             urb->UrbHeader.Length = sizeof(struct _URB_HEADER);
             urb->UrbHeader.Function = 0x0F0F;
         },
         STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_URB_FUNCTION},
        {"URB shorter than its function",
         [&](PURB urb) {
             BuildBulk(urb, Pipe(2), USBD_TRANSFER_DIRECTION_OUT, data, sizeof data);
             // The header claims 64 bytes, fewer than the bulk transfer structure it carries.
             urb->UrbHeader.Length = 64;
         },
         STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER},
        {"bulk IN on an OUT pipe",
         [&](PURB urb) { BuildBulk(urb, Pipe(2), USBD_TRANSFER_DIRECTION_IN, data, sizeof data); },
         STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER},
        {"bulk on the isochronous pipe",
         [&](PURB urb) { BuildBulk(urb, Pipe(0), USBD_TRANSFER_DIRECTION_IN, data, sizeof data); },
         STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER},
        {"no buffer", [&](PURB urb) { BuildBulk(urb, Pipe(2), USBD_TRANSFER_DIRECTION_OUT, nullptr, 8); },
         STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER},
        {"unknown pipe handle",
         [&](PURB urb) { BuildPipeRequest(urb, URB_FUNCTION_ABORT_PIPE, reinterpret_cast<USBD_PIPE_HANDLE>(0x1234)); },
         STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PIPE_HANDLE},
        {"isochronous packet past the buffer",
         [&](PURB urb) {
             // Two 4-byte packets cover the 8-byte data array, so an offset of 9 starts past its
             // end.
             BuildIso(urb, Pipe(0), data, 2, 4);
             (urb->UrbIsochronousTransfer.IsoPacket + 1)->Offset = 9;
         },
         STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a fresh buffer sized for a two-packet isochronous URB.
        UrbBuffer urb(GET_ISO_URB_SIZE(2));
        c.build(urb.get());
        Submission submission;
        EXPECT_EQ(submission.Send(Pdo(), urb.get()), c.status);
        EXPECT_TRUE(submission.Completed());
        EXPECT_EQ(submission.calls, 1);
        EXPECT_EQ(urb->UrbHeader.Status, c.usbdStatus);
    }
}

// A paced full-speed frame moves at most 19 bulk packets of 64 bytes, fewer while an
// isochronous packet takes its share: an 8,192-byte reply (128 packets) ends 6 frames after the
// device gave it on an idle bus, 7 beside 256-byte isochronous packets, 10 beside 512-byte ones.
// Unpaced, it ends in the frame it was given.
TEST_F(UsbBusTest, BulkDataCrossesAPacedBusAtFullSpeed)
{
    struct Case {
        bool paced;
        UCHAR alternate;  // 0: no isochronous transfer beside it
        ULONG pipes;
        // framesAfterReply counts frames from the device's reply to the read's completion.
        uint64_t framesAfterReply;
    };
    // The cases are an idle paced bus, a paced bus beside 256-byte and beside 512-byte isochronous
    // packets, and an unpaced bus. Each case starts its own bus.
    for (const Case c : {Case{true, 0, 3, 6}, Case{true, 1, 3, 7}, Case{true, 3, 4, 10}, Case{false, 1, 3, 0}}) {
        SCOPED_TRACE(testing::Message() << "alternate " << int{c.alternate} << (c.paced ? " paced" : " unpaced"));
        StartBus({.paced = c.paced});
        Configure();
        if (c.alternate != 0) {
            ASSERT_EQ(SelectAlternate(c.alternate, c.pipes), STATUS_SUCCESS);
        }

        // An isochronous transfer that circulates, resubmitted from its completion as the driver's
        // are, until the bulk transfer is done: every frame of it has an isochronous packet.
        constexpr ULONG kPackets = 8;
        UrbBuffer iso(GET_ISO_URB_SIZE(kPackets));
        std::vector<uint8_t> isoBuffer(kPackets * 512);
        Submission isoSubmission;
        std::atomic<bool> bulkDone{false};
        const USBD_PIPE_HANDLE isoPipe = Pipe(0);
        isoSubmission.onComplete = [&](Submission& s) {
            // Stops resubmitting once the bulk read sets bulkDone or a round fails, so the Wait
            // below returns after at most one more round.
            if (bulkDone.load() || s.status != STATUS_SUCCESS) return false;
            BuildIso(iso.get(), isoPipe, isoBuffer.data(), kPackets, 512);
            s.Send(s.target, iso.get());
            return true;
        };
        if (c.alternate != 0) {
            BuildIso(iso.get(), isoPipe, isoBuffer.data(), kPackets, 512);
            ASSERT_EQ(isoSubmission.Send(Pdo(), iso.get()), STATUS_PENDING);
        }
        // The device NAKs the bulk transfer until its reply is queued.
        std::vector<uint8_t> in(8192);
        URB inUrb;
        // There is no short-transfer flag, so the read succeeds only if all 8,192 bytes arrive.
        BuildBulk(&inUrb, Pipe(1), USBD_TRANSFER_DIRECTION_IN, in.data(), static_cast<ULONG>(in.size()));
        Submission reader;
        uint64_t completedIn = 0;
        reader.onComplete = [&](Submission&) {
            completedIn = bus_->CurrentFrame();
            bulkDone.store(true);
            return false;
        };
        // The read is submitted first, so it is NAKed until the reply is queued. The device's
        // reply frame then marks the start of the data.
        ASSERT_EQ(reader.Send(Pdo(), &inUrb), STATUS_PENDING);
        device_.QueueReply(std::vector<uint8_t>(8192, 0x5A));
        ASSERT_TRUE(reader.Wait());
        EXPECT_EQ(reader.status, STATUS_SUCCESS);
        EXPECT_EQ(inUrb.UrbBulkOrInterruptTransfer.TransferBufferLength, 8192u);
        // The device outlives each bus, so ReplyFrames still holds earlier cases' entries, and
        // back() is this case's reply. A count of 6 means the reply's own frame plus six more
        // carried the 128 packets.
        EXPECT_EQ(completedIn - device_.ReplyFrames().back(), c.framesAfterReply);
        if (c.alternate != 0) {
            ASSERT_TRUE(isoSubmission.Wait());
        }
        // Releases this case's bus before the next StartBus.
        bus_.reset();
    }
}

// A 200-packet transfer on an unpaced bus must advance the frame count by at least 200. Switching
// to paced afterwards must keep counting from there.
TEST_F(UsbBusTest, UnpacedBusRunsFramesBackToBack)
{
    StartBus({.paced = false});
    Configure();
    ASSERT_EQ(SelectAlternate(1, 3), STATUS_SUCCESS);
    constexpr ULONG kPackets = 200;
    UrbBuffer urb(GET_ISO_URB_SIZE(kPackets));
    std::vector<uint8_t> buffer(kPackets * 256);
    BuildIso(urb.get(), Pipe(0), buffer.data(), kPackets, 256);
    uint64_t before = bus_->CurrentFrame();
    EXPECT_EQ(SubmitSync(Pdo(), urb.get()), STATUS_SUCCESS);
    EXPECT_GE(bus_->CurrentFrame(), before + kPackets);
    EXPECT_EQ(urb->UrbIsochronousTransfer.TransferBufferLength, kPackets * 256);

    // Switching to paced continues from the current frame number.
    uint64_t frame = bus_->CurrentFrame();
    bus_->SetPaced(true);
    BuildIso(urb.get(), Pipe(0), buffer.data(), 4, 256);
    EXPECT_EQ(SubmitSync(Pdo(), urb.get()), STATUS_SUCCESS);
    // The new transfer starts after the recorded frame, so pacing did not restart the numbering
    // from zero.
    EXPECT_GT(urb->UrbIsochronousTransfer.StartFrame, static_cast<ULONG>(frame));
}

}  // namespace
}  // namespace nimbra::host::test
