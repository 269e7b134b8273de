// Persisted settings: RtlQueryRegistryValues and RtlWriteRegistryValue on the absolute keys
// "\Registry\MACHINE\SOFTWARE\Korvane\Nimbra\SETTING\Video" and "...\Custom". Each access builds
// its path in a buffer of its own on the stack, so a stream close and a flicker set running at
// the same time cannot mix their paths.
#include "settings/persisted_settings.h"

#include "camera/bridge_state.h"
#include "camera/exposure_model.h"
#include "driver/camera_session.h"
#include "interface/nimbra_interface.h"
#include "platform/ks_media.h"

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;
constexpr WCHAR kBasePath[] = NT_WIDE("\\Registry\\MACHINE\\SOFTWARE\\Korvane\\Nimbra\\SETTING");
constexpr WCHAR kVideoKey[] = NT_WIDE("Video");
constexpr WCHAR kCustomKey[] = NT_WIDE("Custom");

// A value is read straight into a LONG, so only a REG_DWORD may be stored there: a value of any
// other type is refused (and its default used) rather than written over the LONG in its own shape.
constexpr ULONG kQueryDwordRequired =
    RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_REQUIRED | RTL_QUERY_REGISTRY_TYPECHECK;
constexpr ULONG kQueryDefaultType = (REG_DWORD << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT) | REG_NONE;

// Index of each value in the load and save order.
enum SettingIndex { kBrightness, kSaturation, kSharpness, kGamma, kExposure, kLightSource, kFlicker, kSettingCount };

struct SettingName {
    const WCHAR* key;
    const WCHAR* name;
    LONG defaultValue;  // used when the value is missing or unreadable
    LONG maximum;       // a larger value read is clamped to it (the lower bound is 0)
};

constexpr const PropertyRange& kBrightnessRange = *VideoProcAmpRange(KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS);
constexpr const PropertyRange& kSaturationRange = *VideoProcAmpRange(KSPROPERTY_VIDEOPROCAMP_SATURATION);
constexpr const PropertyRange& kSharpnessRange = *VideoProcAmpRange(KSPROPERTY_VIDEOPROCAMP_SHARPNESS);
constexpr const PropertyRange& kGammaRange = *VideoProcAmpRange(KSPROPERTY_VIDEOPROCAMP_GAMMA);
constexpr const PropertyRange& kExposureRange = CustomRanges[CustomExposureTarget];

// The picture settings and the exposure target default and clamp to their published ranges (a
// saturation of 0 is kept, although a client may not set it); the light source and the flicker
// frequency have rules of their own.
constexpr SettingName kSettings[kSettingCount] = {
    {kVideoKey, NT_WIDE("Brightness"), kBrightnessRange.defaultValue, kBrightnessRange.maximum},
    {kVideoKey, NT_WIDE("Saturation"), kSaturationRange.defaultValue, kSaturationRange.maximum},
    {kVideoKey, NT_WIDE("Sharpness"), kSharpnessRange.defaultValue, kSharpnessRange.maximum},
    {kVideoKey, NT_WIDE("Gamma"), kGammaRange.defaultValue, kGammaRange.maximum},
    {kCustomKey, NT_WIDE("Exposure"), kExposureRange.defaultValue, kExposureRange.maximum},
    {kCustomKey, NT_WIDE("LightSoure"), 0, CustomRanges[CustomLightSource].maximum},
    {kCustomKey, NT_WIDE("Flicker"), 60, 60},
};

// base + "\" + key into path (SETTINGS_PATH_CHARS characters, always terminated).
VOID BuildPath(WCHAR* path, const WCHAR* key)
{
    ULONG n = 0;
    for (const WCHAR* c = kBasePath; *c != 0 && n + 1 < SETTINGS_PATH_CHARS; ++c) {
        path[n++] = *c;
    }
    if (n + 1 < SETTINGS_PATH_CHARS) {
        path[n++] = NT_WIDE('\\');
    }
    for (const WCHAR* c = key; *c != 0 && n + 1 < SETTINGS_PATH_CHARS; ++c) {
        path[n++] = *c;
    }
    path[n] = 0;
}

// The value as stored, or its default when it is missing or unreadable.
LONG QuerySetting(const SettingName& setting)
{
    WCHAR path[SETTINGS_PATH_CHARS];
    BuildPath(path, setting.key);
    LONG result = 0;
    LONG fallback = setting.defaultValue;
    RTL_QUERY_REGISTRY_TABLE table[2] = {};
    table[0].QueryRoutine = nullptr;
    table[0].Flags = kQueryDwordRequired;
    table[0].Name = const_cast<PWSTR>(setting.name);
    table[0].EntryContext = &result;
    table[0].DefaultType = kQueryDefaultType;
    table[0].DefaultData = &fallback;
    table[0].DefaultLength = 0;  // a missing value fails the query instead of supplying this
    if (!NT_SUCCESS(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, path, table, nullptr, nullptr))) {
        return setting.defaultValue;
    }
    return result;
}

// The value read, clamped to 0..maximum.
LONG ClampedSetting(const SettingName& setting)
{
    const LONG value = QuerySetting(setting);
    return value < 0 ? 0 : (value > setting.maximum ? setting.maximum : value);
}

VOID WriteSetting(const SettingName& setting, ULONG value)
{
    WCHAR path[SETTINGS_PATH_CHARS];
    BuildPath(path, setting.key);
    RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, path, setting.name, REG_DWORD, &value, sizeof(value));
}

}  // namespace

_Use_decl_annotations_
VOID LoadSettings(CaptureDevice* device)
{
    PAGED_CODE();
    BridgeState* bridge = device->cameraSession->bridgeState;
    ExposureModel* model = device->cameraSession->exposureModel;

    bridge->brightness.store(static_cast<UCHAR>(ClampedSetting(kSettings[kBrightness])), kRelaxed);
    bridge->saturation.store(static_cast<UCHAR>(ClampedSetting(kSettings[kSaturation])), kRelaxed);
    bridge->sharpness.store(static_cast<UCHAR>(ClampedSetting(kSettings[kSharpness])), kRelaxed);
    bridge->gamma.store(static_cast<UCHAR>(ClampedSetting(kSettings[kGamma])), kRelaxed);

    SetExposureTarget(model, static_cast<ULONG>(ClampedSetting(kSettings[kExposure])));
    // A light source outside 0..2 is replaced by 0, not clamped; any flicker but 60 means 50.
    const LONG lightSource = QuerySetting(kSettings[kLightSource]);
    const bool knownLight = lightSource >= 0 && lightSource <= kSettings[kLightSource].maximum;
    SetLightSource(model, static_cast<UCHAR>(knownLight ? lightSource : 0));
    SetFlicker(model, QuerySetting(kSettings[kFlicker]) == 60 ? 60 : 50);

    device->settingsLoaded = TRUE;
}

_Use_decl_annotations_
VOID SaveSettings(CaptureDevice* device)
{
    PAGED_CODE();
    const BridgeState* bridge = device->cameraSession->bridgeState;
    const ExposureModel* model = device->cameraSession->exposureModel;
    const ULONG values[kSettingCount] = {
        bridge->brightness.load(kRelaxed),
        bridge->saturation.load(kRelaxed),
        bridge->sharpness.load(kRelaxed),
        bridge->gamma.load(kRelaxed),
        static_cast<ULONG>(model->targetBrightness.load(kRelaxed) - 50),
        model->lightSource.load(kRelaxed),
        model->flicker.load(kRelaxed),
    };
    for (int i = 0; i < kSettingCount; ++i) {
        WriteSetting(kSettings[i], values[i]);
    }
}

_Use_decl_annotations_
VOID SaveFlickerSetting(ULONG value)
{
    PAGED_CODE();
    WriteSetting(kSettings[kFlicker], value);
}
