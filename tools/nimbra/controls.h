// The camera's adjustable properties as the tool names them, and their get, set and published
// range through the client API. Shared by `nimbra controls` and `nimbra capture --set/--at`.
#pragma once

#include <string>
#include <vector>

#include "host/streamclass/ks_client.h"

namespace nimbra::tool {

// One property the driver answers, by the name the tool gives it.
struct Control {
    const char* name;
    const GUID* set;
    const char* setName;
    ULONG id;
    const char* meaning;
};

// Every property, in the order they are listed. The Custom ids 6, 9 and 10 are published but
// answered as not supported: they are left out.
const std::vector<Control>& Controls();
const Control* FindControl(const std::string& name);

// A property and the value to give it.
struct Assignment {
    const Control* control = nullptr;
    LONG value = 0;
};

// "NAME=VALUE", VALUE a signed 32-bit number (decimal, or hexadecimal with 0x). False with
// *error naming what is wrong.
bool ParseAssignment(const std::string& text, Assignment* out, std::string* error);

// The range and default the driver publishes for one property.
struct PublishedRange {
    bool hasRange = false;
    LONG minimum = 0;
    LONG maximum = 0;
    ULONG step = 0;
    bool hasDefault = false;
    LONG defaultValue = 0;
};
PublishedRange FindPublishedRange(const HW_STREAM_HEADER& header, const Control& control);

// The property's current value, and a new one, on the open filter.
NTSTATUS GetControl(host::KsHandle& filter, const Control& control, LONG* value);
NTSTATUS SetControl(host::KsHandle& filter, const Control& control, LONG value);

// "brightness=31 refused: STATUS_INVALID_PARAMETER".
std::string RefusedText(const Assignment& assignment, NTSTATUS status);

}  // namespace nimbra::tool
