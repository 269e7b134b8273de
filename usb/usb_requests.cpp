// The USB requests the driver builds and sends: synchronous submission, bulk transfer request
// blocks, pipe aborts and resets, and request objects for circulating and chunked transfers.
#include "usb/usb_requests.h"

#include <cstring>

#include "driver/camera_session.h"
#include "usb/capture_device.h"

#define SUBMIT_TIMEOUT_100NS (-15000000LL)  // 1.5 s for one request

// Completion of a synchronous submission: keeps the request with the submitter, which finishes it
// once it no longer needs the request for a cancel.
static NTSTATUS SyncSubmitDone(PDEVICE_OBJECT, PIRP, PVOID Context)
{
    KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

_Use_decl_annotations_
NTSTATUS SubmitUrbToDevice(PDEVICE_OBJECT lower, PURB urb, BOOLEAN* pended)
{
    PAGED_CODE();
    *pended = FALSE;
    KEVENT finished;      // signalled by the I/O manager when it is done with the request
    KEVENT completed;     // signalled by our completion routine
    IO_STATUS_BLOCK ioStatus = {};
    KeInitializeEvent(&finished, NotificationEvent, FALSE);
    KeInitializeEvent(&completed, NotificationEvent, FALSE);

    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, lower, nullptr, 0, nullptr, 0, TRUE,
                                             &finished, &ioStatus);
    if (irp == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
    IoSetCompletionRoutine(irp, SyncSubmitDone, &completed, TRUE, TRUE, TRUE);

    NTSTATUS status = IofCallDriver(lower, irp);
    *pended = status == STATUS_PENDING;
    LARGE_INTEGER timeout;
    timeout.QuadPart = SUBMIT_TIMEOUT_100NS;
    if (KeWaitForSingleObject(&completed, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT) {
        // The request must not outlive the events and status block it completes into: withdraw
        // it and wait for its completion before this frame goes away.
        IoCancelIrp(irp);
        KeWaitForSingleObject(&completed, Executive, KernelMode, FALSE, nullptr);
        status = STATUS_TIMEOUT;
    } else if (status == STATUS_PENDING) {
        status = irp->IoStatus.Status;
    }
    // Let the I/O manager finish the request (status block, event, release).
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    KeWaitForSingleObject(&finished, Executive, KernelMode, FALSE, nullptr);
    return status;
}

_Use_decl_annotations_
NTSTATUS SubmitUrbSync(CaptureDevice* device, PURB urb)
{
    PAGED_CODE();
    BOOLEAN pended;
    return SubmitUrbToDevice(device->cameraSession->lowerDevice, urb, &pended);
}

bool BuildBulkTransfer(PURB urb, const CaptureDevice* device, ULONG pipe, ULONG flags, PVOID buffer, ULONG length)
{
    USBD_PIPE_HANDLE handle = InterfacePipeHandle(device, pipe);
    std::memset(urb, 0, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER));
    auto& transfer = urb->UrbBulkOrInterruptTransfer;
    transfer.Hdr.Length = sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER);
    transfer.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    transfer.PipeHandle = handle;
    transfer.TransferFlags = flags;
    transfer.TransferBuffer = buffer;
    transfer.TransferBufferLength = length;
    transfer.TransferBufferMDL = nullptr;
    transfer.UrbLink = nullptr;
    return handle != nullptr;
}

_Use_decl_annotations_
NTSTATUS SendPipeRequest(CaptureDevice* device, ULONG pipe, USHORT function)
{
    PAGED_CODE();
    USBD_PIPE_HANDLE handle = InterfacePipeHandle(device, pipe);
    if (handle == nullptr) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    auto* urb = static_cast<PURB>(ExAllocatePool(NonPagedPoolNx, sizeof(struct _URB_PIPE_REQUEST)));
    if (urb == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memset(urb, 0, sizeof(struct _URB_PIPE_REQUEST));
    urb->UrbPipeRequest.Hdr.Length = sizeof(struct _URB_PIPE_REQUEST);
    urb->UrbPipeRequest.Hdr.Function = function;
    urb->UrbPipeRequest.PipeHandle = handle;
    const NTSTATUS status = SubmitUrbSync(device, urb);
    ExFreePool(urb);
    return status;
}

PIRP AllocateUrbRequest(PDEVICE_OBJECT lower)
{
    return IoAllocateIrp(static_cast<CCHAR>(lower->StackSize + 1), FALSE);
}

VOID PrepareUrbRequest(PIRP irp, PURB urb, PIO_COMPLETION_ROUTINE completion, PVOID context)
{
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = urb;
    IoSetCompletionRoutine(irp, completion, context, TRUE, TRUE, TRUE);
}
