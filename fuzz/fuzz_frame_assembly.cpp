// libFuzzer target: the driver's frame assembly from isochronous packets (AssemblePacket) and
// from bulk transfers (AssembleBulkTransfer), with reads that come and go as the frames are
// handed over. Each input runs on a capture device set up afresh, as the USB tests set one up,
// except that the bulk frame slots stay from input to input, as they stay from run to run in the
// driver (made at the first bulk start, freed with the capture resources).
//
// Byte 0: bit 0 bulk (else isochronous); bits 1..2 the largest compressed frame the bridge
// reports (bulk frames are cut there). Then records: one operation byte and, for data, two
// length bytes (little-endian, bounded by the pipe's packet or transfer size) and the data.
// Operation (low 2 bits): 0 data, 1 queue a read (bit 2: a small one), 2 the worker takes the
// ready reads and gives their ring slots back, 3 the assembly starts afresh (a new run).
// Pool left behind, or a read that is not back at the end, is a crash.
#include <cstdint>
#include <cstdlib>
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

namespace {

constexpr ULONG kIsoPacketBytes = 1024;
constexpr ULONG kBulkTransferBytes = 8192;
constexpr size_t kReadsOfEachSize = 8;
constexpr ULONG kLargeRead = 921600;
constexpr ULONG kSmallRead = 57600;
constexpr ULONG kCompressedFrameLimits[4] = {300, 4000, 60000, 300000};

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

    Fixture()
    {
        std::memset(static_cast<void*>(&device), 0, sizeof(device));  // no bulk slots made yet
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
            if (size - at < 2) {
                at = size;
                break;
            }
            const ULONG limit = bulk ? kBulkTransferBytes : kIsoPacketBytes;
            ULONG length = (static_cast<ULONG>(data[at]) | (static_cast<ULONG>(data[at + 1]) << 8)) % (limit + 1);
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
    return 0;
}
