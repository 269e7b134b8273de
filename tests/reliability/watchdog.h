// A watchdog for test cases that could hang: it ends the process, naming the case, when the
// case is not done within kCaseLimit of host time. Built on a wait with a time-out on the host
// clock, so that a loaded machine only slows it with everything else.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/nt_kernel.h"

namespace nimbra::test {

inline constexpr LONGLONG kCaseLimit = -3000000000LL;  // 300 s of host time for a whole case

class Watchdog {
public:
    explicit Watchdog(std::string name) : name_(std::move(name))
    {
        KeInitializeEvent(&done_, NotificationEvent, FALSE);
        thread_ = std::thread([this] {
            LARGE_INTEGER limit;
            limit.QuadPart = kCaseLimit;
            if (KeWaitForSingleObject(&done_, Executive, KernelMode, FALSE, &limit) == STATUS_TIMEOUT) {
                std::fprintf(stderr, "watchdog: case \"%s\" is stuck\n", name_.c_str());
                std::abort();
            }
        });
    }
    ~Watchdog()
    {
        KeSetEvent(&done_, IO_NO_INCREMENT, FALSE);
        thread_.join();
    }

private:
    std::string name_;
    KEVENT done_;
    std::thread thread_;
};

}  // namespace nimbra::test
