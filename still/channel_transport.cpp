// Messages and register queries of the still-image channel, and the pipe requests.
#include <cstring>
#include <initializer_list>

#include "driver/adapter_record.h"
#include "driver/camera_session.h"
#include "driver/driver_globals.h"
#include "still/camera_protocol.h"
#include "usb/capture_device.h"
#include "usb/usb_requests.h"

// Size of one register reply read on pipe 2; only its byte 0 becomes the answer.
#define REPLY_BYTES 16

// Each request block, and the channel's query buffer, is STILL_QUERY_REQUEST_BYTES long, so every
// bulk transfer built into one must fit in it.
static_assert(sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER) <= STILL_QUERY_REQUEST_BYTES);

_Use_decl_annotations_
CaptureDevice* StillCaptureDevice()
{
    PAGED_CODE();
    // A null adapter or session means the device is gone; each caller then fails or does nothing
    // instead of touching the device.
    AdapterRecord* adapter = CurrentAdapter.load(std::memory_order_relaxed);
    if (adapter == nullptr || adapter->cameraSession == nullptr) {
        return nullptr;
    }
    return adapter->cameraSession->captureDevice;
}

_Use_decl_annotations_
PDEVICE_OBJECT StillLowerDevice()
{
    PAGED_CODE();
    CaptureDevice* device = StillCaptureDevice();
    return device == nullptr ? nullptr : device->cameraSession->lowerDevice;
}

_Use_decl_annotations_
bool BuildStillTransfer(PURB urb, ULONG pipe, ULONG flags, PVOID buffer, ULONG length)
{
    PAGED_CODE();
    CaptureDevice* device = StillCaptureDevice();
    return device != nullptr && BuildBulkTransfer(urb, device, pipe, flags, buffer, length);
}

PURB AllocateStillRequestBlock()
{
    return static_cast<PURB>(ExAllocatePool(NonPagedPoolNx, STILL_QUERY_REQUEST_BYTES));
}

_Use_decl_annotations_
NTSTATUS SubmitChannelRequest(PURB urb, BOOLEAN* pended)
{
    PAGED_CODE();
    *pended = FALSE;
    // With no lower device the call fails with STATUS_DEVICE_NOT_CONNECTED, and *pended stays
    // FALSE.
    PDEVICE_OBJECT lower = StillLowerDevice();
    if (lower == nullptr) {
        return STATUS_DEVICE_NOT_CONNECTED;
    }
    NTSTATUS status = SubmitUrbToDevice(lower, urb, pended);
    // A transfer that went on the bus and finished counts as done, whatever its own outcome.
    if (*pended && status != STATUS_TIMEOUT) {
        status = STATUS_SUCCESS;
    }
    return status;
}

_Use_decl_annotations_
NTSTATUS SendChannelMessage(const UCHAR* bytes, ULONG length)
{
    PAGED_CODE();
    PURB urb = AllocateStillRequestBlock();
    if (urb == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
    // The length is cut to one byte count, so 258 bytes send only 2; a failed build leaves
    // STATUS_INVALID_DEVICE_REQUEST.
    if (BuildStillTransfer(urb, PIPE_BRIDGE_MESSAGES, 0, const_cast<PUCHAR>(bytes), length % 256)) {
        BOOLEAN pended;
        status = SubmitChannelRequest(urb, &pended);
    }
    // The block is freed on every path; after a timeout the transfer has already been withdrawn.
    ExFreePool(urb);
    return status;
}

_Use_decl_annotations_
NTSTATUS QueryChannelRegister(StillImageChannel* channel, UCHAR reg, PUCHAR answer)
{
    PAGED_CODE();
    *answer = 0;
    auto* reply = static_cast<PUCHAR>(ExAllocatePool(NonPagedPoolNx, REPLY_BYTES));
    if (reply == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (reg != STILL_NO_SELECTION) {
        (void)SendChannelMessage(&reg, 1);
    }
    // The reply is zeroed first, so a reply that is not filled reads as 0.
    std::memset(reply, 0, REPLY_BYTES);
    // The query buffer is made here when channel creation could not get it; it stays in the
    // channel for later queries until FreeStillImageChannel.
    if (channel->queryRequest == nullptr) {
        channel->queryRequest = reinterpret_cast<PUCHAR>(AllocateStillRequestBlock());
    }
    auto* urb = reinterpret_cast<PURB>(channel->queryRequest);
    if (urb == nullptr) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    } else if (!BuildStillTransfer(urb, PIPE_REGISTER_REPLY, USBD_TRANSFER_DIRECTION_IN, reply, REPLY_BYTES)) {
        status = STATUS_INVALID_DEVICE_REQUEST;
    } else {
        BOOLEAN pended;
        status = SubmitChannelRequest(urb, &pended);
        // A request that did not pend leaves *answer at 0, and its status is returned as is.
        if (pended) {
            *answer = reply[0];  // a reply that did not arrive was withdrawn and reads as 0
        }
    }
    ExFreePool(reply);
    return status;
}

_Use_decl_annotations_
VOID SendStillPipeRequest(ULONG pipe, USHORT function)
{
    PAGED_CODE();
    CaptureDevice* device = StillCaptureDevice();
    if (device != nullptr) {
        (void)SendPipeRequest(device, pipe, function);
    }
}

_Use_decl_annotations_
VOID ResetStillPipes()
{
    PAGED_CODE();
    // All three pipes are aborted before any is reset; each request's result is ignored, so one
    // failing pipe does not stop the rest.
    for (ULONG pipe : {PIPE_VIDEO_BULK, PIPE_REGISTER_REPLY, PIPE_BRIDGE_MESSAGES}) {
        SendStillPipeRequest(pipe, URB_FUNCTION_ABORT_PIPE);
    }
    for (ULONG pipe : {PIPE_VIDEO_BULK, PIPE_REGISTER_REPLY, PIPE_BRIDGE_MESSAGES}) {
        SendStillPipeRequest(pipe, URB_FUNCTION_RESET_PIPE);
    }
}
