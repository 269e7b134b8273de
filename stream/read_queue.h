// The read queue: the two lists of the AdapterRecord that hold pending reads (readQueue: waiting
// for a frame; readyQueue: frame attached, waiting for the FrameWorker), the per-request
// extension that is a read's node in them, and the frame ring that carries frames to reads too
// small to take a compressed frame in their own buffer.
//
// A read's life, in its entry's state:
//   READ_NOT_QUEUED       as dispatched, and again once taken off the lists for completion
//   READ_WAITING          in readQueue (EnqueueRead)
//   READ_FRAME_IN_BUFFER  in readyQueue; the frame lies in the read's own data buffer (HandOffFrame)
//   READ_FRAME_IN_RING    in readyQueue; the frame lies in ring slot frameData (HandOffFrame)
// A waiting read leaves readQueue through the hand-off, a cancel (CancelWaitingRead), removal
// (CancelWaitingReads) or the FrameWorker's stop (TakeQueuedRead); a read with a frame leaves
// readyQueue only through the FrameWorker (TakeReadyRead, TakeQueuedRead), which gives its ring
// slot back with ReleaseReadFrame.
//
// Locks: readQueueLock guards readQueue and the state of every read on it, so that exactly one
// of the hand-off, a cancel and the stop takes a waiting read. readyQueueLock guards readyQueue.
// Each is held only for the list operation; nothing is completed or copied under it.
#pragma once

#include <atomic>

#include "driver/adapter_record.h"

#define FRAME_RING_SLOTS 5
#define FRAME_RING_SLOT_BYTES 307200  // a read at least this large takes the frame in its own buffer

enum ReadState : UCHAR {
    READ_NOT_QUEUED = 0,
    READ_WAITING = 1,
    READ_FRAME_IN_BUFFER = 2,
    READ_FRAME_IN_RING = 3,
};

// The per-request extension of every SRB. For reads it is the node of the read lists and
// carries the compressed frame the capture attached to the read.
struct ReadRequestEntry {
    LIST_ENTRY links;                   // membership in readQueue or readyQueue
    PHW_STREAM_REQUEST_BLOCK request;   // the SRB that owns this extension
    ULONGLONG frameNumber;              // framesCaptured of the attached frame; 0 while none
    ULONG frameLength;                  // bytes of the attached compressed frame
    PUCHAR frameData;                   // the ring slot holding the frame, in READ_FRAME_IN_RING
    // Read under readQueueLock by a cancel while the FrameWorker, which owns a read once it is
    // off the queues, releases its frame: hence atomic.
    std::atomic<ReadState> state;
};
static_assert(sizeof(ReadRequestEntry) == 56, "the per-request extension the driver registers");

inline ReadRequestEntry* EntryOfRequest(PHW_STREAM_REQUEST_BLOCK srb)
{
    return static_cast<ReadRequestEntry*>(srb->SRBExtension);
}

// Binds a newly dispatched SRB's extension to it, in no list. Any IRQL.
inline VOID InitializeRequestEntry(PHW_STREAM_REQUEST_BLOCK srb)
{
    ReadRequestEntry* entry = EntryOfRequest(srb);
    entry->request = srb;
    entry->state = READ_NOT_QUEUED;
}

// The bytes of the frame attached to a read (READ_FRAME_IN_BUFFER or READ_FRAME_IN_RING).
inline PUCHAR ReadFrameData(const ReadRequestEntry* entry)
{
    return entry->state == READ_FRAME_IN_RING ? entry->frameData
                                              : static_cast<PUCHAR>(entry->request->CommandData.DataBufferArray->Data);
}

// The five buffers that carry frames to small reads, taken in turn. A slot is busy from the
// hand-off until the FrameWorker has completed its read, so that a later frame never overwrites
// a frame still being decoded. Owned by the CaptureDevice; made with the capture resources.
struct FrameRing {
    PUCHAR slots[FRAME_RING_SLOTS];
    ULONG slotSize;                     // FRAME_RING_SLOT_BYTES once made
    ULONG next;                         // the slot the next frame for a small read takes; hand-off only
    std::atomic<BOOLEAN> busy[FRAME_RING_SLOTS];
    std::atomic<ULONGLONG> framesDroppedRingFull;  // frames dropped because the next slot was busy
};

// Makes the slots that do not exist yet and starts the turn at slot 0. STATUS_INSUFFICIENT_RESOURCES
// when memory runs out (the slots made stay for the next attempt). PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NTSTATUS AllocateFrameRing(FrameRing* ring);
// Frees every slot.
VOID FreeFrameRing(FrameRing* ring);

// Sets up both lists and their locks; before any read can arrive (device initialisation).
VOID InitializeReadQueues(AdapterRecord* adapter);

// Queues a read to wait for a frame. Read handler, IRQL <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID EnqueueRead(AdapterRecord* adapter, ReadRequestEntry* entry);

// The hand-off of a finished frame: counts it in framesCaptured and gives it to the oldest
// waiting read: copied into the read's own buffer when it holds a ring slot's worth, else into
// the next ring slot. The read moves to readyQueue and workerSignal is released by one. Without
// a waiting read, or when the next ring slot is still busy, the frame is dropped (the read
// waits on). Capture completion context, DISPATCH_LEVEL.
_IRQL_requires_(DISPATCH_LEVEL)
VOID HandOffFrame(AdapterRecord* adapter, FrameRing* ring, const UCHAR* frame, ULONG length);

// The cancel routine's part: a read still waiting is taken off readQueue and completed with
// STATUS_CANCELLED; anything else (not a read, or a read that has its frame) is left alone.
// IRQL <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID CancelWaitingRead(AdapterRecord* adapter, PHW_STREAM_REQUEST_BLOCK Srb);

// Completes every waiting read with STATUS_CANCELLED, as the cancel routine does (removal).
// IRQL <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID CancelWaitingReads(AdapterRecord* adapter);

// The oldest read with a frame, taken off readyQueue, or null. FrameWorker.
ReadRequestEntry* TakeReadyRead(AdapterRecord* adapter);

// The oldest read of readQueue, else of readyQueue, taken off its list; null when both are
// empty. The FrameWorker's stop, which completes each as cancelled.
ReadRequestEntry* TakeQueuedRead(AdapterRecord* adapter);

// Gives back the ring slot of a read's frame, if it has one; the read is in no list afterwards.
// FrameWorker, as it completes the read.
VOID ReleaseReadFrame(FrameRing* ring, ReadRequestEntry* entry);
