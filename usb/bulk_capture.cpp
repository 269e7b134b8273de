// Bulk video transfers, used when no isochronous alternate setting could be selected: the request
// block layout, the completion, frame assembly into the bulk frame slots and their hand-off.
//
// Payload contract. As on the isochronous pipe, a frame lies between two six-byte markers and
// cannot end in the transfer it started in; here the marker's last byte is any of 0x64..0x67.
// Frame data go into the current slot, never beyond bulkFrameLimit; a frame that reaches the
// limit is cut there and handed over only once a frame has ended at a marker (until then the
// stream is not known to be in step). At a frame's end the six bytes 6..11 after the end point
// follow its data when the transfer holds them. Finished slots go to the oldest waiting read
// through the isochronous path's hand-off, so bulk video reaches reads exactly as isochronous
// video does.
#include "usb/bulk_capture.h"

#include <atomic>
#include <cstring>

#include "camera/bridge_state.h"
#include "driver/camera_session.h"
#include "stream/read_queue.h"
#include "usb/iso_capture.h"
#include "usb/usb_requests.h"
#include "usb/usb_transfer.h"

#define MARKER_BYTES 6
#define MARKER_LAST_FIRST 0x64
#define MARKER_LAST_LAST 0x67
#define TRAILER_OFFSET 6  // the bytes 6..11 after a frame's end point follow its data
#define TRAILER_BYTES 6
#define NO_TRANSFER_COUNT 100

static std::atomic<ULONGLONG> SlotSequence{0};  // driver-wide numbering of filled slots

// Position of the first whole bulk marker in d[0..n), or −1.
static LONG FindBulkMarker(const UCHAR* d, ULONG n)
{
    return FindFrameMarker(d, n, MARKER_LAST_FIRST, MARKER_LAST_LAST);
}

static bool ChangeSlot(BulkFrameSlot& slot, ULONG from, ULONG to)
{
    return slot.state.compare_exchange_strong(from, to);
}

// Takes the next slot to fill, cycling from the one after the current: a Free one first
// choice, else a Ready one whose frame is overwritten; Taken ones are passed over. When every
// slot is Taken the current one is filled again rather than none.
static VOID TakeNextSlot(CaptureDevice* device)
{
    BulkAssembly* bulk = &device->bulk;
    const ULONG count = bulk->frameSlotCount;
    ULONG chosen = static_cast<ULONG>(bulk->currentFrameSlot);
    for (ULONG tries = 1; tries <= count; ++tries) {
        const ULONG i = (static_cast<ULONG>(bulk->currentFrameSlot) + tries) % count;
        if (ChangeSlot(bulk->frameSlots[i], SLOT_FREE, SLOT_FILLING) ||
            ChangeSlot(bulk->frameSlots[i], SLOT_READY, SLOT_REFILLING)) {
            chosen = i;
            break;
        }
    }
    BulkFrameSlot& slot = bulk->frameSlots[chosen];
    slot.sequence = SlotSequence.fetch_add(1, std::memory_order_relaxed) + 1;
    bulk->currentFrameSlot = static_cast<LONG>(chosen);
    bulk->bulkWritePos = slot.buffer;
    bulk->bulkSlotStart = slot.buffer;
    const ULONG limit = static_cast<ULONG>(device->cameraSession->bridgeState->maxCompressedFrame) + MARKER_BYTES;
    // The slot must also hold the trailer; a larger frame limit than the slots allow is cut to them.
    const ULONG room = bulk->frameSlotSize - TRAILER_BYTES;
    bulk->bulkFrameLimit = limit < room ? limit : room;
}

// The consumer of the slot ring: every Ready slot goes to the oldest waiting read.
static VOID DeliverReadySlots(CaptureDevice* device)
{
    BulkAssembly* bulk = &device->bulk;
    for (ULONG i = 0; i < bulk->frameSlotCount; ++i) {
        BulkFrameSlot& slot = bulk->frameSlots[i];
        if (!ChangeSlot(slot, SLOT_READY, SLOT_TAKEN)) {
            continue;
        }
        LARGE_INTEGER poll;
        poll.QuadPart = 0;
        (void)KeWaitForSingleObject(&bulk->frameSlotSignal, Executive, KernelMode, FALSE, &poll);
        // The read path takes frames of at most one ring slot.
        const ULONG length = slot.frameLength < FRAME_RING_SLOT_BYTES ? slot.frameLength : FRAME_RING_SLOT_BYTES;
        HandOffFrame(device->cameraSession->adapter, &device->frameRing, slot.buffer, length);
        slot.state.store(SLOT_FREE);
    }
}

// Marks the current slot's frame finished, hands it on and moves to the next slot.
static VOID HandOverSlot(CaptureDevice* device, ULONG frameLength, ULONG averageTransferSize)
{
    BulkAssembly* bulk = &device->bulk;
    BulkFrameSlot& slot = bulk->frameSlots[bulk->currentFrameSlot];
    slot.frameLength = frameLength;
    slot.averageTransferSize = averageTransferSize;
    if (ChangeSlot(slot, SLOT_FILLING, SLOT_READY)) {
        KeReleaseSemaphore(&bulk->frameSlotSignal, IO_NO_INCREMENT, 1, FALSE);
    } else {
        (void)ChangeSlot(slot, SLOT_REFILLING, SLOT_READY);  // the frame it replaced was counted
    }
    DeliverReadySlots(device);
    TakeNextSlot(device);
}

// Ends the frame of the current slot at end point m of the transfer d[0..n).
static VOID EndBulkFrame(CaptureDevice* device, const UCHAR* d, ULONG n, ULONG m, bool atMarker)
{
    BulkAssembly* bulk = &device->bulk;
    if (n - m >= TRAILER_OFFSET + TRAILER_BYTES) {
        std::memcpy(bulk->bulkWritePos, d + m + TRAILER_OFFSET, TRAILER_BYTES);
        bulk->bulkFrameLength += TRAILER_BYTES;
    }
    if (atMarker) {
        bulk->bulkHandOver = TRUE;
    }
    if (atMarker || bulk->bulkHandOver) {
        const ULONG transfers = bulk->bulkTransfersInFrame == 0 ? NO_TRANSFER_COUNT : bulk->bulkTransfersInFrame;
        HandOverSlot(device, bulk->bulkFrameLength, bulk->bulkBytesInFrame / transfers);
    } else {
        bulk->bulkWritePos = bulk->bulkSlotStart;  // dropped: the slot is filled again
    }
    bulk->bulkFrameLength = 0;
    bulk->bulkEndDecided = FALSE;
    bulk->bulkTransfersInFrame = 0;
}

// A start marker at m: the frame counts start afresh with this transfer.
static VOID StartBulkFrame(CaptureDevice* device, ULONG m, ULONG n)
{
    BulkAssembly* bulk = &device->bulk;
    device->assembly.syncState = SYNC_IN_FRAME;
    device->assembly.frameState = FRAME_FIRST_PACKET;
    device->assembly.markerOffset = m;
    bulk->bulkFrameLength = 0;
    bulk->bulkBytesInFrame = n;
    bulk->bulkTransfersInFrame = 1;
    bulk->bulkEndDecided = FALSE;
    bulk->bulkWritePos = bulk->bulkSlotStart;
}

_Use_decl_annotations_
VOID AssembleBulkTransfer(CaptureDevice* device, const UCHAR* d, ULONG n)
{
    BulkAssembly* bulk = &device->bulk;
    FrameAssembly* assembly = &device->assembly;
    if (n == 0 || bulk->frameSlotCount == 0) {
        return;
    }
    if (assembly->syncState != SYNC_IN_FRAME) {
        const LONG m = FindBulkMarker(d, n);
        if (m < 0) {
            assembly->syncState = SYNC_HUNTING;
            return;
        }
        StartBulkFrame(device, static_cast<ULONG>(m), n);
    } else {
        bulk->bulkTransfersInFrame += 1;
        bulk->bulkBytesInFrame += n;
    }
    // At most twice: once for the frame that ends at a marker, once for the one it starts.
    for (;;) {
        ULONG from = 0;
        ULONG to = n;
        LONG endMarker = -1;
        if (assembly->frameState == FRAME_FIRST_PACKET) {
            from = assembly->markerOffset + MARKER_BYTES;
            assembly->frameState = FRAME_CONTINUING;
        } else {
            endMarker = FindBulkMarker(d, n);
            if (endMarker >= 0) {
                to = static_cast<ULONG>(endMarker);
                bulk->bulkEndDecided = TRUE;
            }
        }
        const ULONG room = bulk->bulkFrameLimit - bulk->bulkFrameLength;
        ULONG count = to - from;
        bool cut = false;
        if (count >= room && !bulk->bulkEndDecided) {
            count = room;
            cut = true;
        } else if (count > room) {
            count = room;  // a frame ended by its marker still stays inside the slot
        }
        std::memcpy(bulk->bulkWritePos, d + from, count);
        bulk->bulkWritePos += count;
        bulk->bulkFrameLength += count;

        if (endMarker >= 0) {
            EndBulkFrame(device, d, n, static_cast<ULONG>(endMarker), true);
            StartBulkFrame(device, static_cast<ULONG>(endMarker), n);
            continue;  // the bytes after the marker begin the next frame
        }
        if (cut) {
            EndBulkFrame(device, d, n, from + count, false);
            assembly->syncState = SYNC_HUNTING;
        }
        return;
    }
}

_Use_decl_annotations_
NTSTATUS PrepareBulkFrameSlots(CaptureDevice* device)
{
    PAGED_CODE();
    BulkAssembly* bulk = &device->bulk;
    bulk->frameSlotCount = 0;
    bulk->frameSlotSize = ASSEMBLY_BUFFER_BYTES + MARKER_BYTES + TRAILER_BYTES;
    for (BulkFrameSlot& slot : bulk->frameSlots) {
        if (slot.buffer == nullptr) {
            slot.buffer = static_cast<PUCHAR>(ExAllocatePool(NonPagedPoolNx, bulk->frameSlotSize));
            if (slot.buffer == nullptr) {
                return STATUS_INSUFFICIENT_RESOURCES;  // made slots stay for the next attempt
            }
        }
        slot.state.store(SLOT_FREE);
        slot.frameLength = 0;
        slot.averageTransferSize = 0;
    }
    KeInitializeSemaphore(&bulk->frameSlotSignal, 0, BULK_FRAME_SLOTS);
    bulk->frameSlotCount = BULK_FRAME_SLOTS;
    bulk->currentFrameSlot = BULK_FRAME_SLOTS - 1;  // the first search starts at slot 0
    device->assembly.syncState = SYNC_HUNTING;
    bulk->bulkFrameLength = 0;
    bulk->bulkBytesInFrame = 0;
    bulk->bulkTransfersInFrame = 0;
    bulk->bulkEndDecided = FALSE;
    bulk->bulkHandOver = FALSE;
    TakeNextSlot(device);
    return STATUS_SUCCESS;
}

VOID FreeBulkFrameSlots(BulkAssembly* bulk)
{
    bulk->frameSlotCount = 0;
    for (BulkFrameSlot& slot : bulk->frameSlots) {
        if (slot.buffer != nullptr) {
            ExFreePool(slot.buffer);
            slot.buffer = nullptr;
        }
    }
}

_Use_decl_annotations_
VOID BuildBulkUrb(CaptureDevice* device, UsbTransfer* transfer)
{
    // Made with the capture resources whatever the mode: without a bulk pipe it names none, and
    // the bulk start refuses to send it.
    (void)BuildBulkTransfer(transfer->urb, device, PIPE_VIDEO_BULK, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK,
                            transfer->buffer, BULK_TRANSFER_BYTES);
}

_Use_decl_annotations_
VOID RefreshBulkUrb(CaptureDevice* device, UsbTransfer* transfer)
{
    auto& bulk = transfer->urb->UrbBulkOrInterruptTransfer;
    bulk.Hdr.Status = USBD_STATUS_SUCCESS;
    bulk.PipeHandle = InterfacePipeHandle(device, PIPE_VIDEO_BULK);
    bulk.TransferBufferMDL = nullptr;
    bulk.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
    bulk.TransferBufferLength = BULK_TRANSFER_BYTES;
    bulk.TransferBuffer = transfer->buffer;
    std::memset(&bulk.hca, 0, sizeof(bulk.hca));
}

_Use_decl_annotations_
NTSTATUS BulkTransferDone(PDEVICE_OBJECT, PIRP Irp, PVOID Context)
{
    auto* transfer = static_cast<UsbTransfer*>(Context);
    CaptureDevice* device = transfer->owner;
    auto& bulk = transfer->urb->UrbBulkOrInterruptTransfer;
    if (device->captureState.load() == CAPTURE_STOPPED ||
        TransferRequestFailed(Irp->IoStatus.Status, bulk.Hdr.Status)) {
        TransferStoppedCirculating(transfer);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    // Paused capture assembles as running does. The length is bounded by the buffer.
    const ULONG length = bulk.TransferBufferLength < BULK_TRANSFER_BYTES ? bulk.TransferBufferLength
                                                                        : BULK_TRANSFER_BYTES;
    AssembleBulkTransfer(device, transfer->buffer, length);
    KeInsertQueueDpc(&transfer->resubmitCall, nullptr, nullptr);
    return STATUS_MORE_PROCESSING_REQUIRED;
}
