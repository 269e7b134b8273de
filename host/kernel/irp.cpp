// IRPs: allocation from pool (so leaks show), the stack walk of IofCallDriver and
// IofCompleteRequest as the platform does it, requests built for a waiting caller ("threaded"
// IRPs, freed by the I/O manager on completion), cancellation and the cancel spin lock, and the
// ownership checks: completed twice, freed or reused while a driver owns it.
//
// An IRP is in the driver stack while CurrentLocation <= StackCount: some driver holds the
// current stack location. What the host keeps about an IRP beyond the platform's record (that
// it was initialised, its flags below) lives in the IRP table, keyed by the IRP's address.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "host/kernel/kernel_internal.h"

using namespace nimbra::host;
using namespace nimbra::host::detail;

namespace {

constexpr CSHORT kIoTypeIrp = 6;

enum IrpFlag : ULONG {
    kThreaded = 1 << 0,         // built by IoBuildDeviceIoControlRequest
    kBufferedOutput = 1 << 1,   // copy the system buffer back to UserBuffer at completion
    kOwnsSystemBuffer = 1 << 2,
    kOwnsMdl = 1 << 3,
    kCompleted = 1 << 4,        // the completion walk has finished
    kHeldByCreator = 1 << 5,    // the creator's own completion routine kept the IRP: it may complete it again
    kAllocated = 1 << 6,        // from IoAllocateIrp, not yet freed
};

// The host's record of one initialised IRP. Written by whoever owns the IRP at the time, as the
// platform's fields are.
struct IrpRecord {
    ULONG flags = 0;
};

struct IrpTable {
    std::mutex lock;  // guards both containers (not the records' contents)
    std::unordered_map<const IRP*, IrpRecord> initialized;  // by IoInitializeIrp, not yet freed
    std::unordered_set<const IRP*> freed;                   // freed and not handed out again
};

IrpTable& TheTable()
{
    static IrpTable* table = new IrpTable;
    return *table;
}

// The record of an initialised IRP, or null. Records stay where they are until the IRP is
// freed, so the pointer may be used without the table's lock.
IrpRecord* RecordOf(const IRP* irp)
{
    IrpTable& table = TheTable();
    std::lock_guard guard(table.lock);
    auto found = table.initialized.find(irp);
    return found == table.initialized.end() ? nullptr : &found->second;
}

KSPIN_LOCK cancelSpinLock = 0;

ULONG Flags(const IRP* irp)
{
    return RecordOf(irp)->flags;
}

void SetFlags(PIRP irp, ULONG flags)
{
    RecordOf(irp)->flags = flags;
}

bool InDriverStack(const IRP* irp)
{
    return irp->CurrentLocation <= irp->StackCount;
}

// An IRP handed to IofCallDriver or IofCompleteRequest must be alive and initialised.
void CheckIrp(PIRP irp, const NtCallSite& site)
{
    if (irp == nullptr) BugCheck("null IRP", site);
    bool freed;
    bool initialized;
    {
        IrpTable& table = TheTable();
        std::lock_guard guard(table.lock);
        freed = table.freed.count(irp) != 0;
        initialized = table.initialized.count(irp) != 0;
    }
    if (freed) BugCheck("IRP used after it was freed", site);
    if (!initialized) BugCheck("IRP not initialised", site);
}

bool IsErrorStatus(NTSTATUS status)
{
    return (static_cast<ULONG>(status) >> 30) == 3;
}

// The I/O manager copies Information bytes of a METHOD_BUFFERED request's system buffer back to
// the caller's output buffer unless the status is an error: more than OutputBufferLength would
// write past that buffer. Checked as the driver that holds the request completes it.
void CheckBufferedInformation(const IRP* irp, const NtCallSite& site)
{
    if (!InDriverStack(irp)) return;
    const IO_STACK_LOCATION* stack = irp->Tail.Overlay.CurrentStackLocation;
    if (stack->MajorFunction != IRP_MJ_DEVICE_CONTROL && stack->MajorFunction != IRP_MJ_INTERNAL_DEVICE_CONTROL) return;
    const auto& request = stack->Parameters.DeviceIoControl;
    if ((request.IoControlCode & 3) != METHOD_BUFFERED || IsErrorStatus(irp->IoStatus.Status)) return;
    if (irp->IoStatus.Information > request.OutputBufferLength) {
        BugCheck("METHOD_BUFFERED request completed with Information above its OutputBufferLength", site,
                 "code " + std::to_string(request.IoControlCode) + ": Information " +
                     std::to_string(irp->IoStatus.Information) + ", OutputBufferLength " +
                     std::to_string(request.OutputBufferLength));
    }
}

// Removes the IRP from the live table and gives its memory back to the pool.
void ReleaseIrp(PIRP irp, const NtCallSite& site)
{
    IrpTable& table = TheTable();
    {
        std::lock_guard guard(table.lock);
        table.initialized.erase(irp);
        table.freed.insert(irp);
    }
    ExFreePool(irp, site);
}

// The end of a threaded request: results to the caller's buffers and status block, the IRP and
// what it owns freed, then the caller's event signalled.
void FinishThreadedIrp(PIRP irp, const NtCallSite& site)
{
    const ULONG flags = RecordOf(irp)->flags;
    // Information was checked against the output length as the request completed.
    if ((flags & kBufferedOutput) && !IsErrorStatus(irp->IoStatus.Status) && irp->UserBuffer != nullptr) {
        std::memcpy(irp->UserBuffer, irp->AssociatedIrp.SystemBuffer, irp->IoStatus.Information);
    }
    if (irp->UserIosb != nullptr) *irp->UserIosb = irp->IoStatus;
    if (flags & kOwnsSystemBuffer) ExFreePool(irp->AssociatedIrp.SystemBuffer, site);
    if ((flags & kOwnsMdl) && irp->MdlAddress != nullptr) {
        MmUnlockPages(irp->MdlAddress);
        IoFreeMdl(irp->MdlAddress, site);
    }
    PKEVENT event = irp->UserEvent;
    ReleaseIrp(irp, site);
    if (event != nullptr) KeSetEvent(event, IO_NO_INCREMENT, FALSE);
}

}  // namespace

USHORT IoSizeOfIrp(CCHAR StackSize)
{
    return static_cast<USHORT>(sizeof(IRP) + static_cast<size_t>(std::max<int>(StackSize, 0)) * sizeof(IO_STACK_LOCATION));
}

VOID IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize)
{
    std::memset(Irp, 0, PacketSize);
    Irp->Type = kIoTypeIrp;
    Irp->Size = PacketSize;
    Irp->StackCount = StackSize;
    Irp->CurrentLocation = static_cast<CHAR>(StackSize + 1);
    InitializeListHead(&Irp->ThreadListEntry);
    Irp->Tail.Overlay.CurrentStackLocation = reinterpret_cast<PIO_STACK_LOCATION>(Irp + 1) + StackSize;
    IrpTable& table = TheTable();
    std::lock_guard guard(table.lock);
    table.freed.erase(Irp);
    IrpRecord& record = table.initialized[Irp];
    record = IrpRecord{record.flags & kAllocated};
}

PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN /*ChargeQuota*/, NtCallSite callSite)
{
    if (StackSize < 1) return nullptr;
    USHORT size = IoSizeOfIrp(StackSize);
    auto irp = static_cast<PIRP>(ExAllocatePool(NonPagedPoolNx, size, callSite));
    if (irp == nullptr) return nullptr;
    IoInitializeIrp(irp, size, StackSize);
    irp->AllocationFlags = 1;
    SetFlags(irp, kAllocated);
    return irp;
}

VOID IoReuseIrp(PIRP Irp, NTSTATUS Status)
{
    if (InDriverStack(Irp)) BugCheck("IRP reused while a driver owns it", NtCallSite::Current());
    UCHAR allocationFlags = Irp->AllocationFlags;
    IoInitializeIrp(Irp, Irp->Size, Irp->StackCount);
    Irp->AllocationFlags = allocationFlags;
    Irp->IoStatus.Status = Status;
}

VOID IoFreeIrp(PIRP Irp, NtCallSite callSite)
{
    IrpTable& table = TheTable();
    bool allocated;
    bool freed;
    {
        std::lock_guard guard(table.lock);
        auto found = table.initialized.find(Irp);
        allocated = found != table.initialized.end() && (found->second.flags & kAllocated) != 0;
        freed = table.freed.count(Irp) != 0;
    }
    if (freed) BugCheck("IRP freed twice", callSite);
    if (!allocated) BugCheck("IRP freed that IoAllocateIrp did not allocate", callSite);
    if (InDriverStack(Irp)) {
        BugCheck("IRP freed while a driver owns it", callSite,
                 "stack location " + std::to_string(Irp->CurrentLocation) + " of " + std::to_string(Irp->StackCount));
    }
    ReleaseIrp(Irp, callSite);
}

PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                   ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                   BOOLEAN InternalDeviceIoControl, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock,
                                   NtCallSite callSite)
{
    PIRP irp = IoAllocateIrp(std::max<CCHAR>(DeviceObject->StackSize, 1), FALSE, callSite);
    if (irp == nullptr) return nullptr;
    ULONG flags = Flags(irp) | kThreaded;
    ULONG method = IoControlCode & 3;
    ULONG systemBufferLength = 0;
    if (method == METHOD_BUFFERED) {
        systemBufferLength = std::max(InputBufferLength, OutputBufferLength);
    } else if (method == METHOD_IN_DIRECT || method == METHOD_OUT_DIRECT) {
        systemBufferLength = InputBufferLength;
    }
    if (systemBufferLength != 0) {
        PVOID buffer = ExAllocatePool(NonPagedPoolNx, systemBufferLength, callSite);
        if (buffer == nullptr) {
            ReleaseIrp(irp, callSite);
            return nullptr;
        }
        if (InputBuffer != nullptr && InputBufferLength != 0) std::memcpy(buffer, InputBuffer, InputBufferLength);
        irp->AssociatedIrp.SystemBuffer = buffer;
        flags |= kOwnsSystemBuffer;
        if (method == METHOD_BUFFERED && OutputBufferLength != 0) flags |= kBufferedOutput;
    }
    if ((method == METHOD_IN_DIRECT || method == METHOD_OUT_DIRECT) && OutputBufferLength != 0) {
        PMDL mdl = IoAllocateMdl(OutputBuffer, OutputBufferLength, FALSE, FALSE, irp, callSite);
        if (mdl == nullptr) {
            if (flags & kOwnsSystemBuffer) ExFreePool(irp->AssociatedIrp.SystemBuffer, callSite);
            ReleaseIrp(irp, callSite);
            return nullptr;
        }
        MmProbeAndLockPages(mdl, KernelMode, method == METHOD_IN_DIRECT ? IoReadAccess : IoWriteAccess);
        flags |= kOwnsMdl;
    }
    SetFlags(irp, flags);
    irp->UserBuffer = OutputBuffer;
    irp->UserIosb = IoStatusBlock;
    irp->UserEvent = Event;
    irp->RequestorMode = KernelMode;
    irp->Tail.Overlay.Thread = KeGetCurrentThread();

    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.OutputBufferLength = OutputBufferLength;
    next->Parameters.DeviceIoControl.InputBufferLength = InputBufferLength;
    next->Parameters.DeviceIoControl.IoControlCode = IoControlCode;
    if (method == METHOD_NEITHER) next->Parameters.DeviceIoControl.Type3InputBuffer = InputBuffer;
    return irp;
}

NTSTATUS IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp, NtCallSite callSite)
{
    CheckIrp(Irp, callSite);
    if (ThreadIrql() > DISPATCH_LEVEL) {
        BugCheck("IofCallDriver above DISPATCH_LEVEL", callSite, "IRQL " + std::to_string(ThreadIrql()));
    }
    if (Irp->CurrentLocation <= 1) {
        BugCheck("no more IRP stack locations", callSite, "stack count " + std::to_string(Irp->StackCount));
    }
    SetFlags(Irp, Flags(Irp) & ~ULONG{kCompleted});
    Irp->CurrentLocation--;
    Irp->Tail.Overlay.CurrentStackLocation--;
    PIO_STACK_LOCATION stack = Irp->Tail.Overlay.CurrentStackLocation;
    stack->DeviceObject = DeviceObject;
    PDRIVER_DISPATCH dispatch = nullptr;
    if (stack->MajorFunction <= IRP_MJ_MAXIMUM_FUNCTION && DeviceObject->DriverObject != nullptr) {
        dispatch = DeviceObject->DriverObject->MajorFunction[stack->MajorFunction];
    }
    if (dispatch == nullptr) {
        Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
        Irp->IoStatus.Information = 0;
        IofCompleteRequest(Irp, IO_NO_INCREMENT, callSite);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    return dispatch(DeviceObject, Irp);
}

namespace {

// A client may cancel an IRP while a driver completes it, as on the platform: the cancel flag
// and routine are read atomically where completion looks at them.
PDRIVER_CANCEL CancelRoutineOf(PIRP Irp)
{
    return std::atomic_ref<PDRIVER_CANCEL>(Irp->CancelRoutine).load();
}

bool CancelledOf(PIRP Irp)
{
    return std::atomic_ref<BOOLEAN>(Irp->Cancel).load() != FALSE;
}

}  // namespace

VOID IofCompleteRequest(PIRP Irp, CCHAR /*PriorityBoost*/, NtCallSite callSite)
{
    CheckIrp(Irp, callSite);
    // An IRP whose creator's completion routine returned STATUS_MORE_PROCESSING_REQUIRED may be
    // completed once more by its creator, which ends the I/O manager's part of it.
    const bool heldByCreator = (Flags(Irp) & kHeldByCreator) != 0;
    if (!InDriverStack(Irp) && !heldByCreator) {
        BugCheck("IRP completed twice", callSite,
                 (Flags(Irp) & kCompleted) ? "its completion has already run" : "no driver owns it");
    }
    SetFlags(Irp, Flags(Irp) & ~ULONG{kHeldByCreator});
    if (Irp->IoStatus.Status == STATUS_PENDING) BugCheck("IRP completed with STATUS_PENDING", callSite);
    if (CancelRoutineOf(Irp) != nullptr) BugCheck("IRP completed with a cancel routine set", callSite);
    CheckBufferedInformation(Irp, callSite);
    if (ThreadIrql() > DISPATCH_LEVEL) {
        BugCheck("IofCompleteRequest above DISPATCH_LEVEL", callSite, "IRQL " + std::to_string(ThreadIrql()));
    }

    // Walk up the stack: each level's completion routine (set by the driver above it) runs with
    // the stack pointing at that driver's location and with that driver's device object.
    while (InDriverStack(Irp)) {
        PIO_STACK_LOCATION stack = Irp->Tail.Overlay.CurrentStackLocation;
        Irp->PendingReturned = (stack->Control & SL_PENDING_RETURNED) ? TRUE : FALSE;
        PIO_COMPLETION_ROUTINE routine = stack->CompletionRoutine;
        PVOID context = stack->Context;
        UCHAR control = stack->Control;
        stack->CompletionRoutine = nullptr;
        stack->Context = nullptr;
        stack->Control = 0;
        Irp->CurrentLocation++;
        Irp->Tail.Overlay.CurrentStackLocation++;

        NTSTATUS status = Irp->IoStatus.Status;
        bool invoke = routine != nullptr &&
                      ((NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS)) ||
                       (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR)) ||
                       (CancelledOf(Irp) && (control & SL_INVOKE_ON_CANCEL)));
        if (invoke) {
            PDEVICE_OBJECT device = InDriverStack(Irp) ? Irp->Tail.Overlay.CurrentStackLocation->DeviceObject : nullptr;
            // Marked before the call: once the routine answers STATUS_MORE_PROCESSING_REQUIRED its
            // owner may free the IRP on another thread, so the walk must not touch it again.
            const bool atCreator = !InDriverStack(Irp);
            if (atCreator) SetFlags(Irp, Flags(Irp) | kHeldByCreator);
            if (routine(device, Irp, context) == STATUS_MORE_PROCESSING_REQUIRED) return;  // left to that driver
            if (atCreator) SetFlags(Irp, Flags(Irp) & ~ULONG{kHeldByCreator});
        } else if (Irp->PendingReturned && InDriverStack(Irp)) {
            IoMarkIrpPending(Irp);
        }
    }
    SetFlags(Irp, Flags(Irp) | kCompleted);
    if (Flags(Irp) & kThreaded) FinishThreadedIrp(Irp, callSite);
}

VOID IoAcquireCancelSpinLock(PKIRQL Irql, NtCallSite callSite)
{
    KeAcquireSpinLock(&cancelSpinLock, Irql, callSite);
}

VOID IoReleaseCancelSpinLock(KIRQL Irql, NtCallSite callSite)
{
    KeReleaseSpinLock(&cancelSpinLock, Irql, callSite);
}

BOOLEAN IoCancelIrp(PIRP Irp)
{
    CheckIrp(Irp, NtCallSite::Current());
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    std::atomic_ref<BOOLEAN>(Irp->Cancel).store(TRUE);
    PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, nullptr);
    if (routine == nullptr) {
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    // The routine releases the cancel spin lock with IoReleaseCancelSpinLock(Irp->CancelIrql).
    Irp->CancelIrql = irql;
    PDEVICE_OBJECT device = InDriverStack(Irp) ? Irp->Tail.Overlay.CurrentStackLocation->DeviceObject : nullptr;
    routine(device, Irp);
    return TRUE;
}

namespace nimbra::host {

size_t LiveIrpCount()
{
    IrpTable& table = TheTable();
    std::lock_guard guard(table.lock);
    size_t live = 0;
    for (const auto& [irp, record] : table.initialized) live += (record.flags & kAllocated) != 0;
    return live;
}

}  // namespace nimbra::host
