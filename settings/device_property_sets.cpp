// Published property sets. Every item is get and set, with 40-byte property and data records, a
// stepped range and a default list; the class driver routes the requests to the driver.
#include "settings/device_property_sets.h"

// The published values of one property, from its range: the stepped range and the default list.
// The default list has four entries; each of them reads as the default.
#define PUBLISHED_VALUES(name, range)                                                                   \
    static const KSPROPERTY_STEPPING_LONG name##Stepping = {                                           \
        (range).steppingDelta, (range).reserved, {(range).minimum, (range).maximum}};                  \
    static const LONG name##Defaults[4] = {(range).defaultValue, (range).defaultValue,                 \
                                           (range).defaultValue, (range).defaultValue};                \
    static const KSPROPERTY_MEMBERSLIST name##Members[2] = {                                           \
        {{KSPROPERTY_MEMBER_STEPPEDRANGES, sizeof(KSPROPERTY_STEPPING_LONG), 1, 0}, &name##Stepping},  \
        {{KSPROPERTY_MEMBER_VALUES, sizeof(LONG), 4, KSPROPERTY_MEMBER_FLAG_DEFAULT}, name##Defaults}, \
    };                                                                                                 \
    static const KSPROPERTY_VALUES name##Values = {{{{KSPROPTYPESETID_General, VT_I4, 0}}}, 2, name##Members}

#define PROPERTY_RECORD_BYTES sizeof(KSPROPERTY_VIDEOPROCAMP_S)  // 40

#define PROPERTY_ITEM(range, name)                                                                \
    {                                                                                             \
        (range).id, {.GetSupported = TRUE}, PROPERTY_RECORD_BYTES, PROPERTY_RECORD_BYTES,         \
            {.SetSupported = TRUE}, &name##Values, 0, nullptr, nullptr, sizeof(ULONG)             \
    }

// The interface's VideoProcAmp ids are the platform's.
static_assert(VideoProcAmpRanges[0].id == KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS);
static_assert(VideoProcAmpRanges[1].id == KSPROPERTY_VIDEOPROCAMP_SATURATION);
static_assert(VideoProcAmpRanges[2].id == KSPROPERTY_VIDEOPROCAMP_SHARPNESS);
static_assert(VideoProcAmpRanges[3].id == KSPROPERTY_VIDEOPROCAMP_GAMMA);

PUBLISHED_VALUES(Brightness, VideoProcAmpRanges[0]);
PUBLISHED_VALUES(Saturation, VideoProcAmpRanges[1]);
PUBLISHED_VALUES(Sharpness, VideoProcAmpRanges[2]);
PUBLISHED_VALUES(Gamma, VideoProcAmpRanges[3]);

PUBLISHED_VALUES(LightSource, CustomRanges[CustomLightSource]);
PUBLISHED_VALUES(Flicker, CustomRanges[CustomFlicker]);
PUBLISHED_VALUES(ExposureTarget, CustomRanges[CustomExposureTarget]);
PUBLISHED_VALUES(Flag3, CustomRanges[CustomFlag3]);
PUBLISHED_VALUES(ZoomOn, CustomRanges[CustomZoomOn]);
PUBLISHED_VALUES(ZoomLevel, CustomRanges[CustomZoomLevel]);
PUBLISHED_VALUES(Listed6, CustomRanges[CustomListed6]);
PUBLISHED_VALUES(Flag7, CustomRanges[CustomFlag7]);
PUBLISHED_VALUES(Flag8, CustomRanges[CustomFlag8]);
PUBLISHED_VALUES(Listed9, CustomRanges[CustomListed9]);
PUBLISHED_VALUES(Listed10, CustomRanges[CustomListed10]);
PUBLISHED_VALUES(Register22, CustomRanges[CustomRegister22]);

static const KSPROPERTY_ITEM VideoProcAmpItems[VIDEOPROCAMP_PROPERTY_COUNT] = {
    PROPERTY_ITEM(VideoProcAmpRanges[0], Brightness),
    PROPERTY_ITEM(VideoProcAmpRanges[1], Saturation),
    PROPERTY_ITEM(VideoProcAmpRanges[2], Sharpness),
    PROPERTY_ITEM(VideoProcAmpRanges[3], Gamma),
};

static const KSPROPERTY_ITEM CustomItems[CUSTOM_PROPERTY_COUNT] = {
    PROPERTY_ITEM(CustomRanges[CustomLightSource], LightSource),        // light source
    PROPERTY_ITEM(CustomRanges[CustomFlicker], Flicker),                // mains flicker frequency, Hz
    PROPERTY_ITEM(CustomRanges[CustomExposureTarget], ExposureTarget),  // exposure target
    PROPERTY_ITEM(CustomRanges[CustomFlag3], Flag3),                    // stored flag
    PROPERTY_ITEM(CustomRanges[CustomZoomOn], ZoomOn),                  // digital zoom on
    PROPERTY_ITEM(CustomRanges[CustomZoomLevel], ZoomLevel),            // digital zoom level
    PROPERTY_ITEM(CustomRanges[CustomListed6], Listed6),                // listed, not supported
    PROPERTY_ITEM(CustomRanges[CustomFlag7], Flag7),                    // stored flag
    PROPERTY_ITEM(CustomRanges[CustomFlag8], Flag8),                    // stored flag
    PROPERTY_ITEM(CustomRanges[CustomListed9], Listed9),                // listed, not supported
    PROPERTY_ITEM(CustomRanges[CustomListed10], Listed10),              // listed, not supported
    PROPERTY_ITEM(CustomRanges[CustomRegister22], Register22),          // bridge register 0x22
};

const KSPROPERTY_SET DevicePropertySets[DEVICE_PROPERTY_SET_COUNT] = {
    {&PROPSETID_VIDCAP_VIDEOPROCAMP, VIDEOPROCAMP_PROPERTY_COUNT, VideoProcAmpItems, 0, nullptr},
    {&PROPSETID_CUSTOM, CUSTOM_PROPERTY_COUNT, CustomItems, 0, nullptr},
};
