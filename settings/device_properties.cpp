// SRB_GET_DEVICE_PROPERTY and SRB_SET_DEVICE_PROPERTY: the video-processing-amplifier set and
// the Custom set. A get answers from the values the driver keeps; a set stores the value where the
// rest of the driver picks it up (picture settings between frames, exposure settings in the
// model, zoom in the frame processing); only the bridge register is read or written at once.
#include "camera/bridge_state.h"
#include "camera/exposure_model.h"
#include "driver/camera_session.h"
#include "driver/request_handlers.h"
#include "frame/frame_processor.h"
#include "interface/nimbra_interface.h"
#include "settings/device_property_sets.h"
#include "settings/persisted_settings.h"
#include "usb/capture_device.h"

#define DIRECT_REGISTER 0x22

// The property request and its 40-byte record, or null when the record is too short.
static PKSPROPERTY_VIDEOPROCAMP_S PropertyRecord(PHW_STREAM_REQUEST_BLOCK Srb)
{
    PSTREAM_PROPERTY_DESCRIPTOR descriptor = Srb->CommandData.PropertyInfo;
    if (descriptor->PropertyOutputSize < sizeof(KSPROPERTY_VIDEOPROCAMP_S)) {
        return nullptr;
    }
    return static_cast<PKSPROPERTY_VIDEOPROCAMP_S>(descriptor->PropertyInfo);
}

// The picture setting a VideoProcAmp id keeps; null for other ids.
static std::atomic<UCHAR>* PictureSetting(BridgeState* bridge, ULONG id)
{
    switch (id) {
    case KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS: return &bridge->brightness;
    case KSPROPERTY_VIDEOPROCAMP_SATURATION: return &bridge->saturation;
    case KSPROPERTY_VIDEOPROCAMP_SHARPNESS: return &bridge->sharpness;
    case KSPROPERTY_VIDEOPROCAMP_GAMMA: return &bridge->gamma;
    default: return nullptr;
    }
}

static NTSTATUS GetVideoProcAmp(CameraSession* session, ULONG id, PKSPROPERTY_VIDEOPROCAMP_S record, ULONG* bytes)
{
    std::atomic<UCHAR>* setting = PictureSetting(session->bridgeState, id);
    if (setting == nullptr) {
        return STATUS_NOT_SUPPORTED;
    }
    record->Value = setting->load(std::memory_order_relaxed);
    record->Flags = KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL;
    record->Capabilities = KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL;
    *bytes = sizeof(KSPROPERTY_VIDEOPROCAMP_S);
    return STATUS_SUCCESS;
}

// A value is accepted inside the range the set publishes for it.
static NTSTATUS SetVideoProcAmp(CameraSession* session, ULONG id, const KSPROPERTY_VIDEOPROCAMP_S* record)
{
    BridgeState* bridge = session->bridgeState;
    std::atomic<UCHAR>* setting = PictureSetting(bridge, id);
    const PropertyRange* range = VideoProcAmpRange(id);
    if (setting == nullptr || range == nullptr || record->Value < range->minimum || record->Value > range->maximum) {
        return STATUS_INVALID_PARAMETER;
    }
    // Written to the device by the frame worker between two frames, or by the next capture start.
    setting->store(static_cast<UCHAR>(record->Value), std::memory_order_relaxed);
    bridge->settingsChanged.store(TRUE);
    return STATUS_SUCCESS;
}

// Bridge register 0x22, read under settingsLock so that it never interleaves with the frame
// worker's register traffic; 0 when the device is closing or the read fails.
static LONG ReadDirectRegister(CameraSession* session)
{
    AdapterRecord* adapter = session->adapter;
    UCHAR value = 0;
    KeWaitForSingleObject(&adapter->settingsLock, Executive, KernelMode, FALSE, nullptr);
    if (!IsDeviceClosing(session) && !NT_SUCCESS(ReadBridgeRegister(session->bridgeState, &value))) {
        value = 0;
    }
    KeReleaseMutex(&adapter->settingsLock, FALSE);
    return value;
}

static VOID WriteDirectRegister(CameraSession* session, UCHAR value)
{
    AdapterRecord* adapter = session->adapter;
    KeWaitForSingleObject(&adapter->settingsLock, Executive, KernelMode, FALSE, nullptr);
    if (!IsDeviceClosing(session)) {
        WriteBridgeRegisters(session->bridgeState, &value, DIRECT_REGISTER, 1);  // status not reported
    }
    KeReleaseMutex(&adapter->settingsLock, FALSE);
}

static NTSTATUS GetCustom(CameraSession* session, ULONG id, PKSPROPERTY_VIDEOPROCAMP_S record, ULONG* bytes)
{
    ExposureModel* model = session->exposureModel;
    FrameProcessor* processor = session->captureDevice->frameProcessor;
    *bytes = sizeof(KSPROPERTY_VIDEOPROCAMP_S);
    LONG value;
    switch (id) {
    case CustomLightSource: value = model->lightSource.load(); break;
    case CustomFlicker: value = model->flicker.load(); break;
    case CustomExposureTarget: value = static_cast<LONG>(model->targetBrightness.load()) - 50; break;
    // The zoom and flags live in the frame processing, made at the first stream open: before it,
    // they read as 0.
    case CustomFlag3: value = processor && processor->propertyFlag3.load() ? 1 : 0; break;
    case CustomZoomOn: value = processor && processor->zoomEnabled.load() ? 1 : 0; break;
    case CustomZoomLevel: value = processor ? processor->zoomLevel.load() : 0; break;
    case CustomFlag7: value = processor && processor->propertyFlag7.load() ? 1 : 0; break;
    case CustomFlag8: value = processor && processor->propertyFlag8.load() ? 1 : 0; break;
    case CustomRegister22: value = ReadDirectRegister(session); break;
    default: return STATUS_NOT_SUPPORTED;  // the record is left as it came
    }
    record->Value = value;
    record->Flags = 0;
    record->Capabilities = 0;
    return STATUS_SUCCESS;
}

static NTSTATUS SetCustom(CameraSession* session, ULONG id, const KSPROPERTY_VIDEOPROCAMP_S* record)
{
    ExposureModel* model = session->exposureModel;
    FrameProcessor* processor = session->captureDevice->frameProcessor;
    const LONG v = record->Value;
    const UCHAR lowByte = static_cast<UCHAR>(v & 0xFF);
    switch (id) {
    case CustomLightSource:
        SetLightSource(model, lowByte);
        return STATUS_SUCCESS;
    case CustomFlicker:
        SetFlicker(model, lowByte);
        SaveFlickerSetting(static_cast<ULONG>(v));  // the whole value, whatever the model kept
        return STATUS_SUCCESS;
    case CustomExposureTarget:
        SetExposureTarget(model, lowByte);
        return STATUS_SUCCESS;
    case CustomRegister22:
        WriteDirectRegister(session, lowByte);
        return STATUS_SUCCESS;
    case CustomFlag3:
    case CustomZoomOn:
    case CustomZoomLevel:
    case CustomFlag7:
    case CustomFlag8:
        break;
    default:
        return STATUS_NOT_SUPPORTED;
    }
    // Before the first stream open there is no frame processing to keep the value: refuse the set
    // rather than report success for a value nobody keeps.
    if (processor == nullptr) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    switch (id) {
    case CustomFlag3:
        processor->propertyFlag3.store(v == 1 && !processor->zoomEnabled.load() ? 1 : 0);
        break;
    case CustomZoomOn:
        if (v == 1) {
            processor->zoomEnabled.store(1);
            processor->propertyFlag3.store(0);
        } else {
            processor->zoomEnabled.store(0);
        }
        break;
    case CustomZoomLevel:
        SetZoomLevel(processor, lowByte);
        break;
    case CustomFlag7:
        processor->propertyFlag7.store(v == 1 ? 1 : 0);
        break;
    case CustomFlag8:
        processor->propertyFlag8.store(v == 1 ? 1 : 0);
        break;
    }
    return STATUS_SUCCESS;
}

// A device property request as both handlers read it: the session, the 40-byte record (null
// when too short), the id and the published set it names (-1 for neither).
struct PropertyRequest {
    CameraSession* session;
    PKSPROPERTY_VIDEOPROCAMP_S record;
    ULONG id;
    int set;
};

static PropertyRequest ReadPropertyRequest(PHW_STREAM_REQUEST_BLOCK Srb)
{
    PropertyRequest request;
    request.session = AdapterOfRequest(Srb)->cameraSession;
    request.record = PropertyRecord(Srb);
    request.id = Srb->CommandData.PropertyInfo->Property->Id;
    const GUID& set = Srb->CommandData.PropertyInfo->Property->Set;
    request.set = IsEqualGUID(set, PROPSETID_VIDCAP_VIDEOPROCAMP) ? DEVICE_PROPERTY_SET_VIDEOPROCAMP
                  : IsEqualGUID(set, PROPSETID_CUSTOM)            ? DEVICE_PROPERTY_SET_CUSTOM
                                                                  : -1;
    return request;
}

// Why a request cannot be served whatever its id: no device, or a published set with a record
// too short. STATUS_SUCCESS otherwise.
static NTSTATUS PropertyRequestRefusal(const PropertyRequest& request)
{
    if (request.session == nullptr) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (request.set >= 0 && request.record == nullptr) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    return STATUS_SUCCESS;
}

_Use_decl_annotations_
VOID HandleGetDeviceProperty(PHW_STREAM_REQUEST_BLOCK Srb)
{
    PAGED_CODE();
    const PropertyRequest request = ReadPropertyRequest(Srb);
    ULONG bytes = 0;
    NTSTATUS status = PropertyRequestRefusal(request);
    if (NT_SUCCESS(status)) {
        if (request.set == DEVICE_PROPERTY_SET_VIDEOPROCAMP) {
            status = GetVideoProcAmp(request.session, request.id, request.record, &bytes);
        } else if (request.set == DEVICE_PROPERTY_SET_CUSTOM) {
            status = GetCustom(request.session, request.id, request.record, &bytes);
        } else {
            status = STATUS_NOT_SUPPORTED;  // a get of another set
        }
    }
    Srb->ActualBytesTransferred = bytes;
    Srb->Status = status;
    CompleteAdapterRequest(Srb);
}

_Use_decl_annotations_
VOID HandleSetDeviceProperty(PHW_STREAM_REQUEST_BLOCK Srb)
{
    PAGED_CODE();
    const PropertyRequest request = ReadPropertyRequest(Srb);
    NTSTATUS status = PropertyRequestRefusal(request);
    if (NT_SUCCESS(status)) {
        if (request.set == DEVICE_PROPERTY_SET_VIDEOPROCAMP) {
            status = SetVideoProcAmp(request.session, request.id, request.record);
        } else if (request.set == DEVICE_PROPERTY_SET_CUSTOM) {
            status = SetCustom(request.session, request.id, request.record);
        } else {
            status = STATUS_INVALID_PARAMETER;  // a set of another set
        }
    }
    Srb->Status = status;
    CompleteAdapterRequest(Srb);
}
