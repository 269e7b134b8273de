// libFuzzer target: the driver's frame assembly from isochronous packets (AssemblePacket) and
// from bulk transfers (AssembleBulkTransfer), directly and through the transfers' completion
// routines (IsoTransferDone, BulkTransferDone), with reads that come and go as the frames are
// handed over. Each input runs on a capture device set up afresh, as the USB tests set one up,
// except that the bulk frame slots stay from input to input, as they stay from run to run in the
// driver (made at the first bulk start, freed with the capture resources).
//
// Byte 0: bit 0 bulk (else isochronous); bits 1..2 the largest compressed frame the bridge
// reports (bulk frames are cut there); bits 3..4 pipe 0's maximum packet size. Then records:
// one operation byte and its operands. Operation (low 2 bits):
//   0, bit 2 clear: one packet or transfer straight into the assembly: two length bytes
//      (little-endian, bounded by the pipe's packet or transfer size) and the data;
//   0, bit 2 set: one completed transfer through its completion routine: an outcome byte (bits
//      0..1 the request's end: done, every packet failed, cancelled, stalled; bits 2..3 the
//      capture state; bit 4 an error count), then for bulk two bytes of reported length and the
//      data, for isochronous the packet count and per packet two bytes of offset, two of length
//      (both as reported, unchecked), a status byte and the packet's data;
//   1 queue a read (bit 2: a small one), 2 the worker takes the ready reads and gives their ring
//   slots back, 3 the assembly starts afresh (a new run).
// Pool left behind, or a read that is not back at the end, is a crash.
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <vector>

#include "camera/bridge_state.h"
#include "driver/adapter_record.h"
#include "driver/camera_session.h"
#include "host/kernel/host_kernel.h"
#include "stream/read_queue.h"
#include "usb/bulk_capture.h"
#include "usb/capture_device.h"
#include "usb/iso_capture.h"
#include "usb/usb_transfer.h"

namespace {

constexpr ULONG kIsoPacketBytes = 1024;
constexpr ULONG kBulkTransferBytes = 8192;
constexpr size_t kReadsOfEachSize = 8;
constexpr ULONG kLargeRead = 921600;
constexpr ULONG kSmallRead = 57600;
constexpr ULONG kCompressedFrameLimits[4] = {300, 4000, 60000, 300000};
constexpr USHORT kIsoPacketSizes[4] = {1023, 1024, 8, 4096};  // the driver uses at most 1024
constexpr ULONG kPipes = 7;
constexpr ULONG kCaptureStates[4] = {CAPTURE_RUNNING, CAPTURE_PAUSED, CAPTURE_STOPPED, CAPTURE_RUNNING};
constexpr USBD_STATUS kPacketStatuses[4] = {USBD_STATUS_SUCCESS, USBD_STATUS_CRC, USBD_STATUS_ISO_NOT_ACCESSED_BY_HW,
                                            USBD_STATUS_DATA_OVERRUN};

// How the request of a completed transfer ended: its IRP status and its request block status.
struct RequestEnd {
    NTSTATUS irp;
    USBD_STATUS urb;
};
constexpr RequestEnd kRequestEnds[4] = {{STATUS_SUCCESS, USBD_STATUS_SUCCESS},
                                        {STATUS_UNSUCCESSFUL, USBD_STATUS_ISOCH_REQUEST_FAILED},
                                        {STATUS_CANCELLED, USBD_STATUS_CANCELED},
                                        {STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID}};

VOID NoResubmit(PKDPC, PVOID, PVOID, PVOID) {}  // the fuzzer plays the bus: nothing circulates

// A video transfer of one kind: its request block and buffer (exactly their sizes).
struct FuzzTransfer {
    UsbTransfer transfer{};
    std::vector<uint8_t> urb;
    std::vector<uint8_t> buffer;

    FuzzTransfer(size_t urbBytes, size_t bufferBytes) : urb(urbBytes), buffer(bufferBytes)
    {
        transfer.urb = reinterpret_cast<PURB>(urb.data());
        transfer.buffer = buffer.data();
        KeInitializeDpc(&transfer.resubmitCall, NoResubmit, nullptr);
    }
};

// One read: its SRB, per-request extension, stream header and data buffer (exactly its extent,
// so that a write past it is caught).
struct FuzzRead {
    HW_STREAM_REQUEST_BLOCK srb;
    ReadRequestEntry entry;
    KSSTREAM_HEADER header;
    std::vector<uint8_t> data;

    explicit FuzzRead(ULONG frameExtent) : data(frameExtent) {}

    ReadRequestEntry* Fresh()
    {
        std::memset(static_cast<void*>(&srb), 0, sizeof(srb));
        std::memset(static_cast<void*>(&entry), 0, sizeof(entry));
        std::memset(static_cast<void*>(&header), 0, sizeof(header));
        srb.SRBExtension = &entry;
        srb.CommandData.DataBufferArray = &header;
        srb.NumberOfBuffers = 1;
        entry.request = &srb;
        header.FrameExtent = static_cast<ULONG>(data.size());
        header.Data = data.data();
        return &entry;
    }
};

// The buffers are made once for the process (making them per input costs more than the input);
// the records are set up afresh for each input.
struct Fixture {
    AdapterRecord adapter;
    CameraSession session;
    BridgeState bridge;
    CaptureDevice device;
    std::vector<uint8_t> assembly = std::vector<uint8_t>(ASSEMBLY_BUFFER_BYTES);
    std::vector<uint8_t> ring[FRAME_RING_SLOTS];
    std::vector<std::unique_ptr<FuzzRead>> largeReads;
    std::vector<std::unique_ptr<FuzzRead>> smallReads;
    // What the completion routines read: interface 0's pipes, the transfers, their IRP.
    std::vector<uint8_t> interfaceInfo = std::vector<uint8_t>(offsetof(USBD_INTERFACE_INFORMATION, Pipes) +
                                                              kPipes * sizeof(USBD_PIPE_INFORMATION));
    InterfaceTableEntry interfaceEntry{};
    FuzzTransfer iso{ISO_URB_BYTES, ISO_TRANSFER_BYTES};
    FuzzTransfer bulkTransfer{BULK_URB_BYTES, BULK_TRANSFER_BYTES};
    IRP irp{};

    Fixture()
    {
        std::memset(static_cast<void*>(&device), 0, sizeof(device));  // no bulk slots made yet
        auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(interfaceInfo.data());
        info->Length = static_cast<USHORT>(interfaceInfo.size());
        info->NumberOfPipes = kPipes;
        interfaceEntry.interfaceInfo = info;
        interfaceCount = 1;
        for (auto& slot : ring) slot.resize(FRAME_RING_SLOT_BYTES);
        for (size_t i = 0; i < kReadsOfEachSize; ++i) {
            largeReads.push_back(std::make_unique<FuzzRead>(kLargeRead));
            smallReads.push_back(std::make_unique<FuzzRead>(kSmallRead));
        }
    }

    void Fresh()
    {
        std::memset(static_cast<void*>(&adapter), 0, sizeof(adapter));
        InitializeReadQueues(&adapter);
        KeInitializeSemaphore(&adapter.workerSignal, 0, 0x7FFFFFFF);
        std::memset(static_cast<void*>(&session), 0, sizeof(session));
        session.adapter = &adapter;
        std::memset(static_cast<void*>(&bridge), 0, sizeof(bridge));
        session.bridgeState = &bridge;
        PUCHAR slots[BULK_FRAME_SLOTS];
        for (int i = 0; i < BULK_FRAME_SLOTS; ++i) slots[i] = device.bulk.frameSlots[i].buffer;
        std::memset(static_cast<void*>(&device), 0, sizeof(device));
        for (int i = 0; i < BULK_FRAME_SLOTS; ++i) device.bulk.frameSlots[i].buffer = slots[i];
        device.cameraSession = &session;
        device.assembly.assemblyBuffer = assembly.data();
        device.assembly.assemblyWritePos = assembly.data();
        device.assembly.assemblyCapacity = ASSEMBLY_BUFFER_BYTES;
        for (int i = 0; i < FRAME_RING_SLOTS; ++i) device.frameRing.slots[i] = ring[i].data();
        device.frameRing.slotSize = FRAME_RING_SLOT_BYTES;
        device.interfaceTable = &interfaceEntry;
        KeInitializeEvent(&device.allStoppedEvent, SynchronizationEvent, FALSE);
        iso.transfer.owner = &device;
        bulkTransfer.transfer.owner = &device;
        std::memset(iso.buffer.data(), 0, iso.buffer.size());  // no bytes of an earlier input
        std::memset(bulkTransfer.buffer.data(), 0, bulkTransfer.buffer.size());
    }

    void SetPacketSize(USHORT bytes)
    {
        reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(interfaceInfo.data())->Pipes[PIPE_VIDEO_ISOCHRONOUS]
            .MaximumPacketSize = bytes;
    }

    // The frame worker: every read with a frame is taken and its ring slot given back.
    void TakeReadyReads(size_t* returned)
    {
        for (ReadRequestEntry* entry; (entry = TakeReadyRead(&adapter)) != nullptr;) {
            ReleaseReadFrame(&device.frameRing, entry);
            ++*returned;
        }
    }

    size_t MadeSlots() const
    {
        size_t made = 0;
        for (const BulkFrameSlot& slot : device.bulk.frameSlots) made += slot.buffer != nullptr;
        return made;
    }
};

ULONG Read16(const uint8_t* p)
{
    return static_cast<ULONG>(p[0]) | (static_cast<ULONG>(p[1]) << 8);
}

// Copies up to `wanted` bytes of the input at *at into `to` (room bytes), moving *at on.
void TakeData(const uint8_t* data, size_t size, size_t* at, ULONG wanted, uint8_t* to, size_t room)
{
    const size_t n = std::min<size_t>({wanted, size - *at, room});
    std::memcpy(to, data + *at, n);
    *at += n;
}

// One completed transfer through its completion routine, as the bus driver hands it back.
void CompleteTransfer(Fixture* f, bool bulk, const uint8_t* data, size_t size, size_t* at)
{
    if (size - *at < 3) {
        *at = size;
        return;
    }
    const uint8_t outcome = data[(*at)++];
    const RequestEnd end = kRequestEnds[outcome & 3];
    f->device.captureState.store(kCaptureStates[(outcome >> 2) & 3]);
    f->device.inFlightCount.store(1);
    f->irp.IoStatus.Status = end.irp;
    nimbra::host::ScopedIrql dispatch(DISPATCH_LEVEL);
    if (bulk) {
        auto& urb = f->bulkTransfer.transfer.urb->UrbBulkOrInterruptTransfer;
        RefreshBulkUrb(&f->device, &f->bulkTransfer.transfer);
        urb.Hdr.Status = end.urb;
        urb.TransferBufferLength = Read16(data + *at);
        *at += 2;
        TakeData(data, size, at, urb.TransferBufferLength, f->bulkTransfer.buffer.data(), BULK_TRANSFER_BYTES);
        BulkTransferDone(nullptr, &f->irp, &f->bulkTransfer.transfer);
        return;
    }
    auto& urb = f->iso.transfer.urb->UrbIsochronousTransfer;
    RefreshIsoUrb(&f->device, &f->iso.transfer);
    urb.Hdr.Status = end.urb;
    urb.ErrorCount = (outcome & 0x10) ? 1 : 0;
    urb.NumberOfPackets = data[(*at)++];
    for (ULONG i = 0; i < urb.NumberOfPackets && i < ISO_PACKETS_PER_TRANSFER && size - *at >= 5; ++i) {
        auto& packet = urb.IsoPacket[i];
        packet.Offset = Read16(data + *at);
        packet.Length = Read16(data + *at + 2);
        packet.Status = kPacketStatuses[data[*at + 4] & 3];
        *at += 5;
        if (packet.Offset < ISO_TRANSFER_BYTES) {
            TakeData(data, size, at, packet.Length, f->iso.buffer.data() + packet.Offset,
                     ISO_TRANSFER_BYTES - packet.Offset);
        }
    }
    IsoTransferDone(nullptr, &f->irp, &f->iso.transfer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > (1u << 20)) {
        return 0;
    }
    static Fixture* fixture = new Fixture();
    const size_t liveBlocks = nimbra::host::GetPoolStats().liveBlocks - fixture->MadeSlots();
    fixture->Fresh();
    const bool bulk = (data[0] & 1) != 0;
    fixture->bridge.maxCompressedFrame = kCompressedFrameLimits[(data[0] >> 1) & 3];
    fixture->SetPacketSize(kIsoPacketSizes[(data[0] >> 3) & 3]);
    if (bulk && PrepareBulkFrameSlots(&fixture->device) != STATUS_SUCCESS) {
        std::abort();
    }
    size_t queued[2] = {0, 0};  // large, small
    size_t returned = 0;
    size_t at = 1;
    while (at < size) {
        const uint8_t op = data[at++];
        switch (op & 3) {
        case 0: {
            if (op & 4) {
                CompleteTransfer(fixture, bulk, data, size, &at);
                break;
            }
            if (size - at < 2) {
                at = size;
                break;
            }
            const ULONG limit = bulk ? kBulkTransferBytes : kIsoPacketBytes;
            ULONG length = Read16(data + at) % (limit + 1);
            at += 2;
            if (length > size - at) {
                length = static_cast<ULONG>(size - at);
            }
            // A copy of its own, so that a read past the packet's length is caught.
            std::vector<uint8_t> bytes(data + at, data + at + length);
            at += length;
            nimbra::host::ScopedIrql dispatch(DISPATCH_LEVEL);
            if (bulk) {
                AssembleBulkTransfer(&fixture->device, bytes.data(), length);
            } else {
                AssemblePacket(&fixture->device, bytes.data(), length);
            }
            break;
        }
        case 1: {
            const size_t which = (op & 4) ? 1 : 0;
            auto& reads = which ? fixture->smallReads : fixture->largeReads;
            if (queued[which] < kReadsOfEachSize) {
                EnqueueRead(&fixture->adapter, reads[queued[which]++]->Fresh());
            }
            break;
        }
        case 2:
            fixture->TakeReadyReads(&returned);
            break;
        default:
            RestartFrameAssembly(&fixture->device.assembly);
            break;
        }
    }
    fixture->TakeReadyReads(&returned);
    while (ReadRequestEntry* entry = TakeQueuedRead(&fixture->adapter)) {
        ReleaseReadFrame(&fixture->device.frameRing, entry);
        ++returned;
    }
    if (returned != queued[0] + queued[1]) {
        std::abort();  // a read lost or handed back twice
    }
    if (nimbra::host::GetPoolStats().liveBlocks != liveBlocks + fixture->MadeSlots()) {
        std::abort();
    }
    nimbra::host::ClearDebugLog();  // the completion logs error counts; a long run must not grow
    return 0;
}
