// QueryCpuFeatures on the host: cpuid, kept to the state components the operating system has
// enabled in the processor's XCR0 register (read with xgetbv where the processor has it).
#include "platform/cpu_features.h"

namespace {

ULONG64 EnabledStates()
{
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx) || (ecx & bit_OSXSAVE) == 0) return 0;
    unsigned int low = 0, high = 0;
    __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return (static_cast<ULONG64>(high) << 32) | low;
}

}  // namespace

ULONG QueryCpuFeatures()
{
    return CpuFeaturesFromCpuid(EnabledStates());
}
