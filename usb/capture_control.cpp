// Capture start and stop: resources, frame processing, settings (first start only), bridge
// start-up, circulating transfers and the start-streaming command; and the orderly run-down.
#include "usb/capture_control.h"

#include <cstring>

#include "camera/bridge_startup.h"
#include "camera/bridge_state.h"
#include "driver/camera_session.h"
#include "frame/frame_processor.h"
#include "settings/persisted_settings.h"
#include "usb/bulk_capture.h"
#include "usb/capture_resources.h"
#include "usb/iso_capture.h"
#include "usb/usb_requests.h"
#include "usb/usb_transfer.h"

#define RUN_DOWN_WAIT_100NS (-20000000LL)  // 2 s, and 2 s more after an abort

static const UCHAR StartStreamingCommand[2] = {0x00, 0x4D};
static const UCHAR DisableCommand[2] = {0x01, 0x00};

// A reset or abort of the video pipe: pipe 0 in isochronous mode, else pipe 1.
static NTSTATUS SendVideoPipeRequest(CaptureDevice* device, USHORT function)
{
    const ULONG pipe = device->isochronousMode.load(std::memory_order_relaxed) ? PIPE_VIDEO_ISOCHRONOUS : PIPE_VIDEO_BULK;
    return SendPipeRequest(device, pipe, function);
}

_Use_decl_annotations_
NTSTATUS ResetVideoPipe(CaptureDevice* device)
{
    PAGED_CODE();
    return SendVideoPipeRequest(device, URB_FUNCTION_RESET_PIPE);
}

_Use_decl_annotations_
NTSTATUS AbortVideoPipe(CaptureDevice* device)
{
    PAGED_CODE();
    return SendVideoPipeRequest(device, URB_FUNCTION_ABORT_PIPE);
}

// Submits the transfers of one set that are not still with the bus driver. Every submission is
// counted before it is made, so that a completion (even an immediate one) always finds it counted.
static NTSTATUS SubmitTransferSet(CaptureDevice* device, UsbTransfer* const* set, PIO_COMPLETION_ROUTINE completion,
                                  bool isochronous)
{
    NTSTATUS status = STATUS_SUCCESS;
    KeResetEvent(&device->allStoppedEvent);
    for (int i = 0; i < 2; ++i) {
        UsbTransfer* transfer = set[i];
        if (transfer->outstanding.exchange(TRUE)) {
            continue;  // still out from an earlier run that did not run down: it circulates on
        }
        if (isochronous) {
            BuildIsoUrb(device, transfer);
        } else {
            BuildBulkUrb(device, transfer);
        }
        PrepareTransferSubmission(transfer, completion);
        device->inFlightCount.fetch_add(1);
        status = IofCallDriver(device->cameraSession->lowerDevice, transfer->request);
    }
    return status;
}

_Use_decl_annotations_
NTSTATUS StartIsochronousTransfers(CaptureDevice* device)
{
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL || !device->configured ||
        !device->isochronousMode.load(std::memory_order_relaxed) || !device->resourcesReady) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PUSBD_PIPE_INFORMATION pipe = InterfacePipe(device, PIPE_VIDEO_ISOCHRONOUS);
    if (pipe == nullptr || pipe->MaximumPacketSize == 0) {
        return STATUS_INVALID_DEVICE_REQUEST;  // the selected setting has no isochronous pipe to read
    }
    ResetVideoPipe(device);
    return SubmitTransferSet(device, device->isoTransfers, IsoTransferDone, true);
}

_Use_decl_annotations_
NTSTATUS StartBulkTransfers(CaptureDevice* device)
{
    PAGED_CODE();
    if (!device->resourcesReady || InterfacePipe(device, PIPE_VIDEO_BULK) == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const NTSTATUS status = PrepareBulkFrameSlots(device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ResetVideoPipe(device);
    return SubmitTransferSet(device, device->bulkTransfers, BulkTransferDone, false);
}

_Use_decl_annotations_
NTSTATUS StopTransfers(CaptureDevice* device)
{
    PAGED_CODE();
    device->captureState.store(CAPTURE_STOPPED);
    NTSTATUS result = STATUS_SUCCESS;
    if (device->inFlightCount.load() == 0) {
        return STATUS_SUCCESS;
    }
    LARGE_INTEGER timeout;
    timeout.QuadPart = RUN_DOWN_WAIT_100NS;
    if (KeWaitForSingleObject(&device->allStoppedEvent, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT) {
        result = AbortVideoPipe(device);
        KeWaitForSingleObject(&device->allStoppedEvent, Executive, KernelMode, FALSE, &timeout);
    }
    // The count stays exact: a transfer that is still out is accounted for when it comes back,
    // and the teardown waits for it before its storage goes.
    return NT_SUCCESS(result) ? result : STATUS_SUCCESS;
}

// The start-streaming command failed: the camera will send nothing, so the start is undone as
// far as it went. Transfers this start put on the bus run down again; otherwise capture goes back
// to the state it was in.
static VOID UndoStart(CaptureDevice* device, bool startedTransfers, ULONG previousCaptureState,
                      ULONG previousStreamState)
{
    if (startedTransfers) {
        StopTransfers(device);
        device->transfersStarted.store(FALSE);
        device->streamState.store(KSSTATE_STOP);
    } else {
        device->captureState.store(previousCaptureState);
        device->streamState.store(previousStreamState);
    }
}

_Use_decl_annotations_
NTSTATUS StartCapture(CaptureDevice* device)
{
    PAGED_CODE();
    CameraSession* session = device->cameraSession;
    BridgeState* bridge = session->bridgeState;
    device->bulk.bulkFrameLimit = static_cast<ULONG>(bridge->maxCompressedFrame) + 6;

    if (!device->resourcesReady) {
        const NTSTATUS status = AllocateCaptureResources(device);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    const ULONG previousStreamState = device->streamState.load();
    device->streamState.store(KSSTATE_RUN);
    const ULONG packedSize = (static_cast<ULONG>(bridge->outputWidth) & 0xFFFF) |
                             ((static_cast<ULONG>(bridge->outputHeight) & 0xFFFF) << 16);
    SetUpFrameProcessor(device->frameProcessor, packedSize);

    if (!device->settingsLoaded) {
        LoadSettings(device);
        device->settingsLoaded = TRUE;
    }
    if (!NT_SUCCESS(StartBridge(bridge))) {
        return STATUS_IO_DEVICE_ERROR;
    }
    const ULONG previousCaptureState = device->captureState.exchange(CAPTURE_RUNNING);
    const bool startTransfers = !device->transfersStarted.load();
    if (startTransfers) {
        const NTSTATUS status = device->isochronousMode.load(std::memory_order_relaxed)
                                    ? StartIsochronousTransfers(device)
                                    : StartBulkTransfers(device);
        if (!NT_SUCCESS(status)) {
            device->streamState.store(KSSTATE_STOP);
            return STATUS_IO_DEVICE_ERROR;
        }
        device->transfersStarted.store(TRUE);
    }
    if (device->configured) {
        std::memcpy(bridge->commandBytes, StartStreamingCommand, sizeof(StartStreamingCommand));
        if (!NT_SUCCESS(SendBridgeCommand(bridge, bridge->commandBytes, sizeof(bridge->commandBytes)))) {
            UndoStart(device, startTransfers, previousCaptureState, previousStreamState);
            return STATUS_IO_DEVICE_ERROR;
        }
    }
    return STATUS_SUCCESS;
}

_Use_decl_annotations_
NTSTATUS HaltCapture(CaptureDevice* device)
{
    PAGED_CODE();
    device->streamState.store(KSSTATE_STOP);
    NTSTATUS result = STATUS_SUCCESS;
    if (device->transfersStarted.load()) {
        result = StopTransfers(device);
        device->transfersStarted.store(FALSE);
    }
    return result;
}

_Use_decl_annotations_
NTSTATUS StopCapture(CaptureDevice* device)
{
    PAGED_CODE();
    BridgeState* bridge = device->cameraSession->bridgeState;
    const NTSTATUS result = HaltCapture(device);
    if (bridge->bridgeEnabled) {
        std::memcpy(bridge->commandBytes, DisableCommand, sizeof(DisableCommand));
        SendBridgeCommand(bridge, bridge->commandBytes, sizeof(bridge->commandBytes));
        bridge->bridgeEnabled = FALSE;
    }
    return result;
}
