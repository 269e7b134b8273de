// The read queue: queueing, the hand-off of a frame to the oldest waiting read, cancels, and the
// FrameWorker's takes. See read_queue.h for the states and the locks.
#include "stream/read_queue.h"

#include <cstring>

#include "driver/request_handlers.h"

_Use_decl_annotations_
NTSTATUS AllocateFrameRing(FrameRing* ring)
{
    PAGED_CODE();
    NTSTATUS status = STATUS_SUCCESS;
    // The turn restarts at slot 0. Slots that already exist are kept, and the loop goes on after a
    // failed allocation, so every missing slot is tried once per call.
    ring->next = 0;
    ring->slotSize = FRAME_RING_SLOT_BYTES;
    for (PUCHAR& slot : ring->slots) {
        if (slot == nullptr) {
            slot = static_cast<PUCHAR>(ExAllocatePool(NonPagedPoolNx, FRAME_RING_SLOT_BYTES));
        }
        if (slot == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    return status;
}

VOID FreeFrameRing(FrameRing* ring)
{
    // Each freed slot is set to null, so a second call is harmless and a later AllocateFrameRing
    // makes it anew.
    for (PUCHAR& slot : ring->slots) {
        if (slot != nullptr) {
            ExFreePool(slot);
            slot = nullptr;
        }
    }
}

VOID InitializeReadQueues(AdapterRecord* adapter)
{
    InitializeListHead(&adapter->readQueue);
    KeInitializeSpinLock(&adapter->readQueueLock);
    InitializeListHead(&adapter->readyQueue);
    KeInitializeSpinLock(&adapter->readyQueueLock);
}

_Use_decl_annotations_
VOID EnqueueRead(AdapterRecord* adapter, ReadRequestEntry* entry)
{
    KIRQL oldIrql;
    KeAcquireSpinLock(&adapter->readQueueLock, &oldIrql);
    // The state is set under the same lock that puts the read on the list, so a cancel never sees
    // READ_WAITING for a read that is not on readQueue.
    entry->state = READ_WAITING;
    InsertTailList(&adapter->readQueue, &entry->links);
    KeReleaseSpinLock(&adapter->readQueueLock, oldIrql);
}

// Takes a waiting read off readQueue. Caller holds readQueueLock.
static VOID UnlinkWaitingRead(ReadRequestEntry* entry)
{
    RemoveEntryList(&entry->links);
    entry->state = READ_NOT_QUEUED;
}

// Completes a read taken off readQueue by a cancel or by removal: nothing of it was filled.
static VOID CompleteCancelledRead(PHW_STREAM_REQUEST_BLOCK read)
{
    read->CommandData.DataBufferArray->DataUsed = 0;
    read->Status = STATUS_CANCELLED;
    CompleteStreamRequest(read);
}

_Use_decl_annotations_
VOID HandOffFrame(AdapterRecord* adapter, FrameRing* ring, const UCHAR* frame, ULONG length)
{
    // The frame is counted before any waiting read is looked for, so dropped frames still advance
    // framesCaptured. The first frame gets number 1, since fetch_add returns the old value.
    // TimeStampRead's drop count rests on this.
    const ULONGLONG frameNumber = adapter->framesCaptured.fetch_add(1, std::memory_order_relaxed) + 1;

    // The caller already runs at DISPATCH_LEVEL, hence the AtDpcLevel forms of the lock.
    KeAcquireSpinLockAtDpcLevel(&adapter->readQueueLock);
    if (IsListEmpty(&adapter->readQueue)) {
        KeReleaseSpinLockFromDpcLevel(&adapter->readQueueLock);
        return;  // no waiting read: the frame is dropped
    }
    ReadRequestEntry* entry = CONTAINING_RECORD(adapter->readQueue.Flink, ReadRequestEntry, links);
    PKSSTREAM_HEADER header = entry->request->CommandData.DataBufferArray;
    // The ring is used when the read's buffer is smaller than a slot: a FrameExtent of 307,199
    // takes a ring slot, while 307,200 takes the frame in its own buffer.
    const bool useRing = header->FrameExtent < ring->slotSize;
    const ULONG slot = ring->next;
    // The busy check comes before the read is unlinked, so when the frame is dropped the read
    // stays at the head of readQueue for the next frame.
    if (useRing && ring->busy[slot].load()) {
        // The worker still decodes the frame in that slot: drop this one instead of overwriting it.
        KeReleaseSpinLockFromDpcLevel(&adapter->readQueueLock);
        ring->framesDroppedRingFull.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // Once unlinked with its new state, a cancel sees the read as not waiting and leaves it alone,
    // so the copy below can run outside the lock.
    RemoveEntryList(&entry->links);
    entry->state = useRing ? READ_FRAME_IN_RING : READ_FRAME_IN_BUFFER;
    KeReleaseSpinLockFromDpcLevel(&adapter->readQueueLock);

    entry->frameNumber = frameNumber;
    entry->frameLength = length;
    if (useRing) {
        ring->busy[slot].store(TRUE);
        entry->frameData = ring->slots[slot];
        ring->next = (slot + 1) % FRAME_RING_SLOTS;
    } else {
        entry->frameData = nullptr;
    }
    // ReadFrameData chooses between ring slot and own buffer by the state set above, so that state
    // must be written first.
    std::memcpy(ReadFrameData(entry), frame, length);
    ExInterlockedInsertTailList(&adapter->readyQueue, &entry->links, &adapter->readyQueueLock);
    // The semaphore is released once per read put on readyQueue, so the worker wakes once for
    // each.
    KeReleaseSemaphore(&adapter->workerSignal, IO_NO_INCREMENT, 1, FALSE);
}

_Use_decl_annotations_
VOID CancelWaitingRead(AdapterRecord* adapter, PHW_STREAM_REQUEST_BLOCK Srb)
{
    ReadRequestEntry* entry = EntryOfRequest(Srb);
    bool unlinked = false;
    KIRQL oldIrql;
    KeAcquireSpinLock(&adapter->readQueueLock, &oldIrql);
    // Comparing request with Srb keeps out any SRB whose extension is not bound to it; only a read
    // still in READ_WAITING is unlinked, so a read the hand-off already took is left to the
    // worker.
    if (entry->request == Srb && entry->state == READ_WAITING) {
        UnlinkWaitingRead(entry);
        unlinked = true;
    }
    KeReleaseSpinLock(&adapter->readQueueLock, oldIrql);
    // Not waiting (not a read, or the capture already attached a frame): its owner completes it.
    if (unlinked) {
        // Completion happens after the lock is released.
        CompleteCancelledRead(Srb);
    }
}

// The oldest waiting read, taken off readQueue, or null.
static ReadRequestEntry* TakeWaitingRead(AdapterRecord* adapter)
{
    ReadRequestEntry* entry = nullptr;
    KIRQL oldIrql;
    KeAcquireSpinLock(&adapter->readQueueLock, &oldIrql);
    if (!IsListEmpty(&adapter->readQueue)) {
        entry = CONTAINING_RECORD(adapter->readQueue.Flink, ReadRequestEntry, links);
        UnlinkWaitingRead(entry);
    }
    KeReleaseSpinLock(&adapter->readQueueLock, oldIrql);
    return entry;
}

_Use_decl_annotations_
VOID CancelWaitingReads(AdapterRecord* adapter)
{
    // Reads are taken one at a time under the lock and completed outside it, so new reads queued
    // meanwhile are also cancelled.
    for (ReadRequestEntry* entry; (entry = TakeWaitingRead(adapter)) != nullptr;) {
        CompleteCancelledRead(entry->request);
    }
}

ReadRequestEntry* TakeReadyRead(AdapterRecord* adapter)
{
    // ExInterlockedRemoveHeadList returns null on an empty list.
    PLIST_ENTRY link = ExInterlockedRemoveHeadList(&adapter->readyQueue, &adapter->readyQueueLock);
    return link == nullptr ? nullptr : CONTAINING_RECORD(link, ReadRequestEntry, links);
}

ReadRequestEntry* TakeQueuedRead(AdapterRecord* adapter)
{
    ReadRequestEntry* entry = TakeWaitingRead(adapter);
    // Waiting reads come first, so the stop drains readQueue before the reads that hold frames.
    return entry != nullptr ? entry : TakeReadyRead(adapter);
}

VOID ReleaseReadFrame(FrameRing* ring, ReadRequestEntry* entry)
{
    if (entry->state == READ_FRAME_IN_RING) {
        // The entry keeps the slot's pointer, not its index, so the slot is found by comparing
        // pointers; slots are separate allocations, so at most one matches.
        for (ULONG i = 0; i < FRAME_RING_SLOTS; ++i) {
            if (ring->slots[i] == entry->frameData) {
                ring->busy[i].store(FALSE);
            }
        }
    }
    entry->state = READ_NOT_QUEUED;
}
