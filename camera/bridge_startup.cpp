// Bridge start-up and picture adjustment.
#include "camera/bridge_startup.h"

#include "camera/bridge_program.h"
#include "camera/picture_registers.h"
#include "driver/camera_session.h"

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

}  // namespace

_Use_decl_annotations_
NTSTATUS StartBridge(BridgeState* bridge)
{
    PAGED_CODE();
    ExposureModel* model = bridge->cameraSession->exposureModel;
    // The enable command goes out once per bridge. Its status is ignored and bridgeEnabled is set
    // even if the command reported BRIDGE_NO_BUFFERS_YET.
    if (!bridge->bridgeEnabled) {
        bridge->commandBytes[0] = BRIDGE_COMMAND_ENABLE_0;
        bridge->commandBytes[1] = BRIDGE_COMMAND_ENABLE_1;
        SendBridgeCommand(bridge, bridge->commandBytes, 2);
        bridge->bridgeEnabled = TRUE;
    }
    // Only a ProgramBridge failure fails the start.
    if (!NT_SUCCESS(ProgramBridge(model))) {
        return STATUS_UNSUCCESSFUL;
    }
    // The change flag is cleared and the applied values recorded after ProgramBridge, so
    // ApplyPictureSettings writes only settings changed later.
    bridge->settingsChanged.store(FALSE, kRelaxed);
    bridge->appliedBrightness = bridge->brightness.load(kRelaxed);
    bridge->appliedSaturation = bridge->saturation.load(kRelaxed);
    bridge->appliedSharpness = bridge->sharpness.load(kRelaxed);
    bridge->appliedGamma = bridge->gamma.load(kRelaxed);
    // ProgramSensor's status is not checked.
    ProgramSensor(model);
    return STATUS_SUCCESS;
}

_Use_decl_annotations_
NTSTATUS ApplyPictureSettings(BridgeState* bridge)
{
    PAGED_CODE();
    // The flag is taken before the settings are read: a change stored while this runs raises
    // it again and is written at the next frame instead of being lost.
    if (!bridge->settingsChanged.exchange(FALSE, std::memory_order_acq_rel)) {
        return STATUS_SUCCESS;
    }
    NTSTATUS status = STATUS_SUCCESS;

    // Each setting is written only if it differs from the last applied value, and the status
    // returned is that of the last write made.
    const UCHAR brightness = bridge->brightness.load(kRelaxed);
    if (brightness != bridge->appliedBrightness) {
        const UCHAR value = EncodeBrightness(brightness);
        status = WriteOpenDeviceRegisters(bridge, &value, REGISTER_BRIGHTNESS, 1);
        bridge->appliedBrightness = brightness;
    }
    const UCHAR saturation = bridge->saturation.load(kRelaxed);
    if (saturation != bridge->appliedSaturation) {
        UCHAR values[2];
        // Saturation and sharpness are encoded with the shadows that ProgramBridge set.
        EncodeSaturation(saturation, bridge->saturationShadow, values);
        status = WriteOpenDeviceRegisters(bridge, values, REGISTER_SATURATION, 2);
        bridge->appliedSaturation = saturation;
    }
    const UCHAR sharpness = bridge->sharpness.load(kRelaxed);
    if (sharpness != bridge->appliedSharpness) {
        const UCHAR value = EncodeSharpness(sharpness, bridge->sharpnessShadow);
        status = WriteOpenDeviceRegisters(bridge, &value, REGISTER_SHARPNESS, 1);
        bridge->appliedSharpness = sharpness;
    }
    const UCHAR gamma = bridge->gamma.load(kRelaxed);
    if (gamma != bridge->appliedGamma) {
        const UCHAR value = EncodeGamma(gamma, bridge->gammaShadow);
        status = WriteOpenDeviceRegisters(bridge, &value, REGISTER_GAMMA, 1);
        bridge->appliedGamma = gamma;
    }
    return status;
}
