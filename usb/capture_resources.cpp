// Making and releasing the capture resources of a CaptureDevice, side by side.
#include "usb/capture_resources.h"

#include "camera/bridge_state.h"
#include "camera/exposure_model.h"
#include "driver/camera_session.h"
#include "frame/frame_processor.h"
#include "usb/bulk_capture.h"
#include "usb/iso_capture.h"
#include "usb/usb_transfer.h"

_Use_decl_annotations_
NTSTATUS AllocateCaptureResources(CaptureDevice* device)
{
    PAGED_CODE();
    NTSTATUS status = STATUS_SUCCESS;
    // Frame processing, bridge buffers and transfer sets are made only while resourcesReady is
    // false; a kept frameProcessor is reused, so a retry after a bridge or transfer-set failure
    // does not make a second one.
    if (!device->resourcesReady) {
        if (device->frameProcessor == nullptr) {
            device->frameProcessor = CreateFrameProcessor(device->cameraSession->exposureModel);
            if (device->frameProcessor == nullptr) {
                return STATUS_INSUFFICIENT_RESOURCES;
            }
        }
        status = AllocateBridgeBuffers(device->cameraSession->bridgeState);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        if (AllocateTransferSets(device)) {
            device->resourcesReady = TRUE;
        } else {
            status = STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    // The assembly buffer and frame ring are tried on every call, outside the resourcesReady
    // guard; AllocateAssemblyBuffer only allocates when its buffer is null. Both are tried before
    // the check, so one failing does not skip the other.
    const bool assemblyMade = AllocateAssemblyBuffer(&device->assembly);
    const bool ringMade = NT_SUCCESS(AllocateFrameRing(&device->frameRing));
    if (!assemblyMade || !ringMade) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // This may still be the transfer-set failure, even when both buffers were made.
    return status;
}

_Use_decl_annotations_
VOID FreeCaptureResources(CaptureDevice* device)
{
    PAGED_CODE();
    // The transfer sets go first because the video completion writes into the assembly buffer and
    // hands frames to the ring.
    FreeTransferSets(device);
    FreeAssemblyBuffer(&device->assembly);
    FreeFrameRing(&device->frameRing);
    FreeBulkFrameSlots(&device->bulk);
    if (device->frameProcessor != nullptr) {
        FreeFrameProcessor(device->frameProcessor);
        // Clearing it lets AllocateCaptureResources make a new one later.
        device->frameProcessor = nullptr;
    }
}
