// The three kernel sets and the run-time choice between them. A vector set runs only inside a
// save of the extended processor state it uses, taken once per frame by BeginPictureKernels.
// The plain set's code uses at most SSE2, whose XMM registers need no save on x64.
#include "frame/picture_kernels.h"

#include <atomic>

#include "frame/picture_kernels_avx2.h"
#include "frame/picture_kernels_avx512.h"
#include "platform/cpu_features.h"

namespace {

// Indexed by FRAME_KERNELS_ value − 1.
const PictureKernels KernelSets[3] = {
    {FRAME_KERNELS_PLAIN, 0, HalvePicturePlain, QuarterPicturePlain, ResamplePicturePlain, TurnAndTonePlain,
     TurnAndTonePlainInPlace},
    {FRAME_KERNELS_AVX2, XSTATE_MASK_AVX, HalvePictureAvx2, QuarterPictureAvx2, ResamplePictureAvx2,
     TurnAndToneAvx2, TurnAndToneAvx2InPlace},
    {FRAME_KERNELS_AVX512_VBMI, XSTATE_MASK_AVX | XSTATE_MASK_AVX512, HalvePictureAvx512, QuarterPictureAvx512,
     ResamplePictureAvx512, TurnAndToneAvx512, TurnAndToneAvx512InPlace},
};

// 0 not chosen yet, else a FRAME_KERNELS_ set. Chosen once, at the first frame.
std::atomic<ULONG> chosenKernels{0};

bool SetAvailable(ULONG set)
{
    switch (set) {
    case FRAME_KERNELS_PLAIN:
        return true;
    case FRAME_KERNELS_AVX2:
        return (QueryCpuFeatures() & CPU_FEATURE_AVX2) != 0;
    case FRAME_KERNELS_AVX512_VBMI:
        return (QueryCpuFeatures() & CPU_FEATURE_AVX512_VBMI) != 0;
    default:
        return false;
    }
}

ULONG BestSet()
{
    for (ULONG set = FRAME_KERNELS_AVX512_VBMI; set > FRAME_KERNELS_PLAIN; --set) {
        if (SetAvailable(set)) {
            return set;
        }
    }
    return FRAME_KERNELS_PLAIN;
}

ULONG Chosen()
{
    ULONG chosen = chosenKernels.load(std::memory_order_relaxed);
    if (chosen == 0) {
        chosen = BestSet();
        chosenKernels.store(chosen, std::memory_order_relaxed);
    }
    return chosen;
}

}  // namespace

ULONG FrameKernelsInUse()
{
    return Chosen();
}

VOID FrameKernelsSelect(BOOLEAN avx2)
{
    chosenKernels.store(avx2 ? BestSet() : FRAME_KERNELS_PLAIN, std::memory_order_relaxed);
}

BOOLEAN FrameKernelsSelectSet(ULONG set)
{
    if (!SetAvailable(set)) {
        return FALSE;
    }
    chosenKernels.store(set, std::memory_order_relaxed);
    return TRUE;
}

_Use_decl_annotations_
const PictureKernels* BeginPictureKernels(PXSTATE_SAVE save)
{
    const PictureKernels* kernels = &KernelSets[Chosen() - 1];
    if (kernels->extendedState != 0 && !NT_SUCCESS(KeSaveExtendedProcessorState(kernels->extendedState, save))) {
        return &KernelSets[FRAME_KERNELS_PLAIN - 1];
    }
    return kernels;
}

_Use_decl_annotations_
VOID EndPictureKernels(const PictureKernels* kernels, PXSTATE_SAVE save)
{
    if (kernels->extendedState != 0) {
        KeRestoreExtendedProcessorState(save);
    }
}
