// The vector instruction sets the driver may use: those the processor reports through cpuid and
// whose register state the system saves. One routine of ours, the same in both builds: the host
// implements it over the processor's enabled-state register, the Windows build over the
// extended features the kernel has enabled (so AVX is used only where the kernel saves it).
#pragma once

// The platform's types first: in the Windows build they bring the compiler's intrinsics, whose
// __cpuid routine <cpuid.h>'s macro of the same name would otherwise break.
#include "platform/nt_types.h"

#include <cpuid.h>

#define CPU_FEATURE_SSSE3 0x00000001        // byte shuffles on XMM registers
#define CPU_FEATURE_AVX2 0x00000002         // 256-bit integer vectors
#define CPU_FEATURE_AVX512_VBMI 0x00000004  // AVX-512 F and BW with byte permutes (VBMI)

// The CPU_FEATURE_ bits of this processor. Any IRQL. It runs cpuid, which a hypervisor may
// trap: callers keep the answer.
ULONG QueryCpuFeatures();

// The CPU_FEATURE_ bits cpuid reports, kept to those whose state is among enabledStates: the
// extended state components the system saves, as bits of the processor's XCR0 register (the
// platform's XSTATE_MASK_ values). For the implementations of QueryCpuFeatures.
inline ULONG CpuFeaturesFromCpuid(ULONG64 enabledStates)
{
    constexpr ULONG64 kAvxState = 1ULL << 2;                                // YMM upper halves
    constexpr ULONG64 kAvx512State = (1ULL << 5) | (1ULL << 6) | (1ULL << 7);  // opmasks, ZMM
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid_count(1, 0, &eax, &ebx, &ecx, &edx)) return 0;
    ULONG features = (ecx & bit_SSSE3) ? CPU_FEATURE_SSSE3 : 0;
    const bool avxSaved = (ecx & bit_OSXSAVE) != 0 && (enabledStates & kAvxState) == kAvxState;
    if (!avxSaved || !__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return features;
    if (ebx & bit_AVX2) features |= CPU_FEATURE_AVX2;
    if ((ebx & bit_AVX2) && (ebx & bit_AVX512F) && (ebx & bit_AVX512BW) && (ecx & bit_AVX512VBMI) &&
        (enabledStates & kAvx512State) == kAvx512State) {
        features |= CPU_FEATURE_AVX512_VBMI;
    }
    return features;
}
