// QueryCpuFeatures in the Windows build: cpuid, kept to the state components the kernel has
// enabled, so AVX is used only where the kernel saves it.
#include "platform/cpu_features.h"

#include "platform/nt_kernel.h"

ULONG QueryCpuFeatures()
{
    return CpuFeaturesFromCpuid(RtlGetEnabledExtendedFeatures(~0ULL));
}
