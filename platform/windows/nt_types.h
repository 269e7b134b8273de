// Windows build: the basic types, status codes and annotations come from the DDK.
#pragma once

#include <cstddef>
#include <cstdint>

// wdm.h defines these two again after the compiler's intrinsics: its own copies are renamed away.
#include <intrin.h>
#define InterlockedBitTestAndSet WdmInterlockedBitTestAndSet
#define InterlockedBitTestAndReset WdmInterlockedBitTestAndReset
#include <ntddk.h>
#undef InterlockedBitTestAndSet
#undef InterlockedBitTestAndReset

// Wide string and character literals: WCHAR is wchar_t on Windows, char16_t on the host.
#define NT_WIDE(text) L##text
