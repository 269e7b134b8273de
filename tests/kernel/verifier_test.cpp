// Each verifier rule fails loudly, naming the rule and the caller.
#include <gtest/gtest.h>

#include <thread>

#include "host/kernel/host_kernel.h"

using namespace nimbra::host;

namespace {

TEST(VerifierDeathTest, BlockingWaitAtDispatchLevel)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, TRUE);
    // A zero timeout is only a poll; -1 is a relative timeout of one 100 ns unit, which still
    // counts as a real wait.
    LARGE_INTEGER zero{};
    LARGE_INTEGER tick;
    tick.QuadPart = -1;
    {
        ScopedIrql dispatch(DISPATCH_LEVEL);
        // The event was created signalled (TRUE), so the poll succeeds at once and the verifier
        // lets it pass.
        EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);  // a poll
    }
    // Each death message names the rule and then, in parentheses, the caller's file and line,
    // which the regex checks through "verifier_test.cpp:".
    EXPECT_DEATH(
        {
            ScopedIrql dispatch(DISPATCH_LEVEL);
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &tick);
        },
        "wait at DISPATCH_LEVEL with a non-zero timeout \\(.*verifier_test.cpp:");
    // A null timeout means waiting without limit, which the same rule refuses.
    EXPECT_DEATH(
        {
            ScopedIrql dispatch(DISPATCH_LEVEL);
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        },
        "wait at DISPATCH_LEVEL with a non-zero timeout");
}

TEST(VerifierDeathTest, SpinLockReleasedTwiceOrAtTheWrongIrql)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    // After the first release the IRQL is back where it was, so it is raised to DISPATCH_LEVEL by
    // hand, leaving the second release as the only rule broken.
    EXPECT_DEATH(
        {
            KIRQL old;
            KeAcquireSpinLock(&lock, &old);
            KeReleaseSpinLock(&lock, old);
            SetCurrentIrql(DISPATCH_LEVEL);
            KeReleaseSpinLock(&lock, old);
        },
        "spin lock released twice or not held \\(.*verifier_test.cpp:");
    // Lowering to PASSIVE_LEVEL while the lock is held makes the release happen at the wrong IRQL.
    EXPECT_DEATH(
        {
            KIRQL old;
            KeAcquireSpinLock(&lock, &old);
            KeLowerIrql(PASSIVE_LEVEL);
            KeReleaseSpinLock(&lock, old);
        },
        "spin lock released at an IRQL other than DISPATCH_LEVEL");
    // Passing HIGH_LEVEL as the IRQL to return to would raise rather than lower from
    // DISPATCH_LEVEL.
    EXPECT_DEATH(
        {
            KIRQL old;
            KeAcquireSpinLock(&lock, &old);
            KeReleaseSpinLock(&lock, HIGH_LEVEL);
        },
        "spin lock release lowers to a wrong IRQL");
}

TEST(VerifierDeathTest, MutexReleasedByAThreadThatDoesNotOwnIt)
{
    // The helper thread's wait acquires the mutex and that thread ends still owning it, so the
    // release from this thread breaks the ownership rule.
    EXPECT_DEATH(
        {
            KMUTEX mutex;
            KeInitializeMutex(&mutex, 0);
            std::thread([&] { KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr); }).join();
            KeReleaseMutex(&mutex, FALSE);
        },
        "mutex released by a thread that does not own it \\(.*verifier_test.cpp:");
}

TEST(VerifierDeathTest, SemaphoreReleasedPastItsLimit)
{
    // Count 1 with limit 1: releasing one more would take the count to 2, and the message names
    // STATUS_SEMAPHORE_LIMIT_EXCEEDED.
    EXPECT_DEATH(
        {
            KSEMAPHORE semaphore;
            KeInitializeSemaphore(&semaphore, 1, 1);
            KeReleaseSemaphore(&semaphore, 0, 1, FALSE);
        },
        "STATUS_SEMAPHORE_LIMIT_EXCEEDED");
}

// Completes the request inside dispatch, so any later completion by the caller is a second one.
NTSTATUS CompleteAtOnce(PDEVICE_OBJECT, PIRP irp)
{
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

// Marks the request pending and returns without completing it, so the driver still owns it.
NTSTATUS KeepPending(PDEVICE_OBJECT, PIRP irp)
{
    IoMarkIrpPending(irp);
    return STATUS_PENDING;
}

TEST(VerifierDeathTest, IrpCompletedTwiceOrFreedWhileADriverOwnsIt)
{
    // Static so the captureless send lambda can use them without capturing anything.
    static DRIVER_OBJECT driver{};
    static DEVICE_OBJECT device{};
    device.DriverObject = &driver;
    device.StackSize = 1;
    driver.MajorFunction[IRP_MJ_DEVICE_CONTROL] = CompleteAtOnce;
    driver.MajorFunction[IRP_MJ_READ] = KeepPending;
    auto send = [](UCHAR major) {
        // One stack location matches the device's StackSize of 1; filling the next location before
        // IoCallDriver makes it the location the dispatch routine sees.
        PIRP irp = IoAllocateIrp(1, FALSE);
        IoGetNextIrpStackLocation(irp)->MajorFunction = major;
        IoCallDriver(&device, irp);
        return irp;
    };
    // The device-control route already completed the request in CompleteAtOnce.
    EXPECT_DEATH(IoCompleteRequest(send(IRP_MJ_DEVICE_CONTROL), IO_NO_INCREMENT),
                 "IRP completed twice \\(.*verifier_test.cpp:");
    // The read route left the request pending.
    EXPECT_DEATH(IoFreeIrp(send(IRP_MJ_READ)), "IRP freed while a driver owns it \\(.*verifier_test.cpp:");
    // Freeing a completed request once is allowed; the second free is the fault.
    EXPECT_DEATH(
        {
            PIRP irp = send(IRP_MJ_DEVICE_CONTROL);
            IoFreeIrp(irp);
            IoFreeIrp(irp);
        },
        "IRP freed twice");
}

TEST(VerifierDeathTest, PoolFreedTwiceOrNotFromThePool)
{
    EXPECT_DEATH(
        {
            PVOID block = ExAllocatePool(NonPagedPool, 8);
            ExFreePool(block);
            ExFreePool(block);
        },
        "pool freed twice \\(.*verifier_test.cpp:");
    // A static array never came from ExAllocatePool.
    EXPECT_DEATH(
        {
            static char notPool[8];
            ExFreePool(notPool);
        },
        "pool freed not from the pool");
}

// The 48-byte block is never freed; the report's second line gives its size and the allocating
// call's file and line.
TEST(VerifierDeathTest, PoolStillAllocatedAtUnloadNamesTheAllocatingLine)
{
    EXPECT_DEATH(
        {
            ExAllocatePool(NonPagedPool, 48);
            CheckDriverUnloaded();
        },
        "pool still allocated at driver unload.*\n.*48 bytes from .*verifier_test.cpp:[0-9]+");
}

// Waits without a timeout on the context, here an event nothing sets, so the thread is still
// running when the unload check runs.
VOID WaitForeverRoutine(PVOID context)
{
    KeWaitForSingleObject(context, Executive, KernelMode, FALSE, nullptr);
}

TEST(VerifierDeathTest, SystemThreadStillRunningAtUnload)
{
    EXPECT_DEATH(
        {
            static KEVENT never;
            KeInitializeEvent(&never, NotificationEvent, FALSE);
            HANDLE handle;
            PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, WaitForeverRoutine, &never);
            ZwClose(handle);
            CheckDriverUnloaded();
        },
        "system thread still running at driver unload.*\n.*created at .*verifier_test.cpp:");
}

TEST(VerifierDeathTest, PagedCodeAboveApcLevel)
{
    {
        ScopedIrql apc(APC_LEVEL);
        // APC_LEVEL is the highest IRQL PAGED_CODE accepts.
        PAGED_CODE();
    }
    // The raise is never undone because the process dies at PAGED_CODE.
    EXPECT_DEATH(
        {
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            PAGED_CODE();
        },
        "PAGED_CODE above APC_LEVEL \\(.*verifier_test.cpp:");
}

// A driver that reports more output than the caller's buffer takes, for a buffered request.
NTSTATUS OverstatingDispatch(PDEVICE_OBJECT, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    irp->IoStatus.Status = STATUS_SUCCESS;
    // One byte more than the output buffer length the request carries.
    irp->IoStatus.Information = stack->Parameters.DeviceIoControl.OutputBufferLength + 1;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

TEST(VerifierDeathTest, BufferedRequestCompletedWithMoreInformationThanItsOutputBuffer)
{
    static DRIVER_OBJECT driver;
    static DEVICE_OBJECT device;
    driver.MajorFunction[IRP_MJ_DEVICE_CONTROL] = OverstatingDispatch;
    device.DriverObject = &driver;
    device.StackSize = 1;
    // A device-control code whose transfer type is METHOD_BUFFERED, the type whose output is
    // copied back to the caller's buffer.
    const ULONG buffered = CTL_CODE(FILE_DEVICE_UNKNOWN, 0xC13, METHOD_BUFFERED, 0);
    // Builds a request with a 4-byte input and, for a non-zero length, the 8-byte output buffer;
    // the IO_STATUS_BLOCK is read right after the call, which works because each dispatch routine
    // here completes the request before returning.
    auto send = [&](ULONG code, ULONG outputLength) {
        char input[4] = {};
        char output[8] = {};
        KEVENT done;
        IO_STATUS_BLOCK status{};
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        PIRP irp = IoBuildDeviceIoControlRequest(code, &device, input, sizeof input, outputLength ? output : nullptr,
                                                 outputLength, FALSE, &done, &status);
        IofCallDriver(&device, irp);
        return status.Information;
    };
    // A failure status copies nothing back, so its Information is not held to the buffer.
    driver.MajorFunction[IRP_MJ_DEVICE_CONTROL] = [](PDEVICE_OBJECT, PIRP irp) -> NTSTATUS {
        irp->IoStatus.Status = STATUS_INVALID_PARAMETER;
        irp->IoStatus.Information = 100;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_INVALID_PARAMETER;
    };
    EXPECT_EQ(send(buffered, 0), 100u);
    driver.MajorFunction[IRP_MJ_DEVICE_CONTROL] = OverstatingDispatch;
    // METHOD_NEITHER copies nothing back, so Information 1 over a zero length passes.
    EXPECT_EQ(send(CTL_CODE(FILE_DEVICE_UNKNOWN, 0xC13, METHOD_NEITHER, 0), 0), 1u);  // nothing is copied
    // With a zero-length output, Information 1 exceeds it; the message ends with both numbers.
    EXPECT_DEATH(send(buffered, 0),
                 "METHOD_BUFFERED request completed with Information above its OutputBufferLength "
                 "\\(.*verifier_test.cpp:.*Information 1, OutputBufferLength 0");
    // With the 8-byte buffer, OutputBufferLength + 1 gives 9.
    EXPECT_DEATH(send(buffered, 8), "Information 9, OutputBufferLength 8");
}

TEST(VerifierDeathTest, DirectRegistryQueryWithoutTypeCheckMeetsAnotherType)
{
    const char16_t key[] = u"\\Registry\\MACHINE\\SOFTWARE\\VerifierTest";
    // Cleared first and last because the registry is shared by every test in the process.
    ClearRegistry();
    CreateRegistryKey(key);
    char16_t text[] = u"twenty";
    ASSERT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, key, u"Text", REG_SZ, text, sizeof text), STATUS_SUCCESS);
    char16_t name[] = u"Text";
    LONG result = 0;
    RTL_QUERY_REGISTRY_TABLE table[2] = {};
    // DIRECT without TYPECHECK would copy the REG_SZ data through a pointer to a LONG; the message
    // names the value and its type, REG_SZ being 1.
    table[0].Flags = RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_REQUIRED;
    table[0].Name = name;
    table[0].EntryContext = &result;
    table[0].DefaultType = REG_NONE;
    EXPECT_DEATH(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, key, table, nullptr, nullptr),
                 "registry query would write a value of another type through the caller's pointer "
                 "\\(.*verifier_test.cpp:.*\"Text\" without TYPECHECK meets type 1");
    // With the type check the same query is refused and writes nothing.
    table[0].Flags |= RTL_QUERY_REGISTRY_TYPECHECK;
    table[0].DefaultType = REG_DWORD << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT;
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, key, table, nullptr, nullptr), STATUS_OBJECT_TYPE_MISMATCH);
    // The refused query left result at its starting 0.
    EXPECT_EQ(result, 0);
    ClearRegistry();
}

TEST(VerifierDeathTest, KeBugCheckExNamesItsCode)
{
    // The code is printed as 0x followed by eight lower-case hex digits.
    EXPECT_DEATH(KeBugCheckEx(0xDEAD, 1, 2, 3, 4), "KeBugCheckEx \\(.*verifier_test.cpp:.*code 0x0000dead");
}

// Extended processor state: vector code inside saves, nested and restored latest first on the
// saving thread, at DISPATCH_LEVEL at most.
TEST(VerifierDeathTest, VectorCodeWithoutSavedState)
{
    {
        XSTATE_SAVE outer;
        XSTATE_SAVE inner;
        // Saves nest: AVX first, then AVX512 on top of it.
        ASSERT_EQ(KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &outer), STATUS_SUCCESS);
        ASSERT_EQ(KeSaveExtendedProcessorState(XSTATE_MASK_AVX512, &inner), STATUS_SUCCESS);
        // Code needing both masks runs while both saves are held; after the inner restore only the
        // AVX save remains, which still covers AVX-only code.
        VECTOR_CODE(XSTATE_MASK_AVX | XSTATE_MASK_AVX512);
        KeRestoreExtendedProcessorState(&inner);
        VECTOR_CODE(XSTATE_MASK_AVX);
        KeRestoreExtendedProcessorState(&outer);
    }
    // No save is held on this thread at all.
    EXPECT_DEATH(VECTOR_CODE(XSTATE_MASK_AVX), "vector code without saved extended processor state \\(.*verifier_test.cpp:");
    // ScopedExtendedState saves AVX only, so code that also needs AVX512 dies, and the message
    // gives the needed and saved masks in hex.
    EXPECT_DEATH(
        {
            ScopedExtendedState avx(XSTATE_MASK_AVX);
            VECTOR_CODE(XSTATE_MASK_AVX | XSTATE_MASK_AVX512);
        },
        "vector code without saved extended processor state .*needs 0xe4, the thread has saved 0x4");
}

TEST(VerifierDeathTest, ExtendedStateSavesAndRestoresUnbalanced)
{
    // Restoring a save that never happened.
    EXPECT_DEATH(
        {
            XSTATE_SAVE save{};
            KeRestoreExtendedProcessorState(&save);
        },
        "extended processor state save and restore unbalanced \\(.*verifier_test.cpp:.*nothing is saved");
    // Restoring outer while inner is the thread's latest save breaks the latest-first order.
    EXPECT_DEATH(
        {
            XSTATE_SAVE outer;
            XSTATE_SAVE inner;
            KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &outer);
            KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &inner);
            KeRestoreExtendedProcessorState(&outer);
        },
        "extended processor state save and restore unbalanced .*not the thread's latest save");
    // The thread routine saves and returns without restoring, so the thread ends with its state
    // saved; `save` is static because the captureless lambda used as the routine cannot capture
    // it.
    EXPECT_DEATH(
        {
            static XSTATE_SAVE save;
            HANDLE handle;
            PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                 [](PVOID) { KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &save); }, nullptr);
            ZwClose(handle);
            WaitForSystemThreads();
        },
        "extended processor state save and restore unbalanced .*ended with its state saved");
}

TEST(VerifierDeathTest, ExtendedStateRestoredOnAnotherThread)
{
    // The save belongs to this thread; the joined helper thread is the one that restores it.
    EXPECT_DEATH(
        {
            XSTATE_SAVE save;
            KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &save);
            std::thread([&save] { KeRestoreExtendedProcessorState(&save); }).join();
        },
        "extended processor state restored on another thread \\(.*verifier_test.cpp:");
}

TEST(VerifierDeathTest, ExtendedStateRestoredAtAnotherIrql)
{
    // Saved at PASSIVE_LEVEL (0) and restored at DISPATCH_LEVEL (2), the numbers the message
    // reports.
    EXPECT_DEATH(
        {
            XSTATE_SAVE save;
            KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &save);
            ScopedIrql dispatch(DISPATCH_LEVEL);
            KeRestoreExtendedProcessorState(&save);
        },
        "extended processor state restored at another IRQL than its save \\(.*verifier_test.cpp:.*saved at 0, restored at 2");
}

TEST(VerifierDeathTest, ExtendedStateSavedOrRestoredAboveDispatchLevel)
{
    {
        // DISPATCH_LEVEL is the highest IRQL at which saving, vector code and restoring are all
        // accepted.
        ScopedIrql dispatch(DISPATCH_LEVEL);
        ScopedExtendedState avx(XSTATE_MASK_AVX);
        VECTOR_CODE(XSTATE_MASK_AVX);
    }
    // The save itself is refused at HIGH_LEVEL, which the message prints as 15.
    EXPECT_DEATH(
        {
            ScopedIrql high(HIGH_LEVEL);
            XSTATE_SAVE save;
            KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &save);
        },
        "extended processor state saved or restored above DISPATCH_LEVEL \\(.*verifier_test.cpp:.*save at IRQL 15");
    // The save at the starting IRQL is accepted; only the restore, made at HIGH_LEVEL, breaks the
    // rule.
    EXPECT_DEATH(
        {
            XSTATE_SAVE save;
            KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &save);
            ScopedIrql high(HIGH_LEVEL);
            KeRestoreExtendedProcessorState(&save);
        },
        "extended processor state saved or restored above DISPATCH_LEVEL .*restore at IRQL 15");
}

}  // namespace
