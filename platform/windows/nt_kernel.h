// Windows build: the kernel services come from the DDK.
#pragma once

#include "platform/nt_pool.h"
#include "platform/nt_types.h"

// Absent from the DDK's headers: the AVX and AVX-512 state components (the platform's values).
#define XSTATE_MASK_AVX (1ULL << 2)
#define XSTATE_MASK_AVX512 ((1ULL << 5) | (1ULL << 6) | (1ULL << 7))
// Absent from the cross compiler's DDK headers: the registry query's type check (the platform's
// values: the flag, and the expected type in the high byte of DefaultType).
#ifndef RTL_QUERY_REGISTRY_TYPECHECK
#define RTL_QUERY_REGISTRY_TYPECHECK 0x00000100
#define RTL_QUERY_REGISTRY_TYPECHECK_SHIFT 24
#define RTL_QUERY_REGISTRY_TYPECHECK_MASK (0xFFu << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT)
#endif

// Exported by ntoskrnl.exe, not declared by the DDK's headers: the state components the kernel saves.
extern "C" NTSYSAPI ULONG64 NTAPI RtlGetEnabledExtendedFeatures(ULONG64 FeatureMask);

// The host checks that vector code runs inside a save of its state; the kernel does not.
#define VECTOR_CODE(Mask) ((void)0)
