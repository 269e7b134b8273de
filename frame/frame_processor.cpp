// FrameProcessor creation, set-up for an output size, zoom settings and release.
#include "frame/frame_processor.h"

#include <cstring>

#include "camera/exposure_model.h"
#include "frame/header_template.h"
#include "interface/nimbra_interface.h"

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

// Frees through the field's address and nulls it, so freeing the same field a second time does
// nothing.
VOID FreeBuffer(PUCHAR* buffer)
{
    if (*buffer != nullptr) {
        ExFreePool(*buffer);
        *buffer = nullptr;
    }
}

}  // namespace

_Use_decl_annotations_
FrameProcessor* CreateFrameProcessor(ExposureModel* model)
{
    PAGED_CODE();
    auto* processor = static_cast<FrameProcessor*>(ExAllocatePool(NonPagedPoolNx, sizeof(FrameProcessor)));
    if (processor == nullptr) {
        return nullptr;
    }
    // Zeroing first leaves every pointer null, so FreeFrameProcessor can take a partly built
    // record and the checks below see null for buffers never tried.
    std::memset(static_cast<void*>(processor), 0, sizeof(*processor));
    processor->decoder = static_cast<JpegDecoder*>(ExAllocatePool(NonPagedPoolNx, sizeof(JpegDecoder)));
    processor->workBuffer = static_cast<PUCHAR>(ExAllocatePool(NonPagedPoolNx, FRAME_WORK_BUFFER_BYTES));
    // Each buffer is tried only when the one before it exists, so a null resampleBuffer covers any
    // of the three failing; the check below therefore tests just the decoder and the last buffer.
    if (processor->workBuffer != nullptr) {
        processor->cifBuffer = static_cast<PUCHAR>(ExAllocatePool(NonPagedPoolNx, FRAME_CIF_BUFFER_BYTES));
    }
    if (processor->cifBuffer != nullptr) {
        processor->resampleBuffer = static_cast<PUCHAR>(ExAllocatePool(NonPagedPoolNx, FRAME_RESAMPLE_BUFFER_BYTES));
    }
    // A processor without its decoder or any of its buffers cannot run a capture: the caller
    // gets none and may try again at the next capture start.
    if (processor->decoder == nullptr || processor->resampleBuffer == nullptr) {
        FreeFrameProcessor(processor);
        return nullptr;
    }
    // The decode targets start black, so a damaged first frame yields a defined picture.
    std::memset(processor->workBuffer, 0, FRAME_WORK_BUFFER_BYTES);
    std::memset(processor->cifBuffer, 0, FRAME_CIF_BUFFER_BYTES);
    std::memset(processor->resampleBuffer, 0, FRAME_RESAMPLE_BUFFER_BYTES);
    // The locks and the event are set up only on success, because FreeFrameProcessor never touches
    // them.
    ExInitializeFastMutex(&processor->zoomLock);
    KeInitializeEvent(&processor->snapshotDone, NotificationEvent, FALSE);
    KeInitializeSpinLock(&processor->snapshotLock);
    processor->snapshotState = SNAPSHOT_IDLE;
    processor->exposureModel = model;
    return processor;
}

NTSTATUS SetUpFrameProcessor(FrameProcessor* processor, ULONG packedSize)
{
    ExposureModel* model = processor->exposureModel;
    // The model is updated only when its mode actually changes; a model already in video mode is
    // left alone.
    if (model != nullptr && model->mode.load(kRelaxed) != EXPOSURE_MODE_VIDEO) {
        model->mode.store(EXPOSURE_MODE_VIDEO, kRelaxed);
        UpdateExposureModel(model);
    }

    // This runs before the size check, so a refused size still leaves the model in video mode and
    // the decoder prepared.
    JpegDecoder* decoder = processor->decoder;
    decoder->outputWidth = FRAME_DECODE_WIDTH;
    decoder->outputHeight = FRAME_DECODE_HEIGHT;
    decoder->outputStride = FRAME_DECODE_STRIDE;
    std::memcpy(decoder->headerTemplate, JpegHeaderTemplate, JPEG_HEADER_TEMPLATE_BYTES);
    decoder->headerLength = JPEG_HEADER_TEMPLATE_BYTES;
    // The start-of-frame fields are big-endian 16-bit values: 480 is written as 0x01, 0xE0 and 640
    // as 0x02, 0x80.
    decoder->headerTemplate[JPEG_HEADER_SOF_HEIGHT] = FRAME_DECODE_HEIGHT >> 8;
    decoder->headerTemplate[JPEG_HEADER_SOF_HEIGHT + 1] = FRAME_DECODE_HEIGHT & 0xFF;
    decoder->headerTemplate[JPEG_HEADER_SOF_WIDTH] = FRAME_DECODE_WIDTH >> 8;
    decoder->headerTemplate[JPEG_HEADER_SOF_WIDTH + 1] = FRAME_DECODE_WIDTH & 0xFF;

    // Each half is read as a signed SHORT. For example, 0x00F00140 gives a width of 320 (0x0140)
    // and a height of 240 (0x00F0).
    const LONG width = static_cast<SHORT>(packedSize & 0xFFFF);
    const LONG height = static_cast<SHORT>(packedSize >> 16);
    if (!IsPublishedSize(width, height)) {
        return STATUS_INVALID_PARAMETER;  // the fitting knows the five published sizes only
    }
    processor->pictureWidth = static_cast<SHORT>(width);
    processor->pictureHeight = static_cast<SHORT>(height);
    // For 320 × 240 this gives rowBytes 960 and frameBytes 230,400.
    processor->rowBytes = static_cast<SHORT>(3 * width);
    processor->frameBytes = 3 * width * height;
    return STATUS_SUCCESS;
}

ULONG FrameProcessorPictureBytes(const FrameProcessor* processor)
{
    return static_cast<ULONG>(processor->frameBytes);
}

_Use_decl_annotations_
VOID SetZoomLevel(FrameProcessor* processor, UCHAR level)
{
    PAGED_CODE();
    // The relaxed read lets an unchanged level return without taking the lock.
    if (level == processor->zoomLevel.load(kRelaxed)) {
        return;
    }
    ExAcquireFastMutex(&processor->zoomLock);
    processor->zoomLevel.store(level, kRelaxed);
    // Worked case: 640 × 480 at level 8 gives margins of 80 and 60, so the window is 480 × 360. At
    // level 16 the window is half the picture in each direction. Level 0 and levels above 16 keep
    // the previous window.
    if (level >= 1 && level <= FRAME_ZOOM_MAX_LEVEL) {
        const LONG left = processor->pictureWidth * level / 64;
        const LONG top = processor->pictureHeight * level / 64;
        processor->zoomWindow.left = static_cast<SHORT>(left);
        processor->zoomWindow.top = static_cast<SHORT>(top);
        processor->zoomWindow.width = static_cast<SHORT>(processor->pictureWidth - 2 * left);
        processor->zoomWindow.height = static_cast<SHORT>(processor->pictureHeight - 2 * top);
    }
    ExReleaseFastMutex(&processor->zoomLock);
}

_Use_decl_annotations_
VOID ResetZoom(FrameProcessor* processor)
{
    PAGED_CODE();
    // zoomEnabled is cleared without taking the lock. The lock is taken only when the level must
    // change, and zoomWindow is left as it is.
    processor->zoomEnabled.store(0, kRelaxed);
    if (processor->zoomLevel.load(kRelaxed) != 0) {
        ExAcquireFastMutex(&processor->zoomLock);
        processor->zoomLevel.store(0, kRelaxed);
        ExReleaseFastMutex(&processor->zoomLock);
    }
}

VOID FreeFrameProcessor(FrameProcessor* processor)
{
    if (processor == nullptr) {
        return;
    }
    if (processor->decoder != nullptr) {
        ExFreePool(processor->decoder);
    }
    // FreeBuffer nulls each field, but the record itself is freed last, so the caller's pointer is
    // invalid once this returns.
    FreeBuffer(&processor->workBuffer);
    FreeBuffer(&processor->cifBuffer);
    FreeBuffer(&processor->resampleBuffer);
    ExFreePool(processor);
}
