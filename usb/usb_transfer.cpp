// The circulating video transfers: making and freeing them, their submission set-up, their
// resubmission call and the count of those still circulating.
#include "usb/usb_transfer.h"

#include <cstring>

#include "driver/camera_session.h"
#include "usb/bulk_capture.h"
#include "usb/iso_capture.h"
#include "usb/usb_requests.h"

#define RECALL_WAIT_100NS (-10000000LL)  // 1 s per cancel of a transfer that is not back
#define RECALL_ATTEMPTS 10

bool TransferRequestFailed(NTSTATUS requestStatus, USBD_STATUS urbStatus)
{
    if (urbStatus == USBD_STATUS_ISOCH_REQUEST_FAILED && requestStatus != STATUS_CANCELLED) {
        return false;  // every packet failed, the request itself did not
    }
    return !NT_SUCCESS(requestStatus) || !USBD_SUCCESS(urbStatus);
}

_Use_decl_annotations_
VOID PrepareTransferSubmission(UsbTransfer* transfer, PIO_COMPLETION_ROUTINE completion)
{
    IoReuseIrp(transfer->request, STATUS_SUCCESS);
    PrepareUrbRequest(transfer->request, transfer->urb, completion, transfer);
}

_Use_decl_annotations_
VOID TransferStoppedCirculating(UsbTransfer* transfer)
{
    CaptureDevice* device = transfer->owner;
    transfer->outstanding.store(FALSE);
    if (device->inFlightCount.fetch_sub(1) == 1) {
        KeSetEvent(&device->allStoppedEvent, IO_NO_INCREMENT, FALSE);
    }
}

// The resubmission call, at DISPATCH_LEVEL: the completion saw the transfer should circulate on.
static VOID ResubmitTransfer(PKDPC, PVOID DeferredContext, PVOID, PVOID)
{
    auto* transfer = static_cast<UsbTransfer*>(DeferredContext);
    CaptureDevice* device = transfer->owner;
    const bool isochronous = transfer == device->isoTransfers[0] || transfer == device->isoTransfers[1];
    if (isochronous) {
        RefreshIsoUrb(device, transfer);
        PrepareTransferSubmission(transfer, IsoTransferDone);
    } else {
        RefreshBulkUrb(device, transfer);
        PrepareTransferSubmission(transfer, BulkTransferDone);
    }
    IofCallDriver(device->cameraSession->lowerDevice, transfer->request);  // the completion sees the outcome
}

// Releases one transfer's parts.
static VOID FreeTransfer(UsbTransfer* transfer)
{
    if (transfer->request != nullptr) {
        IoFreeIrp(transfer->request);
    }
    if (transfer->urb != nullptr) {
        ExFreePool(transfer->urb);
    }
    if (transfer->buffer != nullptr) {
        ExFreePool(transfer->buffer);
    }
    ExFreePool(transfer);
}

// One complete transfer (record, buffer, request object, request block, resubmission call), or
// null with nothing left allocated.
static UsbTransfer* CreateTransfer(CaptureDevice* device, ULONG bufferBytes, ULONG urbBytes)
{
    auto* transfer = static_cast<UsbTransfer*>(ExAllocatePool(NonPagedPoolNx, sizeof(UsbTransfer)));
    if (transfer == nullptr) {
        return nullptr;
    }
    std::memset(static_cast<void*>(transfer), 0, sizeof(UsbTransfer));
    transfer->owner = device;
    transfer->buffer = static_cast<PUCHAR>(ExAllocatePool(NonPagedPoolNx, bufferBytes));
    transfer->request = AllocateUrbRequest(device->cameraSession->lowerDevice);
    transfer->urb = static_cast<PURB>(ExAllocatePool(NonPagedPoolNx, urbBytes));
    if (transfer->buffer == nullptr || transfer->request == nullptr || transfer->urb == nullptr) {
        FreeTransfer(transfer);
        return nullptr;
    }
    KeInitializeDpc(&transfer->resubmitCall, ResubmitTransfer, transfer);
    return transfer;
}

_Use_decl_annotations_
bool AllocateTransferSets(CaptureDevice* device)
{
    PAGED_CODE();
    bool complete = true;
    for (UsbTransfer*& transfer : device->isoTransfers) {
        if (transfer == nullptr && (transfer = CreateTransfer(device, ISO_TRANSFER_BYTES, ISO_URB_BYTES)) != nullptr) {
            BuildIsoUrb(device, transfer);
        }
        complete = complete && transfer != nullptr;
    }
    device->captureState.store(CAPTURE_STOPPED);
    for (UsbTransfer*& transfer : device->bulkTransfers) {
        if (transfer == nullptr &&
            (transfer = CreateTransfer(device, BULK_TRANSFER_BYTES, BULK_URB_BYTES)) != nullptr) {
            BuildBulkUrb(device, transfer);
        }
        complete = complete && transfer != nullptr;
    }
    device->captureState.store(CAPTURE_STOPPED);
    return complete;
}

// Waits until a transfer is back from the bus driver, cancelling it if need be. False when it
// never came back (its storage must then stay).
static bool RecallTransfer(UsbTransfer* transfer)
{
    CaptureDevice* device = transfer->owner;
    for (int attempt = 0; attempt < RECALL_ATTEMPTS && transfer->outstanding.load(); ++attempt) {
        IoCancelIrp(transfer->request);
        LARGE_INTEGER timeout;
        timeout.QuadPart = RECALL_WAIT_100NS;
        KeWaitForSingleObject(&device->allStoppedEvent, Executive, KernelMode, FALSE, &timeout);
    }
    return !transfer->outstanding.load();
}

_Use_decl_annotations_
VOID FreeTransferSets(CaptureDevice* device)
{
    PAGED_CODE();
    device->captureState.store(CAPTURE_STOPPED);
    UsbTransfer** sets[2] = {device->isoTransfers, device->bulkTransfers};
    for (UsbTransfer** set : sets) {
        for (int i = 0; i < 2; ++i) {
            UsbTransfer* transfer = set[i];
            if (transfer == nullptr) {
                continue;
            }
            KeRemoveQueueDpc(&transfer->resubmitCall);
            if (!RecallTransfer(transfer)) {
                set[i] = nullptr;  // never came back: its storage is kept (the unload check reports it)
                continue;
            }
            KeFlushQueuedDpcs();  // no resubmission call may still be running for it
            FreeTransfer(transfer);
            set[i] = nullptr;
        }
    }
    device->resourcesReady = FALSE;
}
