// ProcessFrame: decode, fit to the output size, zoom, turn by 180°, measure, tone curve and
// snapshot, in the fixed buffers of the FrameProcessor.
//
// The passes are fused where the outcome stays byte for byte the same: the fitted picture is
// built in a scratch buffer (cifBuffer, or the resampler's own buffer read with its stride), the
// exposure is measured on it at the positions that the turn brings to the sampled ones, and the
// turn and the tone curve then write the output in one pass. At 640 × 480 the decoded picture
// is the output, turned where it lies.
#include "camera/exposure_model.h"
#include "frame/frame_processor.h"
#include "frame/picture_kernels.h"
#include "interface/nimbra_interface.h"

namespace {

// The fitted picture before the turn: where it lies and its row stride.
struct FittedPicture {
    const UCHAR* pixels;
    LONG stride;
};

// Step 1 below 640 × 480: fit the picture decoded into workBuffer.
FittedPicture FitPicture(FrameProcessor* processor, const PictureKernels* kernels)
{
    const LONG width = processor->pictureWidth;
    switch (width) {
    case SizeCif.width:
        kernels->resample(processor->workBuffer, processor->resampleBuffer);
        return {processor->resampleBuffer, RESAMPLED_STRIDE};
    case SizeQvga.width:
        kernels->halve(processor->workBuffer, DECODED_STRIDE, SizeQvga.width, SizeQvga.height, processor->cifBuffer);
        return {processor->cifBuffer, SizeQvga.width * 3};
    case SizeQcif.width:
        // The top-left 352 × 288 of the resampled picture, halved straight from its buffer.
        kernels->resample(processor->workBuffer, processor->resampleBuffer);
        kernels->halve(processor->resampleBuffer, RESAMPLED_STRIDE, SizeQcif.width, SizeQcif.height,
                       processor->cifBuffer);
        return {processor->cifBuffer, SizeQcif.width * 3};
    default:  // 160 × 120
        kernels->quarter(processor->workBuffer, processor->cifBuffer);
        return {processor->cifBuffer, SizeQqvga.width * 3};
    }
}

}  // namespace

_Use_decl_annotations_
NTSTATUS ProcessFrame(FrameProcessor* processor, const CompressedFrame* frame, PUCHAR output)
{
    PAGED_CODE();
    const LONG width = processor->pictureWidth;
    const LONG height = processor->pictureHeight;
    ExposureModel* model = processor->exposureModel;
    if (processor->frameBytes <= 0) {
        return STATUS_SUCCESS;  // never set up: there is no picture to make
    }

    // At 640 × 480 the decoded picture is the output.
    DecodeFrame(processor->decoder, frame, width == FRAME_DECODE_WIDTH ? output : processor->workBuffer);
    XSTATE_SAVE save;
    const PictureKernels* kernels = BeginPictureKernels(&save);
    if (width == FRAME_DECODE_WIDTH) {
        AdjustExposureBeforeTurn(model, output, width, height, processor->rowBytes);
        kernels->turnAndToneInPlace(output, width, height);
    } else {
        FittedPicture fitted = FitPicture(processor, kernels);
        if (processor->zoomEnabled.load(std::memory_order_relaxed) != 0 &&
            processor->zoomLevel.load(std::memory_order_relaxed) != 0) {
            ExAcquireFastMutex(&processor->zoomLock);
            ZoomPicture(fitted.pixels, fitted.stride, width, height, &processor->zoomWindow, processor->workBuffer);
            ExReleaseFastMutex(&processor->zoomLock);
            fitted = {processor->workBuffer, processor->rowBytes};
        }
        AdjustExposureBeforeTurn(model, fitted.pixels, width, height, fitted.stride);
        kernels->turnAndTone(fitted.pixels, fitted.stride, width, height, output);
    }
    EndPictureKernels(kernels, &save);
    HandOverSnapshot(processor, output);
    return STATUS_SUCCESS;
}
