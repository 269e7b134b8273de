// The persisted settings: defaults, clamps, exact names, missing keys, failed writes.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "camera/bridge_state.h"
#include "camera/exposure_model.h"
#include "driver/camera_session.h"
#include "host/kernel/host_kernel.h"
#include "settings/persisted_settings.h"
#include "usb/capture_device.h"

namespace {

using nimbra::host::ClearRegistry;
using nimbra::host::CreateRegistryKey;
using nimbra::host::ReadRegistryDword;

constexpr char16_t kVideo[] = u"\\Registry\\MACHINE\\SOFTWARE\\Korvane\\Nimbra\\SETTING\\Video";
constexpr char16_t kCustom[] = u"\\Registry\\MACHINE\\SOFTWARE\\Korvane\\Nimbra\\SETTING\\Custom";

// Each test starts from an empty registry and a session whose bridge state, exposure model and
// capture device point at one another. The pointers are set before the initialisers run, because
// those take the session.
class PersistedSettingsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ClearRegistry();
        // Zeroes the device so that flags such as `settingsLoaded` start false before
        // `LoadSettings` sets them.
        std::memset(static_cast<void*>(&device), 0, sizeof(device));
        session.bridgeState = &bridge;
        session.exposureModel = &model;
        session.captureDevice = &device;
        device.cameraSession = &session;
        InitializeBridgeState(&bridge, &session);
        InitializeExposureModel(&model, &session);
        model.mode = EXPOSURE_MODE_VIDEO;  // as after the first frame-processor set-up
        // Brings the model into its video-mode values, which is the base that `exposureChanged`
        // and `exposureValue` are compared against.
        UpdateExposureModel(&model);
    }
    void TearDown() override { ClearRegistry(); }

    // An ASSERT failure here returns only from this helper, but it still fails the test.
    static void Write(const char16_t* key, const char16_t* name, LONG value)
    {
        ULONG v = static_cast<ULONG>(value);
        // Negative values are stored as their 32-bit pattern, so -3 becomes 0xFFFFFFFD; the loader
        // then sees them as out of range.
        ASSERT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, key, name, REG_DWORD, &v, 4), STATUS_SUCCESS);
    }
    // Writes succeed only into existing keys. `FailedWritesChangeNothing` leaves these out on
    // purpose.
    static void MakeKeys()
    {
        CreateRegistryKey(kVideo);
        CreateRegistryKey(kCustom);
    }

    CameraSession session{};
    BridgeState bridge;
    ExposureModel model;
    CaptureDevice device;
};

TEST_F(PersistedSettingsTest, NoKeysGiveTheDefaults)
{
    LoadSettings(&device);
    EXPECT_TRUE(device.settingsLoaded);
    EXPECT_EQ(bridge.brightness, 15);
    EXPECT_EQ(bridge.saturation, 200);
    EXPECT_EQ(bridge.sharpness, 1);
    EXPECT_EQ(bridge.gamma, 1);
    EXPECT_FALSE(bridge.settingsChanged);
    EXPECT_EQ(model.targetBrightness, 100);
    EXPECT_EQ(model.lightSource, 0);
    EXPECT_EQ(model.flicker, 60);
    EXPECT_EQ(model.exposureChanged, 0);  // nothing differed from the model's own values
}

TEST_F(PersistedSettingsTest, ValuesAreClampedOrReplaced)
{
    // Read across the rows: brightness above 30 becomes 30, saturation above 255 becomes 255,
    // sharpness above 2 becomes 2 and gamma above 3 becomes 3. Negative values become 0, a light
    // source of 3 or -1 becomes 0, a flicker of 55 becomes 50, and an exposure of -5 or 0 becomes
    // 50.
    struct Case {
        LONG brightness, saturation, sharpness, gamma, exposure, light, flicker;
        UCHAR wantBrightness, wantSaturation, wantSharpness, wantGamma, wantTarget, wantLight, wantFlicker;
    } cases[] = {
        {45, 300, 5, 9, 150, 3, 55, 30, 255, 2, 3, 150, 0, 50},
        {-3, -1, -1, -1, -5, -1, 60, 0, 0, 0, 0, 50, 0, 60},
        {7, 0, 2, 3, 0, 2, 50, 7, 0, 2, 3, 50, 2, 50},
        {30, 255, 0, 0, 100, 1, 60, 30, 255, 0, 0, 150, 1, 60},
    };
    for (const Case& c : cases) {
        // Calling `SetUp` again clears the registry and rebuilds the objects, so no case sees the
        // previous case's values.
        SetUp();
        MakeKeys();
        Write(kVideo, u"Brightness", c.brightness);
        Write(kVideo, u"Saturation", c.saturation);
        Write(kVideo, u"Sharpness", c.sharpness);
        Write(kVideo, u"Gamma", c.gamma);
        Write(kCustom, u"Exposure", c.exposure);
        Write(kCustom, u"LightSoure", c.light);
        Write(kCustom, u"Flicker", c.flicker);
        LoadSettings(&device);
        EXPECT_EQ(bridge.brightness, c.wantBrightness);
        EXPECT_EQ(bridge.saturation, c.wantSaturation);
        EXPECT_EQ(bridge.sharpness, c.wantSharpness);
        EXPECT_EQ(bridge.gamma, c.wantGamma);
        EXPECT_EQ(model.targetBrightness, c.wantTarget);
        EXPECT_EQ(model.lightSource, c.wantLight);
        EXPECT_EQ(model.flicker, c.wantFlicker);
    }
}

TEST_F(PersistedSettingsTest, ChangedFlickerUpdatesTheModel)
{
    MakeKeys();
    // 50 differs from the default of 60, so loading it recomputes `exposureValue` and raises
    // `exposureChanged`, unlike the all-defaults load.
    Write(kCustom, u"Flicker", 50);
    LoadSettings(&device);
    EXPECT_EQ(model.flicker, 50);
    EXPECT_EQ(model.exposureValue, 262);
    EXPECT_EQ(model.exposureChanged, 1);
}

TEST_F(PersistedSettingsTest, OnlyTheExactNamesAreRead)
{
    MakeKeys();
    // The loader reads, and `SaveSettings` writes, the value named "LightSoure". A value under any
    // other spelling is ignored.
    Write(kCustom, u"LightSource", 2);  // the correct spelling is not the stored name
    Write(kVideo, u"Brightness", 3);
    LoadSettings(&device);
    EXPECT_EQ(model.lightSource, 0);
    EXPECT_EQ(bridge.brightness, 3);
    EXPECT_EQ(bridge.saturation, 200);  // missing value in an existing key
}

TEST_F(PersistedSettingsTest, ValuesOfAnotherTypeAreRefusedAndTheDefaultsUsed)
{
    // A string, a blob and a DWORD-sized blob where DWORDs belong: each is refused by its type,
    // never stored over the 4-byte result in its own shape.
    MakeKeys();
    char16_t text[] = u"20";
    ASSERT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, kVideo, u"Brightness", REG_SZ, text, sizeof(text)),
              STATUS_SUCCESS);
    uint8_t blob[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, kVideo, u"Saturation", REG_BINARY, blob, sizeof(blob)),
              STATUS_SUCCESS);
    ASSERT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, kCustom, u"Flicker", REG_BINARY, blob, 4), STATUS_SUCCESS);
    Write(kVideo, u"Gamma", 2);
    LoadSettings(&device);
    EXPECT_EQ(bridge.brightness, 15);
    EXPECT_EQ(bridge.saturation, 200);
    EXPECT_EQ(model.flicker, 60);
    EXPECT_EQ(bridge.gamma, 2);  // the DWORD beside them is read as ever
}

TEST_F(PersistedSettingsTest, SaveWritesTheSevenValues)
{
    MakeKeys();
    bridge.brightness = 4;
    bridge.saturation = 99;
    bridge.sharpness = 2;
    bridge.gamma = 3;
    SetExposureTarget(&model, 70);
    SetLightSource(&model, 2);
    SetFlicker(&model, 50);
    SaveSettings(&device);
    EXPECT_EQ(ReadRegistryDword(kVideo, u"Brightness"), std::optional<uint32_t>(4));
    EXPECT_EQ(ReadRegistryDword(kVideo, u"Saturation"), std::optional<uint32_t>(99));
    EXPECT_EQ(ReadRegistryDword(kVideo, u"Sharpness"), std::optional<uint32_t>(2));
    EXPECT_EQ(ReadRegistryDword(kVideo, u"Gamma"), std::optional<uint32_t>(3));
    EXPECT_EQ(ReadRegistryDword(kCustom, u"Exposure"), std::optional<uint32_t>(70));
    EXPECT_EQ(ReadRegistryDword(kCustom, u"LightSoure"), std::optional<uint32_t>(2));
    EXPECT_EQ(ReadRegistryDword(kCustom, u"Flicker"), std::optional<uint32_t>(50));

    // The flicker value goes to the registry as given, with no clamp: 0x10032 reads back
    // unchanged.
    SaveFlickerSetting(0x10032);
    EXPECT_EQ(ReadRegistryDword(kCustom, u"Flicker"), std::optional<uint32_t>(0x10032));

    // Loaded back, they are the same settings.
    CameraSession session2{};
    BridgeState bridge2;
    ExposureModel model2;
    CaptureDevice device2;
    // A second, independent set of objects, wired like the fixture's, proves the values come from
    // the registry and not from memory.
    std::memset(static_cast<void*>(&device2), 0, sizeof(device2));
    session2.bridgeState = &bridge2;
    session2.exposureModel = &model2;
    device2.cameraSession = &session2;
    InitializeBridgeState(&bridge2, &session2);
    InitializeExposureModel(&model2, &session2);
    // Puts flicker back to 50 first; otherwise the reload would meet the raw 0x10032 written
    // above.
    SaveFlickerSetting(50);
    LoadSettings(&device2);
    EXPECT_EQ(bridge2.saturation, 99);
    EXPECT_EQ(model2.targetBrightness, 120);
    EXPECT_EQ(model2.lightSource, 2);
    EXPECT_EQ(model2.flicker, 50);
}

TEST_F(PersistedSettingsTest, FailedWritesChangeNothing)
{
    bridge.brightness = 4;
    // Without the keys nothing reaches the registry, and the in-memory settings keep their values.
    SaveSettings(&device);  // no keys: every write fails
    EXPECT_EQ(ReadRegistryDword(kVideo, u"Brightness"), std::nullopt);
    EXPECT_EQ(bridge.brightness, 4);
    EXPECT_EQ(model.flicker, 60);
}

}  // namespace
