// Ctrl-C and SIGTERM ask a long run to stop in order (the stream stopped and closed, the
// settings saved, the summary written); a reader of stdout going away (SIGPIPE) is left to the
// write that meets it. Only a second Ctrl-C typed at the terminal, a second or more after the
// first, ends the process at once: `timeout` and others send their signal twice (to the process
// and to its group) within the same moment, and that is still one request to stop.
#pragma once

namespace nimbra::tool {

// Installs the handlers for its lifetime and clears the request.
class InterruptHandlers {
public:
    InterruptHandlers();
    ~InterruptHandlers();
    InterruptHandlers(const InterruptHandlers&) = delete;
    InterruptHandlers& operator=(const InterruptHandlers&) = delete;
};

// True once a stop was asked for.
bool StopRequested();

}  // namespace nimbra::tool
