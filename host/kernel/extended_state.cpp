// Extended processor state: KeSaveExtendedProcessorState and KeRestoreExtendedProcessorState
// as the platform has them, nested per thread, and the check behind VECTOR_CODE that vector
// code runs only inside a save. The host's threads keep their vector registers across switches
// anyway; what is kept here is the bookkeeping a kernel would fault on.
#include <cstdio>
#include <string>

#include "host/kernel/kernel_internal.h"

using namespace nimbra::host;
using namespace nimbra::host::detail;

namespace {

// Formats a mask as hex for bug check details; 7 gives "0x7".
std::string MaskText(ULONG64 mask)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(mask));
    return text;
}

// Used by both save and restore; both are allowed up to DISPATCH_LEVEL.
void CheckSaveIrql(const char* what, const NtCallSite& site)
{
    if (ThreadIrql() > DISPATCH_LEVEL) {
        BugCheck("extended processor state saved or restored above DISPATCH_LEVEL", site,
                 std::string(what) + " at IRQL " + std::to_string(ThreadIrql()));
    }
}

}  // namespace

namespace nimbra::host {

namespace detail {

// Head of the calling thread's chain of live saves, linked through Prev from newest to oldest.
// Being thread_local, each thread nests on its own.
PXSTATE_SAVE& InnermostExtendedStateSave()
{
    thread_local PXSTATE_SAVE innermost = nullptr;
    return innermost;
}

}  // namespace detail

// Saves in the constructor and restores in the destructor, so nested scopes must end in reverse
// order, as restore requires.
ScopedExtendedState::ScopedExtendedState(ULONG64 mask)
{
    KeSaveExtendedProcessorState(mask, &save_);
}

ScopedExtendedState::~ScopedExtendedState()
{
    KeRestoreExtendedProcessorState(&save_);
}

}  // namespace nimbra::host

NTSTATUS KeSaveExtendedProcessorState(ULONG64 Mask, PXSTATE_SAVE XStateSave, NtCallSite callSite)
{
    CheckSaveIrql("save", callSite);
    PXSTATE_SAVE& innermost = InnermostExtendedStateSave();
    *XStateSave = XSTATE_SAVE{};
    // The caller's record is cleared and pushed as the newest save. Thread and IRQL are recorded
    // for the checks in restore, and the call always returns STATUS_SUCCESS.
    XStateSave->Prev = innermost;
    XStateSave->Thread = KeGetCurrentThread();
    XStateSave->Level = ThreadIrql();
    XStateSave->XStateContext.Mask = Mask;
    innermost = XStateSave;
    return STATUS_SUCCESS;
}

VOID KeRestoreExtendedProcessorState(PXSTATE_SAVE XStateSave, NtCallSite callSite)
{
    CheckSaveIrql("restore", callSite);
    PXSTATE_SAVE& innermost = InnermostExtendedStateSave();
    if (XStateSave->Thread != nullptr && XStateSave->Thread != KeGetCurrentThread()) {
        BugCheck("extended processor state restored on another thread", callSite);
    }
    // Only the newest save may be restored, so saves come off strictly last in, first out.
    if (XStateSave != innermost) {
        BugCheck("extended processor state save and restore unbalanced", callSite,
                 innermost == nullptr ? "nothing is saved on this thread" : "not the thread's latest save");
    }
    if (XStateSave->Level != ThreadIrql()) {
        BugCheck("extended processor state restored at another IRQL than its save", callSite,
                 "saved at " + std::to_string(XStateSave->Level) + ", restored at " + std::to_string(ThreadIrql()));
    }
    innermost = XStateSave->Prev;
}

VOID KeCheckExtendedProcessorState(ULONG64 Mask, NtCallSite callSite)
{
    ULONG64 saved = 0;
    // Masks of every save on the chain are combined, so a component saved by an outer scope counts
    // too: an outer 0x3 and an inner 0x4 satisfy a check for 0x6.
    for (PXSTATE_SAVE save = InnermostExtendedStateSave(); save != nullptr; save = save->Prev) {
        saved |= save->XStateContext.Mask;
    }
    if ((saved & Mask) != Mask) {
        BugCheck("vector code without saved extended processor state", callSite,
                 "needs " + MaskText(Mask) + ", the thread has saved " + MaskText(saved));
    }
}
