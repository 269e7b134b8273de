// The test minidriver: see test_minidriver.h.
#include "tests/streamclass/test_minidriver.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>

#include "host/kernel/host_kernel.h"

namespace testdriver {

namespace {

// The one driver state that every callback reads and writes. Reset replaces it, so a reference
// taken from Driver() before Reset refers to the destroyed object afterwards.
std::unique_ptr<TestDriver> theDriver = std::make_unique<TestDriver>();

// These tables are at file scope, not locals of MakeTables, because streamHeader and streamInfo
// hold pointers into deviceSets, streamSets and ranges. Those pointers are copied out with the
// structs on SRB_GET_STREAM_INFO.
KSPROPERTY_ITEM deviceItems[3];
KSPROPERTY_SET deviceSets[1];
KSPROPERTY_ITEM streamItems[1];
KSPROPERTY_SET streamSets[1];
KSDATARANGE range;
const KSDATARANGE* ranges[1] = {&range};
HW_STREAM_HEADER streamHeader;
HW_STREAM_INFORMATION streamInfo;

// This is reported as StreamDescriptorSize at SRB_INITIALIZE_DEVICE. It is also the smallest
// NumberOfBytesToTransfer accepted for SRB_GET_STREAM_INFO: one header followed by the information
// for its single stream.
constexpr ULONG kDescriptorSize = sizeof(HW_STREAM_HEADER) + sizeof(HW_STREAM_INFORMATION);

// DriverEntry calls this before registering. The device set offers property 0 for get and set,
// property 1 as a get-only LONG, and property 2 as a get-only video proc-amp structure. The stream
// set offers only allocator framing.
void MakeTables()
{
    deviceItems[0] = KSPROPERTY_ITEM{};
    deviceItems[0].PropertyId = 0;
    deviceItems[0].GetSupported = TRUE;
    deviceItems[0].SetSupported = TRUE;
    deviceItems[0].MinProperty = sizeof(KSPROPERTY);
    deviceItems[0].MinData = kDevicePropertyMinData;
    deviceItems[1] = KSPROPERTY_ITEM{};
    deviceItems[1].PropertyId = 1;
    deviceItems[1].GetSupported = TRUE;
    deviceItems[1].MinProperty = sizeof(KSPROPERTY);
    deviceItems[1].MinData = sizeof(LONG);
    deviceItems[2] = KSPROPERTY_ITEM{};
    deviceItems[2].PropertyId = 2;
    deviceItems[2].GetSupported = TRUE;
    deviceItems[2].MinProperty = sizeof(KSPROPERTY_VIDEOPROCAMP_S);
    deviceItems[2].MinData = sizeof(KSPROPERTY_VIDEOPROCAMP_S);
    // Three items, with no fast-IO entries.
    deviceSets[0] = KSPROPERTY_SET{&kDevicePropertySet, 3, deviceItems, 0, nullptr};

    streamItems[0] = KSPROPERTY_ITEM{};
    streamItems[0].PropertyId = KSPROPERTY_CONNECTION_ALLOCATORFRAMING;
    streamItems[0].GetSupported = TRUE;
    streamItems[0].MinProperty = sizeof(KSPROPERTY);
    streamItems[0].MinData = sizeof(KSALLOCATOR_FRAMING);
    streamSets[0] = KSPROPERTY_SET{&KSPROPSETID_Connection, 1, streamItems, 0, nullptr};

    range = KSDATARANGE{};
    range.FormatSize = sizeof(KSDATARANGE);
    // SampleSize also supplies the FrameSize reported for allocator framing on the stream, so 1000
    // appears in both places.
    range.SampleSize = 1000;
    range.MajorFormat = KSDATAFORMAT_TYPE_VIDEO;
    range.SubFormat = KSDATAFORMAT_SUBTYPE_RGB24;
    range.Specifier = KSDATAFORMAT_SPECIFIER_NONE;

    streamHeader = HW_STREAM_HEADER{};
    streamHeader.NumberOfStreams = 1;
    streamHeader.SizeOfHwStreamInformation = sizeof(HW_STREAM_INFORMATION);
    streamHeader.NumDevPropArrayEntries = 1;
    streamHeader.DevicePropertiesArray = deviceSets;

    streamInfo = HW_STREAM_INFORMATION{};
    streamInfo.NumberOfPossibleInstances = 1;
    streamInfo.DataFlow = KSPIN_DATAFLOW_OUT;
    streamInfo.DataAccessible = TRUE;
    streamInfo.NumberOfFormatArrayEntries = 1;
    // The const_casts only fit the non-const fields of the stream-class structures. The tables are
    // never written through these pointers here.
    streamInfo.StreamFormatsArray = const_cast<PKSDATAFORMAT*>(ranges);
    streamInfo.NumStreamPropArrayEntries = 1;
    streamInfo.StreamPropertiesArray = streamSets;
    streamInfo.Category = const_cast<GUID*>(&PIN_CATEGORY_CAPTURE);
    streamInfo.Name = const_cast<GUID*>(&PINNAME_VIDEO_CAPTURE);
}

// A null pointer counts as not zeroed, so a missing extension reports false. A non-null pointer
// with zero bytes reports true.
bool AllZero(const void* memory, size_t bytes)
{
    if (memory == nullptr) return false;
    auto p = static_cast<const UCHAR*>(memory);
    return std::all_of(p, p + bytes, [](UCHAR b) { return b == 0; });
}

bool IsPropertyCommand(LONG command)
{
    return command == SRB_GET_DEVICE_PROPERTY || command == SRB_SET_DEVICE_PROPERTY ||
           command == SRB_GET_STREAM_PROPERTY || command == SRB_SET_STREAM_PROPERTY;
}

bool IsFormatCommand(LONG command)
{
    return command == SRB_OPEN_STREAM || command == SRB_SET_DATA_FORMAT || command == SRB_PROPOSE_DATA_FORMAT;
}

// Takes a snapshot of a request on entry, before the driver changes its Status or buffers. The
// per-request extension is checked and then filled with 0xA5. If the class hands the same
// extension out again without clearing it, the next request records extensionZeroed as false.
void Record(PHW_STREAM_REQUEST_BLOCK srb, bool stream, bool dataPath = false)
{
    SrbSeen seen{};
    seen.command = srb->Command;
    seen.stream = stream;
    seen.dataPath = dataPath;
    seen.hwDeviceExtension = srb->HwDeviceExtension;
    seen.extensionZeroed = AllZero(srb->SRBExtension, kPerRequestExtensionSize);
    if (srb->SRBExtension != nullptr) std::memset(srb->SRBExtension, 0xA5, kPerRequestExtensionSize);
    seen.streamObject = srb->StreamObject;
    seen.commandData = srb->CommandData;
    seen.numberOfBuffers = srb->NumberOfBuffers;
    seen.numberOfBytesToTransfer = srb->NumberOfBytesToTransfer;
    seen.irp = srb->Irp;
    // Payloads are copied by value so tests can inspect them after the request completes. These
    // commands are assumed to carry non-null CommandData pointers.
    if (IsPropertyCommand(srb->Command)) {
        seen.propertyDescriptor = *srb->CommandData.PropertyInfo;
        seen.property = *srb->CommandData.PropertyInfo->Property;
    }
    if (srb->Command == SRB_GET_DATA_INTERSECTION) seen.intersect = *srb->CommandData.IntersectInfo;
    if (IsFormatCommand(srb->Command)) seen.format = *srb->CommandData.OpenFormat;
    // The notify wakes WaitFor and any gate waiting in DeviceProperty.
    std::lock_guard guard(theDriver->lock);
    theDriver->srbs.push_back(seen);
    theDriver->changed.notify_all();
}

// Completes through the stream or device notification, matching the entry point that received the
// request.
void Complete(PHW_STREAM_REQUEST_BLOCK srb, bool stream)
{
    if (stream) {
        StreamClassStreamNotification(StreamRequestComplete, srb->StreamObject, srb);
    } else {
        StreamClassDeviceNotification(DeviceRequestComplete, srb->HwDeviceExtension, srb);
    }
}

// Inline completes before the receive routine returns. The OtherThread modes start a thread stored
// in completers, which runs concurrently and is joined by Reset. Hold parks the request until
// CompleteHeld, CancelPacket or a closing stream completes it.
void Finish(PHW_STREAM_REQUEST_BLOCK srb, bool stream, Completion how)
{
    TestDriver& driver = *theDriver;
    switch (how) {
    case Completion::Inline:
        Complete(srb, stream);
        break;
    case Completion::OtherThread:
    case Completion::OtherThreadAtDispatch: {
        bool atDispatch = how == Completion::OtherThreadAtDispatch;
        std::lock_guard guard(driver.lock);
        driver.completers.emplace_back([srb, stream, atDispatch] {
            if (atDispatch) {
                // Raises the host's simulated IRQL only while Complete runs, so completion at
                // dispatch level is exercised.
                nimbra::host::ScopedIrql irql(DISPATCH_LEVEL);
                Complete(srb, stream);
            } else {
                Complete(srb, stream);
            }
        });
        break;
    }
    case Completion::Hold: {
        std::lock_guard guard(driver.lock);
        driver.held.push_back({srb, stream});
        driver.changed.notify_all();
        break;
    }
    }
}

// A read's first header gets FrameExtent bytes of 0x5A and picture number 7.
void FillRead(PHW_STREAM_REQUEST_BLOCK srb)
{
    PKSSTREAM_HEADER header = srb->CommandData.DataBufferArray;
    if (header->Data != nullptr) std::memset(header->Data, 0x5A, header->FrameExtent);
    header->DataUsed = header->FrameExtent;
    // header + 1 is the media-specific KS_FRAME_INFO. The class reserves it because
    // SRB_OPEN_STREAM sets StreamHeaderMediaSpecific to its size. Only the first header of the
    // buffer array is filled.
    reinterpret_cast<PKS_FRAME_INFO>(header + 1)->PictureNumber = 7;
    srb->ActualBytesTransferred = header->FrameExtent;
    srb->Status = STATUS_SUCCESS;
}

// Takes the request off the held list. False if it is not there.
bool TakeHeld(PHW_STREAM_REQUEST_BLOCK srb, bool* stream)
{
    std::lock_guard guard(theDriver->lock);
    auto& held = theDriver->held;
    // Matches by pointer and removes only the first match, so a request can be taken once.
    auto found = std::find_if(held.begin(), held.end(), [srb](const HeldSrb& h) { return h.srb == srb; });
    if (found == held.end()) return false;
    *stream = found->stream;
    held.erase(found);
    return true;
}

// Shared by the close and cancel paths: no data, STATUS_CANCELLED, completed on the stream.
void CompleteReadCancelled(PHW_STREAM_REQUEST_BLOCK srb)
{
    srb->CommandData.DataBufferArray->DataUsed = 0;
    srb->Status = STATUS_CANCELLED;
    Complete(srb, true);
}

// Checks are made in order. A nonzero stream number gives NOT_IMPLEMENTED, and a different
// SubFormat gives NO_MATCH. A buffer smaller than KSDATAFORMAT gives BUFFER_TOO_SMALL with nothing
// written. Otherwise only the KSDATAFORMAT-sized start of range is copied, and the caller's
// STATUS_SUCCESS stands.
void Intersect(PHW_STREAM_REQUEST_BLOCK srb)
{
    PSTREAM_DATA_INTERSECT_INFO info = srb->CommandData.IntersectInfo;
    if (info->StreamNumber != 0) {
        srb->Status = STATUS_NOT_IMPLEMENTED;
    } else if (!IsEqualGUID(info->DataRange->SubFormat, range.SubFormat)) {
        srb->Status = STATUS_NO_MATCH;
    } else if (info->SizeOfDataFormatBuffer < sizeof(KSDATAFORMAT)) {
        srb->Status = STATUS_BUFFER_TOO_SMALL;
    } else {
        std::memcpy(info->DataFormatBuffer, &range, sizeof(KSDATAFORMAT));
        srb->ActualBytesTransferred = sizeof(KSDATAFORMAT);
    }
}

// A set stores the first LONG of the data buffer. A get writes two LONGs: the stored value, then
// the requested property id.
void DeviceProperty(PHW_STREAM_REQUEST_BLOCK srb)
{
    TestDriver& driver = *theDriver;
    PSTREAM_PROPERTY_DESCRIPTOR descriptor = srb->CommandData.PropertyInfo;
    if (srb->Command == SRB_SET_DEVICE_PROPERTY) {
        std::memcpy(&driver.deviceValue, descriptor->PropertyInfo, sizeof(LONG));
        return;
    }
    // With a nonzero gateTarget, each get counts itself in and waits up to 10 seconds until
    // gateTarget gets are inside at once. This lets a test prove requests overlap. gateInside is
    // never decremented here, and on timeout the status fails but data is still written.
    if (driver.gateTarget != 0) {
        std::unique_lock guard(driver.lock);
        driver.gateInside++;
        driver.changed.notify_all();
        bool met = driver.changed.wait_for(guard, std::chrono::seconds(10),
                                           [&driver] { return driver.gateInside >= driver.gateTarget; });
        if (!met) srb->Status = STATUS_UNSUCCESSFUL;
    }
    // Example: after a set of 5, a get of property 1 returns {5, 1} and 8 transferred bytes.
    LONG value[2] = {driver.deviceValue, static_cast<LONG>(descriptor->Property->Id)};
    std::memcpy(descriptor->PropertyInfo, value, sizeof(value));
    srb->ActualBytesTransferred = sizeof(value);
}

VOID ReceiveStreamData(PHW_STREAM_REQUEST_BLOCK srb);
VOID ReceiveStreamControl(PHW_STREAM_REQUEST_BLOCK srb);

VOID ReceiveAdapter(PHW_STREAM_REQUEST_BLOCK srb)
{
    Record(srb, false);
    TestDriver& driver = *theDriver;
    srb->Status = STATUS_SUCCESS;
    switch (srb->Command) {
    case SRB_INITIALIZE_DEVICE: {
        PPORT_CONFIGURATION_INFORMATION config = srb->CommandData.ConfigInfo;
        std::lock_guard guard(driver.lock);
        // The extension counts as zeroed only if the configuration and the request name the same
        // block and every byte of it is zero.
        driver.physicalDevice = config->PhysicalDeviceObject;
        driver.deviceExtensionZeroed = config->HwDeviceExtension == srb->HwDeviceExtension &&
                                       AllZero(config->HwDeviceExtension, kDeviceExtensionSize);
        config->StreamDescriptorSize = kDescriptorSize;
        break;
    }
    case SRB_GET_STREAM_INFO:
        // A short buffer fails with INSUFFICIENT_RESOURCES and copies nothing, but the request is
        // still completed through Finish.
        if (srb->NumberOfBytesToTransfer < kDescriptorSize) {
            srb->Status = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        std::memcpy(&srb->CommandData.StreamBuffer->StreamHeader, &streamHeader, sizeof(streamHeader));
        std::memcpy(&srb->CommandData.StreamBuffer->StreamInfo, &streamInfo, sizeof(streamInfo));
        break;
    case SRB_OPEN_STREAM: {
        PHW_STREAM_OBJECT stream = srb->StreamObject;
        driver.streamExtensionZeroed = AllZero(stream->HwStreamExtension, kPerStreamExtensionSize);
        // Stream requests reach this driver only through the routines installed here at open. Pio
        // and the media-specific size shape every read header FillRead later writes.
        stream->ReceiveDataPacket = ReceiveStreamData;
        stream->ReceiveControlPacket = ReceiveStreamControl;
        stream->Pio = TRUE;
        stream->StreamHeaderMediaSpecific = sizeof(KS_FRAME_INFO);
        break;
    }
    // With closeCompletesReads, held reads of the closing stream are moved out under the lock and
    // then cancelled after it is released. Anything the class does during completion therefore
    // runs without the lock held. Reads of other streams stay held.
    case SRB_CLOSE_STREAM:
        if (driver.closeCompletesReads) {
            std::vector<HeldSrb> reads;
            {
                std::lock_guard guard(driver.lock);
                auto isRead = [srb](const HeldSrb& h) {
                    return h.stream && h.srb->Command == SRB_READ_DATA && h.srb->StreamObject == srb->StreamObject;
                };
                std::copy_if(driver.held.begin(), driver.held.end(), std::back_inserter(reads), isRead);
                std::erase_if(driver.held, isRead);
            }
            for (const HeldSrb& read : reads) CompleteReadCancelled(read.srb);
        }
        break;
    case SRB_GET_DATA_INTERSECTION:
        Intersect(srb);
        break;
    case SRB_GET_DEVICE_PROPERTY:
    case SRB_SET_DEVICE_PROPERTY:
        DeviceProperty(srb);
        break;
    case SRB_UNKNOWN_DEVICE_COMMAND:
        // Completes twice and returns without Finish, so the class receives a duplicate
        // completion. Without the flag the command succeeds normally.
        if (driver.completeTwice) {
            Complete(srb, false);
            Complete(srb, false);
            return;
        }
        break;
    case SRB_INITIALIZATION_COMPLETE:
    case SRB_CHANGE_POWER_STATE:
    case SRB_SURPRISE_REMOVAL:
    case SRB_UNINITIALIZE_DEVICE:
        break;
    default:
        // Unknown commands fail but are still completed, using the configured completion mode.
        srb->Status = STATUS_NOT_IMPLEMENTED;
        break;
    }
    Finish(srb, false, driver.completion);
}

// dataPath records which installed entry point received the request. Reads use readTimeout and
// readCompletion rather than completion. A held read is left unfilled until CompleteHeld decides
// its outcome.
void ReceiveStream(PHW_STREAM_REQUEST_BLOCK srb, bool dataPath)
{
    Record(srb, true, dataPath);
    TestDriver& driver = *theDriver;
    srb->Status = STATUS_SUCCESS;
    switch (srb->Command) {
    case SRB_READ_DATA:
        srb->TimeoutCounter = driver.readTimeout;
        srb->TimeoutOriginal = driver.readTimeout;
        if (driver.readCompletion != Completion::Hold) FillRead(srb);
        Finish(srb, true, driver.readCompletion);
        return;
    case SRB_GET_STREAM_STATE:
        srb->CommandData.StreamState = driver.state;
        srb->ActualBytesTransferred = sizeof(KSSTATE);
        // In pause, the state is still returned along with STATUS_NO_DATA_DETECTED.
        if (driver.state == KSSTATE_PAUSE) srb->Status = STATUS_NO_DATA_DETECTED;
        break;
    case SRB_SET_STREAM_STATE:
        driver.state = srb->CommandData.StreamState;
        break;
    case SRB_OPEN_MASTER_CLOCK:
        driver.masterClock = srb->CommandData.MasterClockHandle;
        break;
    case SRB_CLOSE_MASTER_CLOCK:
        driver.masterClock = nullptr;
        break;
    case SRB_SET_DATA_FORMAT:
    case SRB_PROPOSE_DATA_FORMAT:
        break;
    // Every stream property get returns this framing whatever its id: 3 frames of 1000 bytes.
    case SRB_GET_STREAM_PROPERTY: {
        KSALLOCATOR_FRAMING framing{};
        framing.Frames = 3;
        framing.FrameSize = range.SampleSize;
        std::memcpy(srb->CommandData.PropertyInfo->PropertyInfo, &framing, sizeof(framing));
        srb->ActualBytesTransferred = sizeof(framing);
        break;
    }
    default:
        srb->Status = STATUS_NOT_IMPLEMENTED;
        break;
    }
    Finish(srb, true, driver.completion);
}

VOID ReceiveStreamData(PHW_STREAM_REQUEST_BLOCK srb)
{
    ReceiveStream(srb, true);
}

VOID ReceiveStreamControl(PHW_STREAM_REQUEST_BLOCK srb)
{
    ReceiveStream(srb, false);
}

// Every cancel is recorded first. With completeOnCancel the request is completed as cancelled only
// if it is still held. A request already completed, or one waiting on a completer thread, is only
// recorded.
VOID CancelPacket(PHW_STREAM_REQUEST_BLOCK srb)
{
    {
        std::lock_guard guard(theDriver->lock);
        theDriver->cancelled.push_back(srb);
        theDriver->changed.notify_all();
    }
    bool stream;
    if (theDriver->completeOnCancel && TakeHeld(srb, &stream)) CompleteReadCancelled(srb);
}

// Records the counter seen at each timeout. With restartTimeouts the counter is reloaded from
// TimeoutOriginal, so the request times out again after the same period.
VOID RequestTimeout(PHW_STREAM_REQUEST_BLOCK srb)
{
    std::lock_guard guard(theDriver->lock);
    theDriver->timeoutCounters.push_back(srb->TimeoutCounter);
    if (theDriver->restartTimeouts) srb->TimeoutCounter = srb->TimeoutOriginal;
    theDriver->changed.notify_all();
}

void RecordIrp(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    IrpSeen seen{stack->MajorFunction, stack->FileObject,
                 stack->MajorFunction == IRP_MJ_DEVICE_CONTROL ? stack->Parameters.DeviceIoControl.IoControlCode : 0};
    std::lock_guard guard(theDriver->lock);
    theDriver->irps.push_back(seen);
}

// As a driver refuses a request its access mode forbids: completed here, never passed on.
NTSTATUS Refuse(PIRP irp)
{
    irp->IoStatus.Status = STATUS_INSUFFICIENT_RESOURCES;
    irp->IoStatus.Information = 0;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INSUFFICIENT_RESOURCES;
}

NTSTATUS HookCreate(PDEVICE_OBJECT device, PIRP irp)
{
    RecordIrp(irp);
    // With hooksRefuse, creates are completed here and never reach the class. Closes are always
    // forwarded.
    if (theDriver->hooksRefuse) return Refuse(irp);
    return theDriver->classCreate(device, irp);
}

NTSTATUS HookClose(PDEVICE_OBJECT device, PIRP irp)
{
    RecordIrp(irp);
    return theDriver->classClose(device, irp);
}

// The private code: the output receives the input reversed, wherever the method puts them.
NTSTATUS HookDeviceControl(PDEVICE_OBJECT device, PIRP irp)
{
    RecordIrp(irp);
    if (theDriver->hooksRefuse) return Refuse(irp);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    // Masking off the low two bits, the transfer method, routes every method variant of
    // PrivateCode(0) here; all other codes go to the class.
    if ((code & ~3U) != PrivateCode(0)) return theDriver->classDeviceControl(device, irp);
    ULONG inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    const UCHAR* input;
    UCHAR* output;
    // With METHOD_BUFFERED, input and output share SystemBuffer, so the bytes are reversed in a
    // separate vector before copying back. The direct methods write through the MDL's system
    // address.
    switch (code & 3) {
    case METHOD_BUFFERED:
        input = output = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
        break;
    case METHOD_NEITHER:
        input = static_cast<const UCHAR*>(stack->Parameters.DeviceIoControl.Type3InputBuffer);
        output = static_cast<UCHAR*>(irp->UserBuffer);
        break;
    default:
        input = static_cast<const UCHAR*>(irp->AssociatedIrp.SystemBuffer);
        output = static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
        break;
    }
    NTSTATUS status = STATUS_SUCCESS;
    // Example: input {1,2,3} with output length 3 gives {3,2,1} and Information 3. With output
    // length 2 it gives BUFFER_TOO_SMALL and Information 0.
    if (stack->Parameters.DeviceIoControl.OutputBufferLength < inputLength) {
        status = STATUS_BUFFER_TOO_SMALL;
        irp->IoStatus.Information = 0;
    } else {
        std::vector<UCHAR> reversed(input, input + inputLength);
        std::reverse(reversed.begin(), reversed.end());
        if (inputLength != 0) std::memcpy(output, reversed.data(), inputLength);
        irp->IoStatus.Information = inputLength;
    }
    irp->IoStatus.Status = status;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

}  // namespace

TestDriver& Driver()
{
    return *theDriver;
}

// Completer threads are swapped out under the lock and joined outside it, so every deferred
// completion finishes before the state is replaced.
void Reset()
{
    std::vector<std::thread> completers;
    {
        std::lock_guard guard(theDriver->lock);
        completers.swap(theDriver->completers);
    }
    for (std::thread& thread : completers) thread.join();
    theDriver = std::make_unique<TestDriver>();
}

NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath)
{
    MakeTables();
    HW_INITIALIZATION_DATA init{};
    init.HwInitializationDataSize = sizeof(init);
    init.HwReceivePacket = ReceiveAdapter;
    init.HwCancelPacket = CancelPacket;
    init.HwRequestTimeoutHandler = RequestTimeout;
    init.DeviceExtensionSize = kDeviceExtensionSize;
    init.PerRequestExtensionSize = kPerRequestExtensionSize;
    init.PerStreamExtensionSize = kPerStreamExtensionSize;
    // The class does not serialize calls into this driver, so shared state is guarded by
    // driver.lock.
    init.TurnOffSynchronization = TRUE;
    NTSTATUS status = StreamClassRegisterAdapter(driverObject, registryPath, &init);
    if (!NT_SUCCESS(status)) return status;
    // The hooks are installed only after registration succeeds. They forward to the class routines
    // saved here, so these must be read before being overwritten.
    theDriver->classCreate = driverObject->MajorFunction[IRP_MJ_CREATE];
    theDriver->classClose = driverObject->MajorFunction[IRP_MJ_CLOSE];
    theDriver->classDeviceControl = driverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL];
    driverObject->MajorFunction[IRP_MJ_CREATE] = HookCreate;
    driverObject->MajorFunction[IRP_MJ_CLOSE] = HookClose;
    driverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = HookDeviceControl;
    return status;
}

// Does nothing if the request is not held. A stream read is filled on success or emptied on
// failure; any other request only gets the status.
void CompleteHeld(PHW_STREAM_REQUEST_BLOCK srb, NTSTATUS status)
{
    bool stream = false;
    if (!TakeHeld(srb, &stream)) return;
    if (srb->Command == SRB_READ_DATA && stream) {
        if (NT_SUCCESS(status)) {
            FillRead(srb);
        } else {
            srb->CommandData.DataBufferArray->DataUsed = 0;
        }
    }
    srb->Status = status;
    Complete(srb, stream);
}

// The predicate runs under the lock and is rechecked on every notify. The result is false after 10
// seconds without it holding.
bool WaitFor(const std::function<bool(TestDriver&)>& predicate)
{
    TestDriver& driver = *theDriver;
    std::unique_lock guard(driver.lock);
    return driver.changed.wait_for(guard, std::chrono::seconds(10), [&] { return predicate(driver); });
}

std::vector<LONG> Commands()
{
    // Copies under the lock, so the result stays stable while callbacks keep appending.
    std::lock_guard guard(theDriver->lock);
    std::vector<LONG> commands;
    for (const SrbSeen& seen : theDriver->srbs) commands.push_back(seen.command);
    return commands;
}

}  // namespace testdriver
