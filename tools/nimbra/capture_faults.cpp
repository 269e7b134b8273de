// Fault specs of `nimbra capture` and what each does to the stack.
#include "tools/nimbra/capture_faults.h"

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

namespace nimbra::tool {

namespace {

// One row of the fault table: the spelling, the kind it parses to, and the fields read by the
// help, the parser, AtPicture and EndsTheDevice.
struct FaultName {
    const char* name;
    FaultKind kind;
    // The separator also decides whether 0 is accepted (only for '@') and whether AtPicture
    // reports the fault as applied after a picture.
    char separator;  // '@': after picture N; '=': a rate or count set up before the start
    // The letter shown in the help line and in the parse error text.
    const char* argument;
    // True in the table only for unplug and remove.
    bool endsTheDevice;
    const char* help;
};

// ParseFault takes the first row whose "name + separator" starts the spec, and FaultHelp lists the
// faults in this order. No prefix here starts another, so the order does not change which row
// matches.
const FaultName kFaults[] = {
    {"unplug", FaultKind::Unplug, '@', "N", true, "the camera leaves the bus, then the device is surprise-removed"},
    {"remove", FaultKind::Remove, '@', "N", true, "surprise removal of the device (SRB_SURPRISE_REMOVAL)"},
    {"power", FaultKind::Power, '@', "N", false, "the device goes to D3 and back to D0 (it is told D0 first)"},
    {"stall", FaultKind::Stall, '@', "N", false, "the video endpoint stalls (isochronous: its packets come in error)"},
    {"hang", FaultKind::Hang, '@', "N", false, "the video pipe stops answering: its transfers stay pending"},
    {"iso-errors", FaultKind::IsoErrors, '=', "K", false, "every K-th isochronous packet arrives with a CRC error"},
    {"lose-packets", FaultKind::LosePackets, '=', "K", false, "every K-th isochronous packet is lost"},
    {"low-memory", FaultKind::LowMemory, '=', "N", false, "the N-th pool allocation after the device start fails"},
    {"cancel", FaultKind::Cancel, '@', "N", false, "every read pending is cancelled (then the run goes on)"},
};

// Linear lookup of a kind's row. Each of the nine FaultKind values has exactly one row, so the
// fallback to the unplug row is not reached for the declared kinds.
const FaultName& NameOf(FaultKind kind)
{
    for (const FaultName& name : kFaults) {
        if (name.kind == kind) return name;
    }
    return kFaults[0];
}

}  // namespace

// Example: "power@12" matches the prefix "power@", leaving "12", so the result is kind Power with
// value 12. "iso-errors=0" is refused because '=' faults need at least 1. "power=3" matches no
// prefix and ends as an unknown fault.
bool ParseFault(const std::string& spec, Fault* fault, std::string* error)
{
    for (const FaultName& name : kFaults) {
        const std::string prefix = std::string(name.name) + name.separator;
        // rfind at position 0 only succeeds when spec starts with prefix: a starts-with test.
        if (spec.rfind(prefix, 0) != 0) continue;
        const std::string number = spec.substr(prefix.size());
        // errno is cleared first, so an ERANGE set by this strtoull call can be told apart from a
        // leftover value.
        errno = 0;
        char* end = nullptr;
        const unsigned long long value = std::strtoull(number.c_str(), &end, 10);
        const bool positive = name.separator == '=';  // a rate or count of 0 means nothing
        // The leading '-' test is needed because strtoull accepts a minus sign and negates,
        // turning "-1" into a huge value. The other tests refuse overflow, trailing characters
        // such as "3x", 0 for rates and counts, and anything above UINT32_MAX, which SetUpBusFault
        // narrows to uint32_t.
        if (number.empty() || number[0] == '-' || errno != 0 || *end != '\0' || (positive && value == 0) ||
            value > UINT32_MAX) {
            *error = "--fault " + spec + ": " + name.argument +
                     (positive ? " must be a whole number from 1" : " must be a number of pictures from 0");
            return false;
        }
        // Only kind, value and spec are set here; applied, appliedAfter and result are left for
        // the run to fill.
        fault->kind = name.kind;
        fault->value = value;
        fault->spec = spec;
        return true;
    }
    *error = "--fault " + spec + ": unknown fault (nimbra capture --help lists them)";
    return false;
}

// Each help line is two spaces, the spec padded to 16 columns, then the meaning. The longest spec,
// "lose-packets=K", has 14 characters, so at least two spaces always separate the columns.
std::string FaultHelp()
{
    std::string text;
    for (const FaultName& name : kFaults) {
        std::string spec = std::string(name.name) + name.separator + name.argument;
        // resize only pads here, since every spec is shorter than 16; a longer one would be cut
        // off.
        spec.resize(16, ' ');
        text += "  " + spec + name.help + "\n";
    }
    return text;
}

bool AtPicture(const Fault& fault)
{
    return NameOf(fault.kind).separator == '@';
}

bool EndsTheDevice(const Fault& fault)
{
    return NameOf(fault.kind).endsTheDevice;
}

void SetUpBusFault(const Fault& fault, host::DeviceStack& stack)
{
    // The narrowing cannot lose bits, because ParseFault refuses values above UINT32_MAX.
    const auto every = static_cast<uint32_t>(fault.value);
    // Only iso-errors and lose-packets act here; every other kind passes through untouched, and
    // low-memory is armed separately by ArmLowMemory.
    if (fault.kind == FaultKind::IsoErrors) stack.Bus().SetIsoErrorEvery(every);
    if (fault.kind == FaultKind::LosePackets) stack.Bus().SetIsoLossEvery(every);
}

void ArmLowMemory(const Fault& fault)
{
    host::FailAllocationAfter(fault.value);
}

// Cancel and the '=' kinds reach the default branch and change nothing, so fault->result stays as
// it was for them.
void ApplyStackFault(Fault* fault, host::DeviceStack& stack, uint8_t videoEndpoint)
{
    switch (fault->kind) {
    // Order matters: the bus drops the camera before the host reports the surprise removal,
    // matching the platform sequence.
    case FaultKind::Unplug:
        // As on the platform: the bus loses the device, then the PnP manager removes it.
        stack.Bus().Unplug();
        fault->result = "SRB_SURPRISE_REMOVAL " + host::StatusText(stack.Host().SurpriseRemove());
        break;
    case FaultKind::Remove:
        fault->result = "SRB_SURPRISE_REMOVAL " + host::StatusText(stack.Host().SurpriseRemove());
        break;
    // The three transitions run in order, and the result lists all three statuses, so a failure in
    // any step stays visible.
    case FaultKind::Power: {
        // The device works in D0 from its start; the driver hears of it only now.
        const NTSTATUS d0 = stack.Host().SetPowerState(PowerDeviceD0);
        const NTSTATUS d3 = stack.Host().SetPowerState(PowerDeviceD3);
        const NTSTATUS back = stack.Host().SetPowerState(PowerDeviceD0);
        fault->result = "D0 " + host::StatusText(d0) + ", D3 " + host::StatusText(d3) + ", D0 " + host::StatusText(back);
        break;
    }
    // A stall is set on the camera's endpoint, while hang (below) makes the bus stop answering on
    // the same endpoint address.
    case FaultKind::Stall:
        stack.Camera().StallEndpoint(videoEndpoint);
        fault->result = fmt::format("endpoint 0x{:02X} stalled", videoEndpoint);
        break;
    case FaultKind::Hang:
        stack.Bus().SetEndpointUnresponsive(videoEndpoint, true);
        fault->result = fmt::format("endpoint 0x{:02X} answers no more", videoEndpoint);
        break;
    default:
        break;
    }
}

}  // namespace nimbra::tool
