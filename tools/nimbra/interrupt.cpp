// The signal handlers of a long run.
#include "tools/nimbra/interrupt.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace nimbra::tool {

namespace {

constexpr int64_t kSecondNs = 1000000000;

// Set by the first stop signal; the constructor clears it, so each run starts without a pending
// request.
std::atomic<bool> g_stopRequested{false};
// Monotonic time of the first signal, used to require a second Ctrl-C at least a second later.
std::atomic<int64_t> g_firstSignalNs{0};
// Lock-free atomics can be touched from a signal handler without a lock.
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int64_t>::is_always_lock_free);

// The dispositions in force before the constructor, restored by the destructor.
struct sigaction g_previousInt {};
struct sigaction g_previousTerm {};
struct sigaction g_previousPipe {};

int64_t MonotonicNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * kSecondNs + now.tv_nsec;
}

// Async-signal-safe: atomics, clock_gettime and _exit only.
extern "C" void OnStopSignal(int signal, siginfo_t* info, void*)
{
    const int64_t now = MonotonicNs();
    // exchange returns the old value, so only the first signal records its time and returns.
    if (!g_stopRequested.exchange(true)) {
        g_firstSignalNs.store(now);
        return;
    }
    // The terminal's Ctrl-C comes from the kernel; kill(), timeout and the like are SI_USER.
    const bool typed = signal == SIGINT && info != nullptr && info->si_code == SI_KERNEL;
    // For example, with a first signal at t, a typed Ctrl-C at t+0.4 s is ignored and one at t+1.2
    // s exits with 128+SIGINT.
    if (typed && now - g_firstSignalNs.load() >= kSecondNs) _exit(128 + SIGINT);
}

}  // namespace

InterruptHandlers::InterruptHandlers()
{
    g_stopRequested.store(false);
    struct sigaction action {};
    action.sa_sigaction = OnStopSignal;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &g_previousInt);
    sigaction(SIGTERM, &action, &g_previousTerm);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    // With SIGPIPE ignored, a write to a closed pipe fails with EPIPE instead of killing the
    // process.
    sigaction(SIGPIPE, &ignore, &g_previousPipe);
}

InterruptHandlers::~InterruptHandlers()
{
    sigaction(SIGINT, &g_previousInt, nullptr);
    sigaction(SIGTERM, &g_previousTerm, nullptr);
    sigaction(SIGPIPE, &g_previousPipe, nullptr);
}

bool StopRequested()
{
    return g_stopRequested.load(std::memory_order_relaxed);
}

}  // namespace nimbra::tool
