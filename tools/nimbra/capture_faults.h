// The faults `nimbra capture --fault SPEC` applies: what each spec means, and applying it to the
// stack. A fault written NAME@N is applied right after the N-th delivered picture (N = 0: as the
// stream starts running); NAME=K is set up before the device starts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/stack/device_stack.h"

namespace nimbra::tool {

enum class FaultKind {
    Unplug,       // unplug@N: the camera leaves the bus, then the device is surprise-removed
    Remove,       // remove@N: surprise removal
    Power,        // power@N: the device goes to D3 and back to D0
    Stall,        // stall@N: the video pipe stalls
    Hang,         // hang@N: the video pipe stops answering
    IsoErrors,    // iso-errors=K: every K-th isochronous packet arrives in error
    LosePackets,  // lose-packets=K: every K-th isochronous packet is lost
    LowMemory,    // low-memory=N: the N-th pool allocation after the device start fails
    Cancel,       // cancel@N: every pending read is cancelled
};

struct Fault {
    FaultKind kind = FaultKind::Cancel;
    uint64_t value = 0;  // N or K
    std::string spec;    // as given
    bool applied = false;
    uint64_t appliedAfter = 0;  // delivered pictures when it was applied
    std::string result;         // what the stack answered, e.g. "D3 STATUS_SUCCESS, D0 STATUS_SUCCESS"
};

// Reads one SPEC; false with *error when it is not one of the faults.
bool ParseFault(const std::string& spec, Fault* fault, std::string* error);
// One line per fault, for the help.
std::string FaultHelp();

// True for the faults applied after a delivered picture (NAME@N).
bool AtPicture(const Fault& fault);
// True when, once applied, the device will deliver no more pictures: the run collects the reads
// still out and ends.
bool EndsTheDevice(const Fault& fault);

// Sets up a NAME=K fault before the device starts (low-memory is armed after the start, see
// ArmLowMemory).
void SetUpBusFault(const Fault& fault, host::DeviceStack& stack);
// low-memory=N: the N-th pool allocation from now fails.
void ArmLowMemory(const Fault& fault);
// Applies an @N fault other than cancel to the stack; videoEndpoint is the endpoint video comes
// from (isochronous or bulk). Fills fault->result.
void ApplyStackFault(Fault* fault, host::DeviceStack& stack, uint8_t videoEndpoint);

}  // namespace nimbra::tool
