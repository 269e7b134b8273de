// The property table of the tool and its property requests.
#include "tools/nimbra/controls.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include <fmt/format.h>

#include "host/stack/device_stack.h"
#include "interface/nimbra_interface.h"
#include "platform/ks_media.h"

namespace nimbra::tool {

namespace {

// A signed 32-bit number: decimal, or hexadecimal with 0x.
bool ParseValue(const std::string& text, LONG* value)
{
    // An empty value is refused here, before strtoll sees it.
    if (text.empty()) return false;
    // A leading 0 is not octal: only 0x switches the base.
    const size_t digits = text[0] == '-' || text[0] == '+' ? 1 : 0;
    // The sign is skipped before looking for the prefix, so "-0x10" is read in base 16 and strtoll
    // gives -16, while "010" stays base 10 and gives 10.
    const bool hex = text.compare(digits, 2, "0x") == 0 || text.compare(digits, 2, "0X") == 0;
    errno = 0;
    char* end = nullptr;
    const long long parsed = std::strtoll(text.c_str(), &end, hex ? 16 : 10);
    // Trailing text, no digits at all, an overflow of long long, or a value outside 32 bits all
    // fail. For example, "2147483648" parses but is above INT32_MAX, and "12ab" stops at 'a'.
    if (errno != 0 || end == text.c_str() || *end != '\0' || parsed < INT32_MIN || parsed > INT32_MAX) return false;
    *value = static_cast<LONG>(parsed);
    return true;
}

}  // namespace

const std::vector<Control>& Controls()
{
    // The table is a function-local static built on the first call, so the pointers that
    // FindControl hands out stay valid for the rest of the program.
    static const std::vector<Control> controls = {
        {"brightness", &PROPSETID_VIDCAP_VIDEOPROCAMP, "VideoProcAmp", KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, "picture brightness"},
        {"saturation", &PROPSETID_VIDCAP_VIDEOPROCAMP, "VideoProcAmp", KSPROPERTY_VIDEOPROCAMP_SATURATION, "colour saturation"},
        {"sharpness", &PROPSETID_VIDCAP_VIDEOPROCAMP, "VideoProcAmp", KSPROPERTY_VIDEOPROCAMP_SHARPNESS, "sharpness"},
        {"gamma", &PROPSETID_VIDCAP_VIDEOPROCAMP, "VideoProcAmp", KSPROPERTY_VIDEOPROCAMP_GAMMA, "gamma"},
        {"light-source", &PROPSETID_CUSTOM, "Custom", CustomLightSource, "kind of light, 0, 1 or 2"},
        {"flicker", &PROPSETID_CUSTOM, "Custom", CustomFlicker, "mains flicker frequency in Hz"},
        {"exposure-target", &PROPSETID_CUSTOM, "Custom", CustomExposureTarget, "target brightness of the exposure control"},
        {"flag-3", &PROPSETID_CUSTOM, "Custom", CustomFlag3, "stored flag, cleared while zoom is on"},
        {"zoom", &PROPSETID_CUSTOM, "Custom", CustomZoomOn, "digital zoom on (1) or off (0)"},
        {"zoom-level", &PROPSETID_CUSTOM, "Custom", CustomZoomLevel, "digital zoom level"},
        {"flag-7", &PROPSETID_CUSTOM, "Custom", CustomFlag7, "stored flag"},
        {"flag-8", &PROPSETID_CUSTOM, "Custom", CustomFlag8, "stored flag"},
        {"bridge-register", &PROPSETID_CUSTOM, "Custom", CustomRegister22, "bridge register 0x22, read and written directly"},
    };
    return controls;
}

const Control* FindControl(const std::string& name)
{
    // The names are compared exactly, case included, in table order; an unknown name yields
    // nullptr.
    for (const Control& control : Controls()) {
        if (name == control.name) return &control;
    }
    return nullptr;
}

bool ParseAssignment(const std::string& text, Assignment* out, std::string* error)
{
    // Only the first '=' splits the text: "zoom=1=2" gives the name "zoom" and the value "1=2",
    // which then fails as not a number.
    const size_t equals = text.find('=');
    if (equals == std::string::npos) {
        *error = "expected NAME=VALUE, not " + text;
        return false;
    }
    const std::string name = text.substr(0, equals);
    // out->control is written before the check, so it is nullptr when the name is unknown.
    out->control = FindControl(name);
    if (out->control == nullptr) {
        *error = "unknown property " + name + " (nimbra controls lists them)";
        return false;
    }
    if (!ParseValue(text.substr(equals + 1), &out->value)) {
        *error = "the value of " + name + " is not a number: " + text.substr(equals + 1);
        return false;
    }
    return true;
}

// Every matching set, item and members list is walked. A later stepped range or default overwrites
// an earlier one. The has flags stay false when the driver publishes nothing for the property.
PublishedRange FindPublishedRange(const HW_STREAM_HEADER& header, const Control& control)
{
    PublishedRange published;
    for (ULONG s = 0; s < header.NumDevPropArrayEntries && header.DevicePropertiesArray != nullptr; ++s) {
        const KSPROPERTY_SET& set = header.DevicePropertiesArray[s];
        if (set.Set == nullptr || !IsEqualGUID(*set.Set, *control.set)) continue;
        for (ULONG i = 0; i < set.PropertiesCount; ++i) {
            const KSPROPERTY_ITEM& item = set.PropertyItem[i];
            if (item.PropertyId != control.id || item.Values == nullptr) continue;
            for (ULONG m = 0; m < item.Values->MembersListCount; ++m) {
                const KSPROPERTY_MEMBERSLIST& list = item.Values->MembersList[m];
                if (list.MembersHeader.MembersCount == 0 || list.Members == nullptr) continue;
                // A list counts as a range only when it is stepped and its member is large enough
                // for one stepping record; only that first record is read.
                if (list.MembersHeader.MembersFlags == KSPROPERTY_MEMBER_STEPPEDRANGES &&
                    list.MembersHeader.MembersSize >= sizeof(KSPROPERTY_STEPPING_LONG)) {
                    const auto* stepping = static_cast<const KSPROPERTY_STEPPING_LONG*>(list.Members);
                    published.hasRange = true;
                    published.minimum = stepping->Bounds.SignedMinimum;
                    published.maximum = stepping->Bounds.SignedMaximum;
                    published.step = stepping->SteppingDelta;
                } else if (list.MembersHeader.MembersFlags == KSPROPERTY_MEMBER_VALUES &&
                           (list.MembersHeader.Flags & KSPROPERTY_MEMBER_FLAG_DEFAULT) != 0 &&
                           list.MembersHeader.MembersSize >= sizeof(LONG)) {
                    // Only a values list flagged as the default supplies it, and only its first
                    // LONG is taken.
                    published.hasDefault = true;
                    published.defaultValue = *static_cast<const LONG*>(list.Members);
                }
            }
        }
    }
    return published;
}

NTSTATUS GetControl(host::KsHandle& filter, const Control& control, LONG* value)
{
    // The VideoProcAmp record is used for the Custom set too. It is zeroed first, and Value is
    // copied out whatever the status, so callers must test the returned status before trusting
    // *value.
    KSPROPERTY_VIDEOPROCAMP_S record{};
    const NTSTATUS status = host::GetProperty(filter, *control.set, control.id, &record, sizeof(record));
    *value = record.Value;
    return status;
}

NTSTATUS SetControl(host::KsHandle& filter, const Control& control, LONG value)
{
    KSPROPERTY_VIDEOPROCAMP_S record{};
    record.Value = value;
    // Only VideoProcAmp properties get the manual flag; Custom records go out with Flags zero.
    if (IsEqualGUID(*control.set, PROPSETID_VIDCAP_VIDEOPROCAMP)) record.Flags = KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL;
    return host::SetProperty(filter, *control.set, control.id, &record, sizeof(record));
}

std::string RefusedText(const Assignment& assignment, NTSTATUS status)
{
    // The value is printed in decimal, as parsed: "bridge-register=0x10" is shown as
    // "bridge-register=16 refused: ...".
    return fmt::format("{}={} refused: {}", assignment.control->name, assignment.value, host::StatusText(status));
}

}  // namespace nimbra::tool
