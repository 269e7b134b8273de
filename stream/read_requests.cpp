// SRB_READ_DATA, the FrameWorker, FillRead, CompleteRead and SRB_GET_STREAM_PROPERTY.
#include "stream/read_requests.h"

#include <cstring>

#include "camera/bridge_startup.h"
#include "camera/bridge_state.h"
#include "camera/exposure_model.h"
#include "driver/request_handlers.h"
#include "frame/frame_processor.h"
#include "stream/read_queue.h"
#include "usb/capture_device.h"

// Seconds, written into the read's TimeoutOriginal and TimeoutCounter before it is queued.
#define READ_TIMEOUT_SECONDS 9
#define FRAME_WORKER_PRIORITY 16
#define OPTIONS_TIME_AND_DURATION (KSSTREAM_HEADER_OPTIONSF_TIMEVALID | KSSTREAM_HEADER_OPTIONSF_DURATIONVALID)
#define SENSOR_EXPOSURE_HIGH 3
#define SENSOR_EXPOSURE_LOW 4

struct FillResult {
    NTSTATUS status;
    ULONG dataUsed;
};

// The read's frame information, when its header has room for one behind it.
static PKS_FRAME_INFO FrameInfoOf(PKSSTREAM_HEADER header)
{
    // The frame information lies directly behind the stream header and is used only when Size
    // covers both.
    return header->Size >= sizeof(KSSTREAM_HEADER) + sizeof(KS_FRAME_INFO) ? reinterpret_cast<PKS_FRAME_INFO>(header + 1)
                                                                          : nullptr;
}

_Use_decl_annotations_
VOID HandleReadData(PHW_STREAM_REQUEST_BLOCK Srb)
{
    ReadRequestEntry* entry = EntryOfRequest(Srb);
    AdapterRecord* adapter = AdapterOfRequest(Srb);
    CameraSession* session = adapter->cameraSession;
    // Reset so that a read never carries an old frame number into TimeStampRead, whose first-frame
    // case tests for 1.
    entry->frameNumber = 0;

    if (session == nullptr) {
        Srb->Status = STATUS_INVALID_DEVICE_STATE;
    } else if (Srb->NumberOfBuffers == 0 || Srb->CommandData.DataBufferArray == nullptr) {
        Srb->Status = STATUS_INVALID_PARAMETER;  // a read needs one stream header with its buffer
    } else if (session->captureDevice->captureState.load() == CAPTURE_STOPPED) {
        // A read that arrives while capture is stopped is completed at once, not queued.
        Srb->Status = STATUS_SUCCESS;  // the header is left untouched
    } else if (Srb->CommandData.DataBufferArray->FrameExtent <
               static_cast<ULONG>(session->bridgeState->imageSize.load(std::memory_order_relaxed))) {
        // The buffer must hold the current picture: with imageSize 921,600, a read whose
        // FrameExtent is 307,200 is refused.
        Srb->Status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
        Srb->TimeoutOriginal = READ_TIMEOUT_SECONDS;
        Srb->TimeoutCounter = READ_TIMEOUT_SECONDS;
        EnqueueRead(adapter, entry);
        return;  // pending until a frame, a cancel or a stop
    }
    CompleteStreamRequest(Srb);
}

// Writes a changed exposure to the sensor, each byte only while no other sensor write runs.
static VOID ApplyExposure(BridgeState* bridge, ExposureModel* model)
{
    if (!model->exposureChanged.load()) {
        return;
    }
    const USHORT value = model->exposureValue.load();
    // When the value equals the one last applied, nothing is written, but the change flag is still
    // cleared below.
    if (value != model->appliedExposure.load()) {
        // Each byte is checked against sensorWriteBusy on its own. The flag is then cleared and
        // the value recorded as applied whether or not both bytes were written. A value of 0x1234
        // sends 0x12 to register 3 and 0x34 to register 4.
        if (sensorWriteBusy.load() == 0) {
            const UCHAR high = static_cast<UCHAR>(value >> 8);
            WriteSensorRegister(bridge, &high, SENSOR_EXPOSURE_HIGH);
        }
        if (sensorWriteBusy.load() == 0) {
            const UCHAR low = static_cast<UCHAR>(value & 0xFF);
            WriteSensorRegister(bridge, &low, SENSOR_EXPOSURE_LOW);
        }
    }
    model->exposureChanged.store(0);
    model->appliedExposure.store(value);
}

// Turns the attached frame into the picture in the read's buffer and applies pending settings.
static FillResult FillRead(StreamRecord* stream, ReadRequestEntry* entry)
{
    CameraSession* session = stream->cameraSession;
    CaptureDevice* device = session->captureDevice;
    BridgeState* bridge = session->bridgeState;
    AdapterRecord* adapter = session->adapter;
    PKSSTREAM_HEADER header = entry->request->CommandData.DataBufferArray;

    // When capture is not running, the read gets zero bytes, and pending settings are not applied
    // either.
    if (device->captureState.load() != CAPTURE_RUNNING) {
        return {STATUS_SUCCESS, 0};
    }
    stream->inputFrame.data = ReadFrameData(entry);
    stream->inputFrame.count = entry->frameLength;
    stream->outputBuffer = static_cast<PUCHAR>(header->Data);

    // The picture is the size of the last capture start; a format changed since then may have
    // smaller reads, which never receive more than they hold.
    const ULONG pictureBytes = FrameProcessorPictureBytes(device->frameProcessor);
    bool written = false;
    // When the picture does not fit, nothing is processed but settings are still applied:
    // pictureBytes 921,600 with FrameExtent 307,200 gives DataUsed 0.
    if (pictureBytes <= header->FrameExtent) {
        ProcessFrame(device->frameProcessor, &stream->inputFrame, stream->outputBuffer);
        written = true;
    }

    // settingsLock is a mutex, waited on without a time-out. It is held only around applying
    // picture settings and exposure, not around frame processing.
    KeWaitForSingleObject(&adapter->settingsLock, Executive, KernelMode, FALSE, nullptr);
    ApplyPictureSettings(bridge);
    ApplyExposure(bridge, session->exposureModel);
    KeReleaseMutex(&adapter->settingsLock, FALSE);

    if (!written) {
        return {STATUS_SUCCESS, 0};
    }
    // DataUsed is the least of imageSize, FrameExtent and pictureBytes: a picture of 921,600 bytes
    // in a 921,600-byte buffer, after a switch to 320 x 240 (imageSize 230,400), reports 230,400.
    ULONG dataUsed = static_cast<ULONG>(bridge->imageSize.load(std::memory_order_relaxed));
    if (dataUsed > header->FrameExtent) {
        dataUsed = header->FrameExtent;
    }
    if (dataUsed > pictureBytes) {
        dataUsed = pictureBytes;
    }
    return {STATUS_SUCCESS, dataUsed};
}

// The presentation time of a read, never before the previous one; fills the drop count and the
// picture number of the frame information template.
static VOID TimeStampRead(AdapterRecord* adapter, PHW_STREAM_REQUEST_BLOCK Srb, HANDLE clock,
                          ReadRequestEntry* entry, PKSSTREAM_HEADER header)
{
    HW_TIME_CONTEXT time = {};
    time.HwDeviceExtension = reinterpret_cast<struct _HW_DEVICE_EXTENSION*>(adapter);
    time.HwStreamObject = Srb->StreamObject;
    time.Function = TIME_GET_STREAM_TIME;
    StreamClassQueryMasterClockSync(clock, &time);
    const ULONGLONG now = time.Time;

    LONGLONG presentation;
    // The first captured frame takes the clock as it is. Later frames take the clock only when it
    // has moved past the last presentation, else the last plus Duration: last 1,000,000, now
    // 900,000 and Duration 333,333 give 1,333,333.
    if (entry->frameNumber == 1 || now > static_cast<ULONGLONG>(adapter->lastPresentationTime)) {
        presentation = static_cast<LONGLONG>(now);
    } else {
        presentation = adapter->lastPresentationTime + header->Duration;
    }
    header->PresentationTime.Time = presentation;
    adapter->lastPresentationTime = presentation;

    // A format without a frame duration counts no drops.
    LONGLONG dropCount = 0;
    // Drops are the frame slots elapsed minus frames captured: presentation 10,000,000 and
    // frameDuration 333,333 give 30 slots; with frameNumber 25 that is DropCount 5 and
    // PictureNumber 30. A negative result counts as 0.
    if (adapter->frameDuration > 0 && presentation >= adapter->frameDuration) {
        dropCount = presentation / adapter->frameDuration - static_cast<LONGLONG>(entry->frameNumber);
        if (dropCount < 0) {
            dropCount = 0;
        }
    }
    adapter->frameInfo.DropCount = dropCount;
    adapter->frameInfo.PictureNumber = static_cast<LONGLONG>(entry->frameNumber) + dropCount;
}

// Fills the read's stream header and frame information and completes it.
static VOID CompleteRead(StreamRecord* stream, ReadRequestEntry* entry, NTSTATUS status, ULONG dataUsed)
{
    PHW_STREAM_REQUEST_BLOCK Srb = entry->request;
    AdapterRecord* adapter = stream->cameraSession->adapter;
    PKSSTREAM_HEADER header = Srb->CommandData.DataBufferArray;
    PKS_FRAME_INFO frameInfo = FrameInfoOf(header);
    // The ring slot is freed before completion, once FillRead has finished with the frame;
    // cancelled reads from the stop free theirs here too.
    ReleaseReadFrame(&stream->cameraSession->captureDevice->frameRing, entry);

    Srb->Status = status;
    header->DataUsed = dataUsed;
    if (frameInfo != nullptr) {
        // The caller's ExtendedHeaderSize goes into the template, so the copy back at the end
        // keeps it.
        adapter->frameInfo.ExtendedHeaderSize = frameInfo->ExtendedHeaderSize;
    }
    header->PresentationTime.Numerator = 1;
    header->PresentationTime.Denominator = 1;
    header->Duration = adapter->frameDuration;

    HANDLE clock = stream->masterClock.load();
    // Cancelled reads, and reads with no master clock, get time 0 and leave lastPresentationTime
    // unchanged.
    if (clock != nullptr && status != STATUS_CANCELLED) {
        TimeStampRead(adapter, Srb, clock, entry, header);
    } else {
        header->PresentationTime.Time = 0;
    }
    // SPLICEPOINT is set only when the caller passed no options at all.
    if (header->OptionsFlags == 0) {
        header->OptionsFlags = KSSTREAM_HEADER_OPTIONSF_SPLICEPOINT;
    }
    // The time and duration flags follow whether a clock exists, not the status, so a cancelled
    // read with a clock is marked time-valid with time 0.
    if (clock != nullptr) {
        header->OptionsFlags |= OPTIONS_TIME_AND_DURATION;
    } else {
        header->OptionsFlags &= ~OPTIONS_TIME_AND_DURATION;
    }
    // The whole template is copied, so a read not stamped here carries the DropCount and
    // PictureNumber of the last read that was.
    if (frameInfo != nullptr) {
        *frameInfo = adapter->frameInfo;
    }
    CompleteStreamRequest(Srb);
}

_Use_decl_annotations_
VOID FrameWorker(PVOID StartContext)
{
    PAGED_CODE();
    auto* adapter = static_cast<AdapterRecord*>(StartContext);
    StreamRecord* stream = adapter->cameraSession->streamRecord;
    KeSetPriorityThread(KeGetCurrentThread(), FRAME_WORKER_PRIORITY);

    for (;;) {
        // Each wake stands for one hand-off or a stop request; workerStop is checked before any
        // ready read is taken.
        KeWaitForSingleObject(&adapter->workerSignal, Executive, KernelMode, FALSE, nullptr);
        if (adapter->workerStop.load()) {
            // Every read still queued, waiting ones first, completes as cancelled.
            for (ReadRequestEntry* entry; (entry = TakeQueuedRead(adapter)) != nullptr;) {
                CompleteRead(stream, entry, STATUS_CANCELLED, 0);
            }
            // workerExited is set only after every queued read has completed;
            // PsTerminateSystemThread does not return.
            KeSetEvent(&adapter->workerExited, IO_NO_INCREMENT, FALSE);
            PsTerminateSystemThread(STATUS_SUCCESS);
        }
        ReadRequestEntry* entry = TakeReadyRead(adapter);
        // A wake may find readyQueue empty, for instance when the stop path already drained it;
        // the worker then waits again.
        if (entry == nullptr) {
            continue;
        }
        const FillResult result = FillRead(stream, entry);
        CompleteRead(stream, entry, result.status, result.dataUsed);
    }
}

// The stream's format copy, or null when the stream is not open with one.
static PKS_VIDEOINFOHEADER OpenFormatCopy(StreamRecord* stream)
{
    const LONG index = stream->streamIndex.load();
    // Only stream index 0 with at least one open instance has a format to report.
    if (index != 0 || stream->instanceCount[0] == 0) {
        return nullptr;
    }
    return stream->formatCopy[0];
}

_Use_decl_annotations_
VOID HandleGetStreamProperty(PHW_STREAM_REQUEST_BLOCK Srb)
{
    CameraSession* session = AdapterOfRequest(Srb)->cameraSession;
    PSTREAM_PROPERTY_DESCRIPTOR descriptor = Srb->CommandData.PropertyInfo;
    const GUID& set = descriptor->Property->Set;
    const ULONG id = descriptor->Property->Id;
    NTSTATUS status = STATUS_NOT_IMPLEMENTED;

    // Other property sets give STATUS_NOT_IMPLEMENTED. A known set without a format copy gives
    // STATUS_INVALID_PARAMETER. A known set with an unknown id or too small an output keeps
    // STATUS_NOT_IMPLEMENTED.
    const bool connection = IsEqualGUID(set, KSPROPSETID_Connection);
    const bool droppedFrames = IsEqualGUID(set, PROPSETID_VIDCAP_DROPPEDFRAMES);
    if (connection || droppedFrames) {
        PKS_VIDEOINFOHEADER format = session ? OpenFormatCopy(session->streamRecord) : nullptr;
        if (format == nullptr) {
            status = STATUS_INVALID_PARAMETER;
        } else if (connection && id == KSPROPERTY_CONNECTION_ALLOCATORFRAMING &&
                   descriptor->PropertyOutputSize >= sizeof(KSALLOCATOR_FRAMING)) {
            auto* framing = static_cast<PKSALLOCATOR_FRAMING>(descriptor->PropertyInfo);
            std::memset(framing, 0, sizeof(KSALLOCATOR_FRAMING));
            framing->RequirementsFlags = KSALLOCATOR_REQUIREMENTF_PREFERENCES_ONLY |
                                         KSALLOCATOR_REQUIREMENTF_INPLACE_MODIFIER |
                                         KSALLOCATOR_REQUIREMENTF_SYSTEM_MEMORY;
            framing->PoolType = PagedPool;
            framing->Frames = 5;
            // Five frames of biSizeImage each, from the stream's format copy.
            framing->FrameSize = format->bmiHeader.biSizeImage;
            framing->FileAlignment = 0;
            framing->Reserved = 0;
            Srb->ActualBytesTransferred = sizeof(KSALLOCATOR_FRAMING);
            status = STATUS_SUCCESS;
        } else if (droppedFrames && id == KSPROPERTY_DROPPEDFRAMES_CURRENT &&
                   descriptor->PropertyOutputSize >= sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S)) {
            AdapterRecord* adapter = session->adapter;
            auto* dropped = static_cast<PKSPROPERTY_DROPPEDFRAMES_CURRENT_S>(descriptor->PropertyInfo);
            // These are the values CompleteRead last copied into the frame information template.
            dropped->PictureNumber = adapter->frameInfo.PictureNumber;
            dropped->DropCount = adapter->frameInfo.DropCount;
            dropped->AverageFrameSize = format->bmiHeader.biSizeImage;
            Srb->ActualBytesTransferred = sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S);
            status = STATUS_SUCCESS;
        }
    }
    Srb->Status = status;
    CompleteStreamRequest(Srb);
}
