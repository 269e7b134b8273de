// Kernel services the driver uses: pool, IRQL, spin locks and interlocked lists, dispatcher
// objects, deferred procedure calls, system threads, time, request objects (IRPs), memory
// descriptor lists, the registry and debug output. Declared from what the driver relies on;
// host/kernel implements them.
#pragma once

#include <atomic>

#include "platform/nt_pool.h"
#include "platform/nt_types.h"

// ---------------------------------------------------------------------------------------------
// Processor modes, IRQL

typedef CCHAR KPROCESSOR_MODE;
// These are the values passed as WaitMode and AccessMode and stored in an IRP's RequestorMode.
enum : KPROCESSOR_MODE { KernelMode = 0, UserMode = 1 };

// PASSIVE_LEVEL and LOW_LEVEL are both 0; code that may page or wait runs at that level.
#define PASSIVE_LEVEL 0
#define LOW_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2
#define HIGH_LEVEL 15

// KeRaiseIrql stores the previous level in OldIrql for the matching KeLowerIrql. PAGED_CODE below
// calls KeCheckPagedCode with no argument, so NT_CALLSITE needs nothing from callers.
KIRQL KeGetCurrentIrql();
VOID KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql, NT_CALLSITE);
VOID KeLowerIrql(KIRQL NewIrql, NT_CALLSITE);

// Checked: the routine must run where paging is allowed (IRQL at most APC_LEVEL).
VOID KeCheckPagedCode(NT_CALLSITE);
#define PAGED_CODE() KeCheckPagedCode()

// Never returns, so nothing after a call to it runs.
[[noreturn]] VOID KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR P1, ULONG_PTR P2, ULONG_PTR P3, ULONG_PTR P4,
                               NT_CALLSITE);

// ---------------------------------------------------------------------------------------------
// Doubly linked lists

inline VOID InitializeListHead(PLIST_ENTRY ListHead)
{
    // An empty list is a head linked to itself both ways, which is exactly what IsListEmpty tests.
    ListHead->Flink = ListHead->Blink = ListHead;
}

inline BOOLEAN IsListEmpty(const LIST_ENTRY* ListHead)
{
    return ListHead->Flink == ListHead;
}

inline BOOLEAN RemoveEntryList(PLIST_ENTRY Entry)
{
    // Joins the entry's two neighbours and leaves the entry's own links stale. Returns TRUE when
    // the list is left empty, since only then are both neighbours the head.
    PLIST_ENTRY flink = Entry->Flink;
    PLIST_ENTRY blink = Entry->Blink;
    blink->Flink = flink;
    flink->Blink = blink;
    return flink == blink;
}

inline PLIST_ENTRY RemoveHeadList(PLIST_ENTRY ListHead)
{
    // On an empty list Flink is the head itself, which is then unlinked from itself and returned
    // as if it were an entry, so callers test IsListEmpty first.
    PLIST_ENTRY entry = ListHead->Flink;
    RemoveEntryList(entry);
    return entry;
}

inline VOID InsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry)
{
    // Links the entry between the old tail and the head, so RemoveHeadList gives entries back in
    // insertion order.
    PLIST_ENTRY blink = ListHead->Blink;
    Entry->Flink = ListHead;
    Entry->Blink = blink;
    blink->Flink = Entry;
    ListHead->Blink = Entry;
}

inline VOID InsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry)
{
    // Links the entry right after the head, so it is the next one RemoveHeadList returns.
    PLIST_ENTRY flink = ListHead->Flink;
    Entry->Flink = flink;
    Entry->Blink = ListHead;
    flink->Blink = Entry;
    ListHead->Flink = Entry;
}

// ---------------------------------------------------------------------------------------------
// Spin locks and interlocked operations

typedef ULONG_PTR KSPIN_LOCK;
typedef KSPIN_LOCK* PKSPIN_LOCK;

// KeAcquireSpinLock raises to DISPATCH_LEVEL and saves the old level for KeReleaseSpinLock. The
// AtDpcLevel pair neither raises nor lowers and is for callers already at DISPATCH_LEVEL.
VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock);
VOID KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql, NT_CALLSITE);
VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql, NT_CALLSITE);
VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock, NT_CALLSITE);
VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock, NT_CALLSITE);

// Return the old list tail (head) or null when the list was empty.
PLIST_ENTRY ExInterlockedInsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry, PKSPIN_LOCK Lock);
// Each call holds Lock around one list operation, so every access to a list used this way must go
// through the same lock.
PLIST_ENTRY ExInterlockedInsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry, PKSPIN_LOCK Lock);
// Returns the removed entry, or null when the list was empty.
PLIST_ENTRY ExInterlockedRemoveHeadList(PLIST_ENTRY ListHead, PKSPIN_LOCK Lock);

inline LONG InterlockedIncrement(LONG volatile* Addend)
{
    // Uses atomic_ref with its default sequentially consistent order. fetch_add returns the old
    // value, so adding 1 gives the new one; the decrement mirrors this.
    return std::atomic_ref<LONG>(*const_cast<LONG*>(Addend)).fetch_add(1) + 1;
}
inline LONG InterlockedDecrement(LONG volatile* Addend)
{
    return std::atomic_ref<LONG>(*const_cast<LONG*>(Addend)).fetch_sub(1) - 1;
}
inline LONG InterlockedExchange(LONG volatile* Target, LONG Value)
{
    // Returns the value Target held before the exchange.
    return std::atomic_ref<LONG>(*const_cast<LONG*>(Target)).exchange(Value);
}
inline LONG InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange, LONG Comparand)
{
    // On failure, compare_exchange_strong writes the current value into Comparand; on success,
    // Comparand already equals it. Returning Comparand therefore always yields the value before
    // the call. With 5 stored, Exchange 9 and Comparand 5, it stores 9 and returns 5. With
    // Comparand 4, it stores nothing and returns 5.
    std::atomic_ref<LONG>(*const_cast<LONG*>(Destination)).compare_exchange_strong(Comparand, Exchange);
    return Comparand;
}
inline PVOID InterlockedExchangePointer(PVOID volatile* Target, PVOID Value)
{
    return std::atomic_ref<PVOID>(*const_cast<PVOID*>(Target)).exchange(Value);
}
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* Destination, PVOID Exchange, PVOID Comparand)
{
    // Same contract as InterlockedCompareExchange, on a pointer: compare the result with Comparand
    // to learn whether the store happened.
    std::atomic_ref<PVOID>(*const_cast<PVOID*>(Destination)).compare_exchange_strong(Comparand, Exchange);
    return Comparand;
}

// ---------------------------------------------------------------------------------------------
// Dispatcher objects. Plain words in the caller's memory, initialised in place; a waiting
// thread parks on the object's address. Sizes are those of the 64-bit platform.

typedef struct _DISPATCHER_HEADER {
    // Four bytes and SignalState fill 8 bytes, and the 16-byte WaitListHead brings the header to
    // 24, the size asserted for KEVENT.
    UCHAR Type;
    UCHAR Signalling;
    UCHAR Size;
    UCHAR DpcActive;
    // For an event, nonzero while signalled; for a semaphore, its current count.
    LONG SignalState;
    LIST_ENTRY WaitListHead;  // the kernel's own bookkeeping of the object
} DISPATCHER_HEADER;

typedef struct _KEVENT {
    DISPATCHER_HEADER Header;
} KEVENT, *PKEVENT, *PRKEVENT;

typedef struct _KSEMAPHORE {
    DISPATCHER_HEADER Header;
    // The highest count KeReleaseSemaphore may raise the semaphore to. 24 + 4 is padded to 32.
    LONG Limit;
} KSEMAPHORE, *PKSEMAPHORE, *PRKSEMAPHORE;

typedef struct _KTHREAD KTHREAD, *PKTHREAD, *PRKTHREAD;
typedef PKTHREAD PETHREAD;

typedef struct _KMUTEX {
    DISPATCHER_HEADER Header;
    LIST_ENTRY MutantListEntry;
    // The owning thread. A thread that owns the mutex may wait on it again, and must then release
    // it as many times.
    PKTHREAD OwnerThread;
    BOOLEAN Abandoned;
    UCHAR ApcDisable;
} KMUTEX, *PKMUTEX, *PRKMUTEX;

typedef struct _FAST_MUTEX {
    LONG Count;
    PVOID Owner;
    ULONG Contention;
    KEVENT Event;
    // The IRQL that ExAcquireFastMutex raised from, which ExReleaseFastMutex restores. A fast
    // mutex is not recursive.
    ULONG OldIrql;
} FAST_MUTEX, *PFAST_MUTEX;

static_assert(sizeof(KEVENT) == 24);
static_assert(sizeof(KSEMAPHORE) == 32);
static_assert(sizeof(KMUTEX) == 56);
// Traced: Count plus padding and Owner reach 16, Contention plus padding 24, the event 48, and
// OldIrql plus padding 56.
static_assert(sizeof(FAST_MUTEX) == 56);

// A notification event stays signalled and releases every waiter until it is reset. A
// synchronization event releases one waiter and resets itself.
typedef enum _EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 } EVENT_TYPE;
typedef enum _KWAIT_REASON { Executive = 0, Suspended = 5, UserRequest = 6 } KWAIT_REASON;

VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State);
// KeSetEvent returns the previous state; Wait TRUE promises that a wait call follows at once.
LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait, NT_CALLSITE);
// KeResetEvent returns the previous state; KeClearEvent returns nothing.
LONG KeResetEvent(PRKEVENT Event);
VOID KeClearEvent(PRKEVENT Event);
LONG KeReadStateEvent(PRKEVENT Event);

// Count is the initial count and Limit the highest it may reach. KeReleaseSemaphore adds
// Adjustment and returns the count before the addition.
VOID KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit);
LONG KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY Increment, LONG Adjustment, BOOLEAN Wait,
                        NT_CALLSITE);
LONG KeReadStateSemaphore(PRKSEMAPHORE Semaphore);

VOID KeInitializeMutex(PRKMUTEX Mutex, ULONG Level);
LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait, NT_CALLSITE);
LONG KeReadStateMutex(PRKMUTEX Mutex);

// Acquisition raises to APC_LEVEL, so code holding a fast mutex runs with APCs blocked.
VOID ExInitializeFastMutex(PFAST_MUTEX FastMutex);
VOID ExAcquireFastMutex(PFAST_MUTEX FastMutex, NT_CALLSITE);
VOID ExReleaseFastMutex(PFAST_MUTEX FastMutex, NT_CALLSITE);

// Object: a KEVENT, KSEMAPHORE or KMUTEX. Timeout: null waits forever; negative is relative in
// 100 ns units of the interrupt-time clock; zero polls. Returns STATUS_SUCCESS or STATUS_TIMEOUT.
NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                               BOOLEAN Alertable, PLARGE_INTEGER Timeout, NT_CALLSITE);

// ---------------------------------------------------------------------------------------------
// Deferred procedure calls

typedef struct _KDPC KDPC, *PKDPC, *PRKDPC;
// The routine a DPC runs at DISPATCH_LEVEL, given the DeferredContext passed to KeInitializeDpc
// and the two arguments passed to KeInsertQueueDpc.
typedef VOID KDEFERRED_ROUTINE(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2);
typedef KDEFERRED_ROUTINE* PKDEFERRED_ROUTINE;

struct _KDPC {
    UCHAR Type;
    UCHAR Importance;
    USHORT Number;
    LIST_ENTRY DpcListEntry;
    PKDEFERRED_ROUTINE DeferredRoutine;
    PVOID DeferredContext;
    PVOID SystemArgument1;
    PVOID SystemArgument2;
    PVOID DpcData;  // non-null while queued
};
// 1 + 1 + 2 padded to 8, the 16-byte list entry to 24, then five pointers: 64.
static_assert(sizeof(KDPC) == 64);

VOID KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext);
// Returns FALSE and changes nothing when the DPC is already queued. KeRemoveQueueDpc returns TRUE
// only if it took the DPC off the queue before it ran.
BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2);
BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc);
// Waits until every DPC queued so far has run.
VOID KeFlushQueuedDpcs();

// ---------------------------------------------------------------------------------------------
// Extended processor state: the vector registers beyond the legacy SSE ones (AVX, AVX-512),
// which kernel-mode code may use only between a save and its restore on the same thread. The
// legacy SSE (XMM) registers need no save on x64.

#define XSTATE_MASK_AVX (1ULL << 2)                                   // upper halves of YMM
// The same bits as kAvxState and kAvx512State in CpuFeaturesFromCpuid, so a feature reported there
// can be saved with the matching mask here.
#define XSTATE_MASK_AVX512 ((1ULL << 5) | (1ULL << 6) | (1ULL << 7))  // opmasks, upper ZMM, ZMM16-31

typedef struct _XSAVE_AREA XSAVE_AREA, *PXSAVE_AREA;

typedef struct _XSTATE_CONTEXT {
    // The components saved. Area and Buffer point at the memory holding them, and Length gives its
    // size.
    ULONG64 Mask;
    ULONG Length;
    ULONG Reserved1;
    PXSAVE_AREA Area;
    PVOID Buffer;
} XSTATE_CONTEXT, *PXSTATE_CONTEXT;

typedef struct _XSTATE_SAVE {
    struct _XSTATE_SAVE* Prev;  // the thread's save before this one
    PKTHREAD Thread;
    UCHAR Level;                // IRQL at the save
    XSTATE_CONTEXT XStateContext;
} XSTATE_SAVE, *PXSTATE_SAVE;

// Saves the calling thread's state of the components in Mask into XStateSave. Saves nest; each
// is restored on the same thread, the latest first. IRQL <= DISPATCH_LEVEL.
NTSTATUS KeSaveExtendedProcessorState(ULONG64 Mask, PXSTATE_SAVE XStateSave, NT_CALLSITE);
// Pass the same XSTATE_SAVE that the save filled, and only after a save that succeeded, since a
// failed save leaves nothing to restore.
VOID KeRestoreExtendedProcessorState(PXSTATE_SAVE XStateSave, NT_CALLSITE);

// Checked: the routine uses the vector registers of the components in Mask, so the calling
// thread must have saved them.
VOID KeCheckExtendedProcessorState(ULONG64 Mask, NT_CALLSITE);
// As with PAGED_CODE, the caller passes nothing for NT_CALLSITE; place it at the top of a routine
// that uses those registers.
#define VECTOR_CODE(Mask) KeCheckExtendedProcessorState(Mask)

// ---------------------------------------------------------------------------------------------
// Time. Interrupt time counts 100 ns units from the host's start on the host's rated clock.

ULONGLONG KeQueryInterruptTime();
// KeQueryInterruptTime counts steadily and suits intervals. KeQuerySystemTime gives wall-clock
// time, which can be set and so can jump.
VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime);
// Interval negative: relative, in 100 ns units. Returns STATUS_SUCCESS.
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval,
                                NT_CALLSITE);

// ---------------------------------------------------------------------------------------------
// System threads

typedef VOID KSTART_ROUTINE(PVOID StartContext);
// A system thread runs StartRoutine(StartContext) and ends by calling PsTerminateSystemThread
// itself.
typedef KSTART_ROUTINE* PKSTART_ROUTINE;
typedef struct _OBJECT_ATTRIBUTES OBJECT_ATTRIBUTES, *POBJECT_ATTRIBUTES;
typedef struct _CLIENT_ID {
    HANDLE UniqueProcess;
    HANDLE UniqueThread;
} CLIENT_ID, *PCLIENT_ID;

#define THREAD_ALL_ACCESS 0x001FFFFFUL
// The lowest of the real-time priorities. KeSetPriorityThread returns the priority it replaces.
#define LOW_REALTIME_PRIORITY 16

NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                              HANDLE ProcessHandle, PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine,
                              PVOID StartContext, NT_CALLSITE);
[[noreturn]] NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus);
PKTHREAD KeGetCurrentThread();
KPRIORITY KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority);
KPRIORITY KeQueryPriorityThread(PKTHREAD Thread);
// Closing the handle from PsCreateSystemThread does not stop the thread; it only drops the handle.
NTSTATUS ZwClose(HANDLE Handle);

// ---------------------------------------------------------------------------------------------
// Device and driver objects, file objects, IRPs

typedef struct _DEVICE_OBJECT DEVICE_OBJECT, *PDEVICE_OBJECT;
typedef struct _DRIVER_OBJECT DRIVER_OBJECT, *PDRIVER_OBJECT;
typedef struct _FILE_OBJECT FILE_OBJECT, *PFILE_OBJECT;
typedef struct _IRP IRP, *PIRP;
typedef struct _MDL MDL, *PMDL;

typedef struct _IO_STATUS_BLOCK {
    union {
        NTSTATUS Status;
        PVOID Pointer;
    };
    // Usually the number of bytes returned to the caller when the request completes.
    ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;

typedef NTSTATUS DRIVER_DISPATCH(PDEVICE_OBJECT DeviceObject, PIRP Irp);
typedef DRIVER_DISPATCH* PDRIVER_DISPATCH;
// A completion routine that returns STATUS_MORE_PROCESSING_REQUIRED stops further completion and
// leaves the IRP with that routine's driver.
typedef NTSTATUS IO_COMPLETION_ROUTINE(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
typedef IO_COMPLETION_ROUTINE* PIO_COMPLETION_ROUTINE;
typedef VOID DRIVER_CANCEL(PDEVICE_OBJECT DeviceObject, PIRP Irp);
typedef DRIVER_CANCEL* PDRIVER_CANCEL;
typedef VOID DRIVER_UNLOAD(PDRIVER_OBJECT DriverObject);
typedef DRIVER_UNLOAD* PDRIVER_UNLOAD;
typedef NTSTATUS DRIVER_INITIALIZE(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
typedef DRIVER_INITIALIZE* PDRIVER_INITIALIZE;
typedef NTSTATUS DRIVER_ADD_DEVICE(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject);
typedef DRIVER_ADD_DEVICE* PDRIVER_ADD_DEVICE;
typedef VOID DRIVER_STARTIO(PDEVICE_OBJECT DeviceObject, PIRP Irp);
typedef DRIVER_STARTIO* PDRIVER_STARTIO;
typedef VOID IO_APC_ROUTINE(PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, ULONG Reserved);
typedef IO_APC_ROUTINE* PIO_APC_ROUTINE;

typedef enum _IO_ALLOCATION_ACTION {
    // Returned by a DRIVER_CONTROL routine to say whether the object it was granted stays
    // allocated.
    KeepObject = 1,
    DeallocateObject = 2,
    DeallocateObjectKeepRegisters = 3,
} IO_ALLOCATION_ACTION;
typedef IO_ALLOCATION_ACTION DRIVER_CONTROL(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID MapRegisterBase,
                                            PVOID Context);
typedef DRIVER_CONTROL* PDRIVER_CONTROL;

// Objects the platform's records point to and the driver never touches.
typedef struct _IO_TIMER* PIO_TIMER;
typedef struct _VPB* PVPB;
typedef struct _SECTION_OBJECT_POINTERS* PSECTION_OBJECT_POINTERS;
typedef struct _FAST_IO_DISPATCH* PFAST_IO_DISPATCH;
typedef struct _DEVOBJ_EXTENSION* PDEVOBJ_EXTENSION;
typedef PVOID PSECURITY_DESCRIPTOR;
typedef ULONG DEVICE_TYPE;

// Asynchronous procedure calls: only their record, which an IRP's tail overlays.
typedef struct _KAPC KAPC, *PKAPC;
typedef VOID KNORMAL_ROUTINE(PVOID NormalContext, PVOID SystemArgument1, PVOID SystemArgument2);
typedef KNORMAL_ROUTINE* PKNORMAL_ROUTINE;
typedef VOID KKERNEL_ROUTINE(PKAPC Apc, PKNORMAL_ROUTINE* NormalRoutine, PVOID* NormalContext, PVOID* SystemArgument1,
                             PVOID* SystemArgument2);
typedef KKERNEL_ROUTINE* PKKERNEL_ROUTINE;
typedef VOID KRUNDOWN_ROUTINE(PKAPC Apc);
typedef KRUNDOWN_ROUTINE* PKRUNDOWN_ROUTINE;

struct _KAPC {
    UCHAR Type;
    UCHAR SpareByte0;
    UCHAR Size;
    UCHAR SpareByte1;
    ULONG SpareLong0;
    PKTHREAD Thread;
    LIST_ENTRY ApcListEntry;
    PKKERNEL_ROUTINE KernelRoutine;
    PKRUNDOWN_ROUTINE RundownRoutine;
    PKNORMAL_ROUTINE NormalRoutine;
    PVOID NormalContext;
    PVOID SystemArgument1;
    PVOID SystemArgument2;
    CCHAR ApcStateIndex;
    KPROCESSOR_MODE ApcMode;
    BOOLEAN Inserted;
};

// Device queues: the records a device object embeds for drivers that queue with StartIo.
typedef struct _KDEVICE_QUEUE_ENTRY {
    LIST_ENTRY DeviceListEntry;
    ULONG SortKey;
    BOOLEAN Inserted;
} KDEVICE_QUEUE_ENTRY, *PKDEVICE_QUEUE_ENTRY;

typedef struct _KDEVICE_QUEUE {
    CSHORT Type;
    CSHORT Size;
    LIST_ENTRY DeviceListHead;
    KSPIN_LOCK Lock;
    BOOLEAN Busy;
} KDEVICE_QUEUE, *PKDEVICE_QUEUE;

typedef struct _WAIT_CONTEXT_BLOCK {
    KDEVICE_QUEUE_ENTRY WaitQueueEntry;
    PDRIVER_CONTROL DeviceRoutine;
    PVOID DeviceContext;
    ULONG NumberOfMapRegisters;
    PVOID DeviceObject;
    PVOID CurrentIrp;
    PKDPC BufferChainingDpc;
} WAIT_CONTEXT_BLOCK, *PWAIT_CONTEXT_BLOCK;

typedef struct _IO_COMPLETION_CONTEXT {
    PVOID Port;
    PVOID Key;
} IO_COMPLETION_CONTEXT, *PIO_COMPLETION_CONTEXT;

typedef struct _DRIVER_EXTENSION {
    // Set by the driver's initialization routine and called once for each device the driver is
    // asked to serve.
    PDRIVER_OBJECT DriverObject;
    PDRIVER_ADD_DEVICE AddDevice;
    ULONG Count;
    UNICODE_STRING ServiceKeyName;
} DRIVER_EXTENSION, *PDRIVER_EXTENSION;

#define IRP_MJ_CREATE 0x00
#define IRP_MJ_CLOSE 0x02
#define IRP_MJ_READ 0x03
#define IRP_MJ_WRITE 0x04
#define IRP_MJ_DEVICE_CONTROL 0x0e
#define IRP_MJ_INTERNAL_DEVICE_CONTROL 0x0f
#define IRP_MJ_CLEANUP 0x12
#define IRP_MJ_POWER 0x16
#define IRP_MJ_PNP 0x1b
// Also the last index, so MajorFunction in the driver object has 0x1b + 1 = 28 slots, one per code
// up to IRP_MJ_PNP.
#define IRP_MJ_MAXIMUM_FUNCTION 0x1b

#define IO_NO_INCREMENT 0

// These are bits of an IO_STACK_LOCATION's Control byte. The INVOKE_ON bits choose when the
// completion routine in that location runs.
#define SL_PENDING_RETURNED 0x01
#define SL_INVOKE_ON_CANCEL 0x20
#define SL_INVOKE_ON_SUCCESS 0x40
#define SL_INVOKE_ON_ERROR 0x80

#define FILE_DEVICE_UNKNOWN 0x00000022
#define FILE_DEVICE_KS 0x0000002f
// USB devices use the generic unknown device type, 0x22.
#define FILE_DEVICE_USB FILE_DEVICE_UNKNOWN
#define METHOD_BUFFERED 0
#define METHOD_IN_DIRECT 1
#define METHOD_OUT_DIRECT 2
#define METHOD_NEITHER 3
#define FILE_ANY_ACCESS 0
// Packs the device type into bits 16 and up, access into bits 14-15, the function into bits 2-13
// and the method into bits 0-1. METHOD_FROM_CTL_CODE takes back the low two bits.
#define CTL_CODE(DeviceType, Function, Method, Access) \
    (((DeviceType) << 16) | ((Access) << 14) | ((Function) << 2) | (Method))
#define METHOD_FROM_CTL_CODE(ctrlCode) ((ULONG)((ctrlCode) & 3))

// Four bytes of header padded to 8, then the 32-byte Parameters union and four pointers: 72 bytes.
typedef struct _IO_STACK_LOCATION {
    UCHAR MajorFunction;
    UCHAR MinorFunction;
    UCHAR Flags;
    UCHAR Control;
    union {
        struct {
            alignas(8) ULONG OutputBufferLength;  // each field pointer-aligned, as on the platform
            alignas(8) ULONG InputBufferLength;
            alignas(8) ULONG IoControlCode;
            // For METHOD_NEITHER, the caller's input pointer, passed on as the caller gave it.
            PVOID Type3InputBuffer;
        } DeviceIoControl;
        struct {
            PVOID Argument1;
            PVOID Argument2;
            PVOID Argument3;
            PVOID Argument4;
        } Others;
    } Parameters;
    PDEVICE_OBJECT DeviceObject;
    PFILE_OBJECT FileObject;
    PIO_COMPLETION_ROUTINE CompletionRoutine;
    PVOID Context;
} IO_STACK_LOCATION, *PIO_STACK_LOCATION;

struct _IRP {
    CSHORT Type;
    USHORT Size;
    PMDL MdlAddress;
    ULONG Flags;
    union {
        PIRP MasterIrp;
        LONG IrpCount;
        // With METHOD_BUFFERED, the single buffer that the I/O manager copies input into and
        // output out of. It shares storage with MasterIrp and IrpCount.
        PVOID SystemBuffer;
    } AssociatedIrp;
    LIST_ENTRY ThreadListEntry;
    IO_STATUS_BLOCK IoStatus;
    // UserMode when the request came from an application, in which case its buffer pointers are
    // user addresses.
    KPROCESSOR_MODE RequestorMode;
    BOOLEAN PendingReturned;
    CHAR StackCount;
    // Moves in step with Tail.Overlay.CurrentStackLocation; IoSkipCurrentIrpStackLocation advances
    // both.
    CHAR CurrentLocation;
    // Set once the IRP is being cancelled, for instance by IoCancelIrp.
    BOOLEAN Cancel;
    KIRQL CancelIrql;
    CCHAR ApcEnvironment;
    UCHAR AllocationFlags;
    PIO_STATUS_BLOCK UserIosb;
    PKEVENT UserEvent;
    union {
        struct {
            union {
                PIO_APC_ROUTINE UserApcRoutine;
                PVOID IssuingProcess;
            };
            PVOID UserApcContext;
        } AsynchronousParameters;
        LARGE_INTEGER AllocationSize;
    } Overlay;
    // Read and replaced atomically through IoSetCancelRoutine, so that the cancel path and the
    // IRP's owner see each other's change.
    PDRIVER_CANCEL CancelRoutine;
    // For METHOD_NEITHER device controls, the caller's output pointer.
    PVOID UserBuffer;
    union {
        struct {
            union {
                KDEVICE_QUEUE_ENTRY DeviceQueueEntry;
                struct {
                    // Four pointers for the driver that currently owns the IRP. They overlay
                    // DeviceQueueEntry, so they are free only while the IRP is not in a device
                    // queue.
                    PVOID DriverContext[4];
                };
            };
            PETHREAD Thread;
            PCHAR AuxiliaryBuffer;
            struct {
                LIST_ENTRY ListEntry;
                union {
                    // The stack location of the driver now handling the IRP. The next lower
                    // driver's location is one entry below it, as IoGetNextIrpStackLocation
                    // computes.
                    PIO_STACK_LOCATION CurrentStackLocation;
                    ULONG PacketType;
                };
            };
            PFILE_OBJECT OriginalFileObject;
        } Overlay;
        KAPC Apc;
        PVOID CompletionKey;
    } Tail;
};

struct _DEVICE_OBJECT {
    CSHORT Type;
    USHORT Size;
    LONG ReferenceCount;
    PDRIVER_OBJECT DriverObject;
    PDEVICE_OBJECT NextDevice;
    PDEVICE_OBJECT AttachedDevice;
    PIRP CurrentIrp;
    PIO_TIMER Timer;
    ULONG Flags;
    ULONG Characteristics;
    PVPB Vpb;
    // Memory the driver asked for when it created the device, for its per-device state.
    PVOID DeviceExtension;
    DEVICE_TYPE DeviceType;
    // The number of stack locations that an IRP sent to this device needs; pass it to
    // IoAllocateIrp.
    CCHAR StackSize;
    union {
        LIST_ENTRY ListEntry;
        WAIT_CONTEXT_BLOCK Wcb;
    } Queue;
    ULONG AlignmentRequirement;
    KDEVICE_QUEUE DeviceQueue;
    KDPC Dpc;
    ULONG ActiveThreadCount;
    PSECURITY_DESCRIPTOR SecurityDescriptor;
    KEVENT DeviceLock;
    USHORT SectorSize;
    USHORT Spare1;
    PDEVOBJ_EXTENSION DeviceObjectExtension;
    PVOID Reserved;
};

struct _DRIVER_OBJECT {
    CSHORT Type;
    CSHORT Size;
    PDEVICE_OBJECT DeviceObject;
    ULONG Flags;
    PVOID DriverStart;
    ULONG DriverSize;
    PVOID DriverSection;
    PDRIVER_EXTENSION DriverExtension;
    UNICODE_STRING DriverName;
    PUNICODE_STRING HardwareDatabase;
    PFAST_IO_DISPATCH FastIoDispatch;
    PDRIVER_INITIALIZE DriverInit;
    PDRIVER_STARTIO DriverStartIo;
    PDRIVER_UNLOAD DriverUnload;
    PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
};

struct _FILE_OBJECT {
    CSHORT Type;
    CSHORT Size;
    PDEVICE_OBJECT DeviceObject;
    PVPB Vpb;
    // Two pointers that the driver owning the open file object may use for its per-open state.
    PVOID FsContext;
    PVOID FsContext2;
    PSECTION_OBJECT_POINTERS SectionObjectPointer;
    PVOID PrivateCacheMap;
    NTSTATUS FinalStatus;
    PFILE_OBJECT RelatedFileObject;  // a pin's: the filter's file object
    BOOLEAN LockOperation;
    BOOLEAN DeletePending;
    BOOLEAN ReadAccess;
    BOOLEAN WriteAccess;
    BOOLEAN DeleteAccess;
    BOOLEAN SharedRead;
    BOOLEAN SharedWrite;
    BOOLEAN SharedDelete;
    ULONG Flags;
    UNICODE_STRING FileName;  // a pin's: the pin object class, then its connect request and format
    LARGE_INTEGER CurrentByteOffset;
    ULONG Waiters;
    ULONG Busy;
    PVOID LastLock;
    KEVENT Lock;
    KEVENT Event;
    PIO_COMPLETION_CONTEXT CompletionContext;
    KSPIN_LOCK IrpListLock;
    LIST_ENTRY IrpList;
    PVOID FileObjectExtension;
};

inline PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP Irp)
{
    // The stack grows downward, so the next location is one entry below the current one.
    return Irp->Tail.Overlay.CurrentStackLocation;
}

inline PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP Irp)
{
    return Irp->Tail.Overlay.CurrentStackLocation - 1;
}

inline VOID IoCopyCurrentIrpStackLocationToNext(PIRP Irp)
{
    // Copies every field, then clears the completion routine, its context and Control so the lower
    // location does not call this driver's routine. Call IoSetCompletionRoutine after the copy,
    // since the copy would clear it.
    PIO_STACK_LOCATION current = IoGetCurrentIrpStackLocation(Irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    *next = *current;
    next->CompletionRoutine = nullptr;
    next->Context = nullptr;
    next->Control = 0;
}

inline VOID IoSkipCurrentIrpStackLocation(PIRP Irp)
{
    // IoCallDriver moves the IRP one location down before calling the lower driver. Advancing
    // first makes the lower driver see this driver's own location, so no completion routine is set
    // in this case.
    Irp->CurrentLocation++;
    Irp->Tail.Overlay.CurrentStackLocation++;
}

inline VOID IoSetCompletionRoutine(PIRP Irp, PIO_COMPLETION_ROUTINE CompletionRoutine, PVOID Context,
                                   BOOLEAN InvokeOnSuccess, BOOLEAN InvokeOnError, BOOLEAN InvokeOnCancel)
{
    // Writes into the next, lower location. With all three flags FALSE, Control ends up 0 and the
    // routine is never invoked.
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    next->CompletionRoutine = CompletionRoutine;
    next->Context = Context;
    next->Control = 0;
    if (InvokeOnSuccess) next->Control |= SL_INVOKE_ON_SUCCESS;
    if (InvokeOnError) next->Control |= SL_INVOKE_ON_ERROR;
    if (InvokeOnCancel) next->Control |= SL_INVOKE_ON_CANCEL;
}

inline VOID IoMarkIrpPending(PIRP Irp)
{
    // Marks this driver's location; a dispatch routine that returns STATUS_PENDING must call this
    // first.
    IoGetCurrentIrpStackLocation(Irp)->Control |= SL_PENDING_RETURNED;
}

inline PDRIVER_CANCEL IoSetCancelRoutine(PIRP Irp, PDRIVER_CANCEL NewCancelRoutine)
{
    // Returns the routine that was set. A null return when clearing means the cancel path has
    // already taken it.
    return reinterpret_cast<PDRIVER_CANCEL>(InterlockedExchangePointer(
        reinterpret_cast<PVOID volatile*>(&Irp->CancelRoutine), reinterpret_cast<PVOID>(NewCancelRoutine)));
}

USHORT IoSizeOfIrp(CCHAR StackSize);
// StackSize is usually the target device's StackSize. IoFreeIrp is for IRPs from here, not for
// ones built by IoBuildDeviceIoControlRequest.
PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota, NT_CALLSITE);
VOID IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize);
VOID IoReuseIrp(PIRP Irp, NTSTATUS Status);
VOID IoFreeIrp(PIRP Irp, NT_CALLSITE);
// Builds a request that, when completed, stores its status in IoStatusBlock, signals Event and is
// freed by the I/O manager. Internal selects IRP_MJ_INTERNAL_DEVICE_CONTROL.
PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                   ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                   BOOLEAN InternalDeviceIoControl, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock,
                                   NT_CALLSITE);
// When this returns STATUS_PENDING, the request finishes later; for an IRP from
// IoBuildDeviceIoControlRequest, the caller then waits on Event before reading IoStatusBlock.
NTSTATUS IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp, NT_CALLSITE);
VOID IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost, NT_CALLSITE);
#define IoCallDriver(a, b) IofCallDriver(a, b)
#define IoCompleteRequest(a, b) IofCompleteRequest(a, b)
BOOLEAN IoCancelIrp(PIRP Irp);
// The single cancel lock, held at DISPATCH_LEVEL. A cancel routine is called holding it and
// releases it with the IRP's CancelIrql.
VOID IoAcquireCancelSpinLock(PKIRQL Irql, NT_CALLSITE);
VOID IoReleaseCancelSpinLock(KIRQL Irql, NT_CALLSITE);

// ---------------------------------------------------------------------------------------------
// Memory descriptor lists

#define MDL_MAPPED_TO_SYSTEM_VA 0x0001
#define MDL_PAGES_LOCKED 0x0002
#define MDL_SOURCE_IS_NONPAGED_POOL 0x0004

// StartVa is page-aligned and ByteOffset is the start within that page. StartVa 0x5000 with
// ByteOffset 0x10 gives a buffer at 0x5010, as MmGetMdlVirtualAddress computes.
struct _MDL {
    PMDL Next;
    CSHORT Size;
    CSHORT MdlFlags;
    PVOID Process;
    PVOID MappedSystemVa;
    PVOID StartVa;
    ULONG ByteCount;
    ULONG ByteOffset;
};

typedef enum _MM_PAGE_PRIORITY { LowPagePriority = 0, NormalPagePriority = 16, HighPagePriority = 32 } MM_PAGE_PRIORITY;
typedef enum _LOCK_OPERATION { IoReadAccess = 0, IoWriteAccess = 1, IoModifyAccess = 2 } LOCK_OPERATION;

// Describes the buffer only. Its pages must still be locked with MmProbeAndLockPages, or filled in
// with MmBuildMdlForNonPagedPool, before they are mapped.
PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN ChargeQuota, PIRP Irp,
                   NT_CALLSITE);
VOID IoFreeMdl(PMDL Mdl, NT_CALLSITE);
VOID MmBuildMdlForNonPagedPool(PMDL Mdl);
VOID MmProbeAndLockPages(PMDL Mdl, KPROCESSOR_MODE AccessMode, LOCK_OPERATION Operation);
VOID MmUnlockPages(PMDL Mdl);
PVOID MmMapLockedPages(PMDL Mdl, KPROCESSOR_MODE AccessMode);
VOID MmUnmapLockedPages(PVOID BaseAddress, PMDL Mdl);
inline PVOID MmGetMdlVirtualAddress(PMDL Mdl)
{
    return static_cast<PUCHAR>(Mdl->StartVa) + Mdl->ByteOffset;
}
inline ULONG MmGetMdlByteCount(PMDL Mdl)
{
    return Mdl->ByteCount;
}
inline PVOID MmGetSystemAddressForMdlSafe(PMDL Mdl, ULONG /*Priority*/)
{
    // A buffer that is already mapped, or built from nonpaged pool, is returned through
    // MappedSystemVa without a new mapping; otherwise the locked pages are mapped now. Priority is
    // ignored.
    if (Mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) return Mdl->MappedSystemVa;
    return MmMapLockedPages(Mdl, KernelMode);
}

// ---------------------------------------------------------------------------------------------
// Registry

#define RTL_REGISTRY_ABSOLUTE 0
#define REG_NONE 0
#define REG_SZ 1
#define REG_BINARY 3
#define REG_DWORD 4

#define RTL_QUERY_REGISTRY_SUBKEY 0x00000001
#define RTL_QUERY_REGISTRY_TOPKEY 0x00000002
#define RTL_QUERY_REGISTRY_REQUIRED 0x00000004
#define RTL_QUERY_REGISTRY_NOVALUE 0x00000008
#define RTL_QUERY_REGISTRY_NOEXPAND 0x00000010
// The entry's EntryContext is the destination itself, and no query routine is called; for a
// REG_DWORD it points to a ULONG.
#define RTL_QUERY_REGISTRY_DIRECT 0x00000020
#define RTL_QUERY_REGISTRY_DELETE 0x00000040
// With DIRECT: the value must be of the type in the high byte of DefaultType, else the query
// fails with STATUS_OBJECT_TYPE_MISMATCH before anything is stored.
#define RTL_QUERY_REGISTRY_TYPECHECK 0x00000100
// The required type sits in bits 24-31 of DefaultType: REG_DWORD << 24 is 0x04000000, combined
// with the default's own type in the low bits.
#define RTL_QUERY_REGISTRY_TYPECHECK_SHIFT 24
#define RTL_QUERY_REGISTRY_TYPECHECK_MASK (0xFFu << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT)

typedef NTSTATUS RTL_QUERY_REGISTRY_ROUTINE(PWSTR ValueName, ULONG ValueType, PVOID ValueData, ULONG ValueLength,
                                            PVOID Context, PVOID EntryContext);
typedef RTL_QUERY_REGISTRY_ROUTINE* PRTL_QUERY_REGISTRY_ROUTINE;

// A query table is an array of these, ending in an entry whose QueryRoutine and Name are both
// null.
typedef struct _RTL_QUERY_REGISTRY_TABLE {
    PRTL_QUERY_REGISTRY_ROUTINE QueryRoutine;
    ULONG Flags;
    PWSTR Name;
    PVOID EntryContext;
    ULONG DefaultType;
    PVOID DefaultData;
    ULONG DefaultLength;
} RTL_QUERY_REGISTRY_TABLE, *PRTL_QUERY_REGISTRY_TABLE;

// RTL_REGISTRY_ABSOLUTE makes Path a full registry path. Context is passed to every query routine
// the table calls.
NTSTATUS RtlQueryRegistryValues(ULONG RelativeTo, PCWSTR Path, PRTL_QUERY_REGISTRY_TABLE QueryTable, PVOID Context,
                                PVOID Environment, NT_CALLSITE);
NTSTATUS RtlWriteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName, ULONG ValueType, PVOID ValueData,
                               ULONG ValueLength);

// ---------------------------------------------------------------------------------------------
// Debug output

ULONG DbgPrint(PCSTR Format, ...) __attribute__((format(printf, 1, 2)));
