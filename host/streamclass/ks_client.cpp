// The client side: IRPs built as the I/O manager builds them for an application's create,
// close and device-control calls, sent through the driver object's MajorFunction entries.
//
// Each client IRP has one stack location more than the device needs; the top one is the
// client's own, and its completion routine (set in the location below) hands the IRP back with
// STATUS_MORE_PROCESSING_REQUIRED and signals the client's event, so the client frees the IRP
// when it is done with it and a cancel can never meet a freed IRP.
#include <algorithm>
#include <cstring>

#include "host/kernel/host_kernel.h"
#include "host/streamclass/class_driver.h"
#include "host/streamclass/ks_client.h"

namespace nimbra::host {

namespace {

// Type tag that NewFileObject stamps on each file object, next to its Size.
constexpr CSHORT kIoTypeFile = 5;

// Zeroed, aligned storage of at least bytes.
std::vector<AlignedWord> WordsFor(size_t bytes)
{
    // Rounds up to whole words and value-initializes them, so the storage is zeroed. With an
    // 8-byte word, 10 bytes give (10 + 7) / 8 = 2 words.
    return std::vector<AlignedWord>((bytes + sizeof(AlignedWord) - 1) / sizeof(AlignedWord));
}

// Declared with the IO_COMPLETION_ROUTINE type, so the definition below is checked against the
// completion routine signature.
IO_COMPLETION_ROUTINE ClientIrpDone;

NTSTATUS ClientIrpDone(PDEVICE_OBJECT /*DeviceObject*/, PIRP /*Irp*/, PVOID Context)
{
    KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
    // STATUS_MORE_PROCESSING_REQUIRED stops completion here, so the IRP is not completed past the
    // client's location and stays allocated until FreeClientIrp.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// A client IRP for the file's device: the client's own location current, the next one set up
// for major and the file. Null if the pool has no room.
PIRP AllocateClientIrp(PDEVICE_OBJECT device, PFILE_OBJECT file, UCHAR major, PKEVENT done)
{
    // IoAllocateIrp leaves the current location one past the last. The two decrements below make
    // the extra top location current, so IoGetNextIrpStackLocation and IoSetCompletionRoutine then
    // address the device's location.
    PIRP irp = IoAllocateIrp(static_cast<CCHAR>(device->StackSize + 1), FALSE);
    if (irp == nullptr) return nullptr;
    irp->CurrentLocation--;
    irp->Tail.Overlay.CurrentStackLocation--;
    // UserMode makes the driver treat the request and its buffers as coming from an application.
    irp->RequestorMode = UserMode;
    irp->Tail.Overlay.Thread = KeGetCurrentThread();
    irp->Tail.Overlay.OriginalFileObject = file;
    IoGetCurrentIrpStackLocation(irp)->FileObject = file;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = major;
    next->FileObject = file;
    // A notification event stays signaled once set. That lets CallDriver's KeReadStateEvent check,
    // the waits and PendingRead::Done all see completion, whichever comes first.
    KeInitializeEvent(done, NotificationEvent, FALSE);
    // The three TRUEs call the routine on success, error and cancel alike, so the event is set
    // however the IRP ends.
    IoSetCompletionRoutine(irp, ClientIrpDone, done, TRUE, TRUE, TRUE);
    return irp;
}

// The client's location is finished with, then the IRP is freed.
void FreeClientIrp(PIRP irp)
{
    // Steps back past the client's location, where IoAllocateIrp left it. This is used both after
    // completion and, in DeviceControl, for an IRP that was never sent.
    irp->CurrentLocation++;
    irp->Tail.Overlay.CurrentStackLocation++;
    IoFreeIrp(irp);
}

// Sends the IRP to the device; a dispatch routine that answers other than STATUS_PENDING must
// have completed it.
void CallDriver(PDEVICE_OBJECT device, PIRP irp, PKEVENT done)
{
    NTSTATUS status = IofCallDriver(device, irp);
    // A dispatch routine that returns a status other than STATUS_PENDING must already have
    // completed the IRP. An unset event means it did neither, and the host bugchecks.
    if (status != STATUS_PENDING && KeReadStateEvent(done) == 0) {
        BugCheck("dispatch routine returned without completing or pending the IRP", NtCallSite::Current());
    }
}

// Sends the IRP and waits for it; returns its status and Information, and frees it.
NTSTATUS CallAndWait(PDEVICE_OBJECT device, PIRP irp, PKEVENT done, ULONG_PTR* information = nullptr)
{
    CallDriver(device, irp, done);
    KeWaitForSingleObject(done, Executive, KernelMode, FALSE, nullptr);
    // Status and Information are read before FreeClientIrp, since the IRP is gone afterwards.
    NTSTATUS status = irp->IoStatus.Status;
    if (information != nullptr) *information = irp->IoStatus.Information;
    FreeClientIrp(irp);
    return status;
}

bool IsErrorStatus(NTSTATUS status)
{
    // The top two bits of an NTSTATUS are its severity, and 3 is error. Warnings such as
    // STATUS_BUFFER_OVERFLOW count as not errors here, although NT_SUCCESS rejects them.
    return (static_cast<ULONG>(status) >> 30) == 3;
}

std::unique_ptr<FILE_OBJECT> NewFileObject(PDEVICE_OBJECT device)
{
    auto file = std::make_unique<FILE_OBJECT>();
    file->Type = kIoTypeFile;
    file->Size = sizeof(FILE_OBJECT);
    file->DeviceObject = device;
    return file;
}

}  // namespace

// ---- Handles ---------------------------------------------------------------------------------

KsHandle::KsHandle() = default;

KsHandle::~KsHandle()
{
    // The close status is dropped; a destroyed handle is closed whatever the driver answers.
    if (IsOpen()) Close(*this);
}

// The moved-from unique_ptr is null, so the source handle is no longer open and its destructor
// sends no close.
KsHandle::KsHandle(KsHandle&& other) noexcept = default;

KsHandle& KsHandle::operator=(KsHandle&& other) noexcept
{
    if (this != &other) {
        // The handle's own file is closed first; otherwise overwriting fileObject_ would drop it
        // without an IRP_MJ_CLOSE.
        if (IsOpen()) Close(*this);
        fileObject_ = std::move(other.fileObject_);
        fileName_ = std::move(other.fileName_);
    }
    return *this;
}

NTSTATUS OpenFilter(StreamClassHost& host, KsHandle* filter)
{
    PDEVICE_OBJECT device = host.DeviceObject();
    // DeviceObject is null before InitializeDevice. An already open handle is refused rather than
    // replaced.
    if (device == nullptr || filter->IsOpen()) return STATUS_INVALID_DEVICE_REQUEST;
    std::unique_ptr<FILE_OBJECT> file = NewFileObject(device);
    // The event can live on the stack because CallAndWait returns only after completion.
    KEVENT done;
    PIRP irp = AllocateClientIrp(device, file.get(), IRP_MJ_CREATE, &done);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = CallAndWait(device, irp, &done);
    // Only a successful create keeps the file object; on failure it is destroyed with file and the
    // handle stays closed.
    if (NT_SUCCESS(status)) filter->fileObject_ = std::move(file);
    return status;
}

NTSTATUS OpenPin(KsHandle& filter, ULONG pinId, const KSDATAFORMAT& format, KsHandle* pin)
{
    if (!filter.IsOpen() || pin->IsOpen()) return STATUS_INVALID_DEVICE_REQUEST;
    PDEVICE_OBJECT device = filter.DeviceObject();
    std::unique_ptr<FILE_OBJECT> file = NewFileObject(device);
    // The file name: the pin object class, then the connect request and the data format.
    const size_t length = streamclass::kPinObjectClassBytes + sizeof(KSPIN_CONNECT) + format.FormatSize;
    // UNICODE_STRING lengths are USHORT byte counts, so a name longer than 0xFFFF bytes could not
    // be described.
    if (length > 0xFFFF) return STATUS_INVALID_PARAMETER;
    // The name buffer is kept in pin->fileName_ on success, because FileName.Buffer points into it
    // for as long as the file object lives.
    std::vector<AlignedWord> name = WordsFor(length);
    auto bytes = reinterpret_cast<UCHAR*>(name.data());
    KSPIN_CONNECT connect{};
    connect.Interface.Set = KSINTERFACESETID_Standard;
    connect.Medium.Set = KSMEDIUMSETID_Standard;
    connect.PinId = pinId;
    connect.Priority.PriorityClass = 1;
    std::memcpy(bytes, streamclass::kPinObjectClass, streamclass::kPinObjectClassBytes);
    std::memcpy(bytes + streamclass::kPinObjectClassBytes, &connect, sizeof(connect));
    // FormatSize bytes are read from format, so the caller's format must really be that long.
    std::memcpy(bytes + streamclass::kPinObjectClassBytes + sizeof(connect), &format, format.FormatSize);
    // The related file object is the filter's, which is how the create names the filter the pin is
    // opened on.
    file->RelatedFileObject = filter.FileObject();
    file->FileName.Buffer = reinterpret_cast<PWSTR>(bytes);
    // Length counts bytes even though Buffer is typed as PWSTR.
    file->FileName.Length = static_cast<USHORT>(length);
    file->FileName.MaximumLength = static_cast<USHORT>(length);
    KEVENT done;
    PIRP irp = AllocateClientIrp(device, file.get(), IRP_MJ_CREATE, &done);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = CallAndWait(device, irp, &done);
    if (NT_SUCCESS(status)) {
        pin->fileObject_ = std::move(file);
        pin->fileName_ = std::move(name);
    }
    return status;
}

NTSTATUS Close(KsHandle& handle)
{
    if (!handle.IsOpen()) return STATUS_INVALID_DEVICE_REQUEST;
    PDEVICE_OBJECT device = handle.DeviceObject();
    KEVENT done;
    PIRP irp = AllocateClientIrp(device, handle.FileObject(), IRP_MJ_CLOSE, &done);
    // A close cannot fail for want of memory: wait for room as the I/O manager would.
    while (irp == nullptr) {
        LARGE_INTEGER shortWait;
        // A negative interval is relative and in 100 ns units: -10,000 is a 1 ms wait before
        // retrying.
        shortWait.QuadPart = -10'000;
        KeDelayExecutionThread(KernelMode, FALSE, &shortWait);
        irp = AllocateClientIrp(device, handle.FileObject(), IRP_MJ_CLOSE, &done);
    }
    NTSTATUS status = CallAndWait(device, irp, &done);
    // The handle is closed even when the close fails.
    handle.fileObject_.reset();
    handle.fileName_.clear();
    return status;
}

// ---- Device control and properties -----------------------------------------------------------

NTSTATUS DeviceControl(KsHandle& handle, ULONG code, const void* input, ULONG inputLength, void* output,
                       ULONG outputLength, ULONG* returned)
{
    // *returned is zeroed first, so every early return reports 0 bytes.
    if (returned != nullptr) *returned = 0;
    if (!handle.IsOpen()) return STATUS_INVALID_DEVICE_REQUEST;
    PDEVICE_OBJECT device = handle.DeviceObject();
    KEVENT done;
    PIRP irp = AllocateClientIrp(device, handle.FileObject(), IRP_MJ_DEVICE_CONTROL, &done);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->Parameters.DeviceIoControl.IoControlCode = code;
    next->Parameters.DeviceIoControl.InputBufferLength = inputLength;
    next->Parameters.DeviceIoControl.OutputBufferLength = outputLength;

    // The low two bits of an IOCTL code select its transfer method.
    ULONG method = code & 3;
    std::vector<AlignedWord> systemBuffer;
    PMDL mdl = nullptr;
    if (method == METHOD_NEITHER) {
        next->Parameters.DeviceIoControl.Type3InputBuffer = const_cast<void*>(input);
        irp->UserBuffer = output;
    } else {
        // METHOD_BUFFERED shares one buffer for input and output, so it must hold the larger of
        // the two. For example, input 16 and output 64 bytes give a 64-byte zeroed buffer with the
        // first 16 bytes copied in. The direct methods carry only input here.
        size_t systemLength = method == METHOD_BUFFERED ? std::max(inputLength, outputLength) : inputLength;
        if (systemLength != 0) {
            systemBuffer = WordsFor(systemLength);
            if (input != nullptr && inputLength != 0) std::memcpy(systemBuffer.data(), input, inputLength);
            irp->AssociatedIrp.SystemBuffer = systemBuffer.data();
        }
        irp->UserBuffer = output;
        if (method != METHOD_BUFFERED && output != nullptr && outputLength != 0) {
            // Passing irp attaches the MDL as irp->MdlAddress, which is cleared again below before
            // the IRP is freed.
            mdl = IoAllocateMdl(output, outputLength, FALSE, FALSE, irp);
            if (mdl == nullptr) {
                FreeClientIrp(irp);
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            // IN_DIRECT output is read by the device, and OUT_DIRECT output is written by it; the
            // access mode follows.
            MmProbeAndLockPages(mdl, UserMode, method == METHOD_IN_DIRECT ? IoReadAccess : IoWriteAccess);
        }
    }
    ULONG_PTR information = 0;
    // This is not CallAndWait, because the MDL must be unlocked and freed after completion but
    // before FreeClientIrp.
    CallDriver(device, irp, &done);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = irp->IoStatus.Status;
    information = irp->IoStatus.Information;
    if (mdl != nullptr) {
        MmUnlockPages(mdl);
        IoFreeMdl(mdl);
        irp->MdlAddress = nullptr;
    }
    FreeClientIrp(irp);
    // The verifier has held Information to OutputBufferLength as the driver completed the
    // request; nothing is copied when there is nothing to copy (both lengths 0: no system buffer).
    if (method == METHOD_BUFFERED && !IsErrorStatus(status) && output != nullptr && information != 0) {
        std::memcpy(output, systemBuffer.data(), information);
    }
    if (returned != nullptr) *returned = static_cast<ULONG>(information);
    return status;
}

NTSTATUS PropertyRequest(KsHandle& handle, const void* property, ULONG propertyLength, void* data, ULONG dataLength,
                         ULONG* returned)
{
    return DeviceControl(handle, IOCTL_KS_PROPERTY, property, propertyLength, data, dataLength, returned);
}

namespace {

// The request of a plain get or set: the KSPROPERTY, followed, when the data is longer than a
// KSPROPERTY, by the data's bytes beyond it (a record that starts with its KSPROPERTY, such as
// KSPROPERTY_VIDEOPROCAMP_S, is its own request).
NTSTATUS PlainPropertyRequest(KsHandle& handle, const GUID& set, ULONG id, ULONG flags, void* data, ULONG size,
                              ULONG* returned)
{
    // The request is at least a KSPROPERTY. For example, a 4-byte value gives a bare KSPROPERTY
    // request, while a 40-byte record that starts with a KSPROPERTY gives a 40-byte request.
    ULONG requestLength = std::max<ULONG>(sizeof(KSPROPERTY), size);
    std::vector<AlignedWord> request = WordsFor(requestLength);
    auto bytes = reinterpret_cast<UCHAR*>(request.data());
    if (size > sizeof(KSPROPERTY)) std::memcpy(bytes, data, size);
    KSPROPERTY property{};
    property.Set = set;
    property.Id = id;
    property.Flags = flags;
    std::memcpy(bytes, &property, sizeof(property));
    // For gets and sets alike, data travels as the output buffer, and the request buffer is this
    // local copy.
    return PropertyRequest(handle, bytes, requestLength, data, size, returned);
}

}  // namespace

NTSTATUS GetProperty(KsHandle& handle, const GUID& set, ULONG id, void* data, ULONG size, ULONG* returned)
{
    return PlainPropertyRequest(handle, set, id, KSPROPERTY_TYPE_GET, data, size, returned);
}

NTSTATUS SetProperty(KsHandle& handle, const GUID& set, ULONG id, const void* data, ULONG size)
{
    // A set still passes its data through the output pointer, hence the const_cast. No byte count
    // is returned.
    return PlainPropertyRequest(handle, set, id, KSPROPERTY_TYPE_SET, const_cast<void*>(data), size, nullptr);
}

NTSTATUS Intersect(KsHandle& filter, ULONG pinId, const KSDATARANGE& range, std::vector<uint8_t>* formatOut,
                   ULONG bufferSize, ULONG* returned)
{
    return Intersect(filter, pinId, std::vector<const KSDATARANGE*>{&range}, formatOut, bufferSize, returned);
}

NTSTATUS Intersect(KsHandle& filter, ULONG pinId, const std::vector<const KSDATARANGE*>& ranges,
                   std::vector<uint8_t>* formatOut, ULONG bufferSize, ULONG* returned)
{
    ULONG itemsSize = sizeof(KSMULTIPLE_ITEM);
    // Each range is padded to 8 bytes; FormatSize 44 takes 48. The KSMULTIPLE_ITEM's Size covers
    // its own header and all padded ranges.
    for (const KSDATARANGE* range : ranges) itemsSize += (range->FormatSize + 7) & ~7U;
    ULONG inputLength = sizeof(KSP_PIN) + itemsSize;
    std::vector<AlignedWord> input = WordsFor(inputLength);
    auto bytes = reinterpret_cast<UCHAR*>(input.data());
    KSP_PIN request{};
    request.Property.Set = KSPROPSETID_Pin;
    request.Property.Id = KSPROPERTY_PIN_DATAINTERSECTION;
    request.Property.Flags = KSPROPERTY_TYPE_GET;
    request.PinId = pinId;
    std::memcpy(bytes, &request, sizeof(request));
    KSMULTIPLE_ITEM items{itemsSize, static_cast<ULONG>(ranges.size())};
    std::memcpy(bytes + sizeof(KSP_PIN), &items, sizeof(items));
    ULONG offset = sizeof(KSP_PIN) + sizeof(KSMULTIPLE_ITEM);
    for (const KSDATARANGE* range : ranges) {
        // Padding bytes between ranges stay zero because WordsFor zeroes the buffer.
        std::memcpy(bytes + offset, range, range->FormatSize);
        offset += (range->FormatSize + 7) & ~7U;
    }
    // With bufferSize 0 the vector is empty and a null output pointer is sent.
    formatOut->assign(bufferSize, 0);
    ULONG got = 0;
    NTSTATUS status = PropertyRequest(filter, bytes, inputLength, formatOut->empty() ? nullptr : formatOut->data(),
                                      bufferSize, &got);
    // A failed or warning status empties formatOut, yet *returned still gets got. A 4-byte size
    // query answered with STATUS_BUFFER_OVERFLOW therefore leaves formatOut empty but reports the
    // size.
    formatOut->resize(NT_SUCCESS(status) ? got : 0);
    if (returned != nullptr) *returned = got;
    return status;
}

NTSTATUS SetState(KsHandle& pin, KSSTATE state)
{
    // A KSSTATE is smaller than a KSPROPERTY, so the request is the bare KSPROPERTY and the state
    // travels as data.
    return SetProperty(pin, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, &state, sizeof(state));
}

NTSTATUS GetState(KsHandle& pin, KSSTATE* state)
{
    return GetProperty(pin, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, state, sizeof(*state));
}

NTSTATUS SetDataFormat(KsHandle& pin, const KSDATAFORMAT& format)
{
    return SetProperty(pin, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT, &format, format.FormatSize);
}

NTSTATUS ProposeDataFormat(KsHandle& pin, const KSDATAFORMAT& format)
{
    return SetProperty(pin, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_PROPOSEDATAFORMAT, &format, format.FormatSize);
}

NTSTATUS SetMasterClock(KsHandle& pin, HANDLE clockOrNull)
{
    // The handle value itself is the property data, and null is sent as such.
    return SetProperty(pin, KSPROPSETID_Stream, KSPROPERTY_STREAM_MASTERCLOCK, &clockOrNull, sizeof(clockOrNull));
}

// ---- Reads -----------------------------------------------------------------------------------

std::unique_ptr<PendingRead> SubmitRead(KsHandle& pin, void* buffer, ULONG frameExtent, ULONG numberOfBuffers)
{
    // PendingRead's constructor is private to its friends, so make_unique cannot be used.
    std::unique_ptr<PendingRead> read(new PendingRead);
    read->headerSize_ = sizeof(KSSTREAM_HEADER) + sizeof(KS_FRAME_INFO);
    read->count_ = numberOfBuffers;
    // Each header is a KSSTREAM_HEADER with a KS_FRAME_INFO right behind it, so 3 buffers take 3 ×
    // headerSize_ bytes.
    size_t length = static_cast<size_t>(read->headerSize_) * numberOfBuffers;
    read->headers_ = WordsFor(length);
    for (ULONG i = 0; i < numberOfBuffers; i++) {
        KSSTREAM_HEADER* header = read->Header(i);
        header->Size = read->headerSize_;
        header->FrameExtent = frameExtent;
        // A null buffer leaves every header's Data null; otherwise frame i starts i × frameExtent
        // bytes in.
        header->Data = buffer != nullptr ? static_cast<UCHAR*>(buffer) + static_cast<size_t>(i) * frameExtent : nullptr;
        header->PresentationTime.Numerator = 1;
        header->PresentationTime.Denominator = 1;
        read->FrameInfo(i)->ExtendedHeaderSize = sizeof(KS_FRAME_INFO);
    }
    // Headers are built even when the read cannot be sent. irp_ stays null, so AwaitRead returns
    // status_ at once and Header and FrameInfo remain usable.
    if (!pin.IsOpen()) {
        read->status_ = STATUS_INVALID_DEVICE_REQUEST;
        return read;
    }
    PDEVICE_OBJECT device = pin.DeviceObject();
    // The event lives on the heap with the read, because completion can signal it long after
    // SubmitRead returns.
    read->done_ = std::make_unique<KEVENT>();
    PIRP irp = AllocateClientIrp(device, pin.FileObject(), IRP_MJ_DEVICE_CONTROL, read->done_.get());
    if (irp == nullptr) {
        read->status_ = STATUS_INSUFFICIENT_RESOURCES;
        return read;
    }
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_KS_READ_STREAM;
    next->Parameters.DeviceIoControl.OutputBufferLength = static_cast<ULONG>(length);
    irp->UserBuffer = read->headers_.data();
    // irp_ is stored before sending, so CancelRead and the destructor can reach an IRP that is
    // still in flight. Completion inside CallDriver does not free it.
    read->irp_ = irp;
    CallDriver(device, irp, read->done_.get());
    return read;
}

NTSTATUS AwaitRead(PendingRead& read, KSSTREAM_HEADER* header, KS_FRAME_INFO* info, LONGLONG timeout100ns)
{
    if (read.irp_ != nullptr) {
        LARGE_INTEGER timeout;
        // A negative time is relative, so timeout100ns 0 polls without waiting. Any negative
        // timeout100ns, kWaitForever included, passes null and waits without limit.
        timeout.QuadPart = -timeout100ns;
        NTSTATUS waited = KeWaitForSingleObject(read.done_.get(), Executive, KernelMode, FALSE,
                                                timeout100ns < 0 ? nullptr : &timeout);
        // On timeout the IRP stays in flight, and the read can be awaited again or cancelled.
        if (waited == STATUS_TIMEOUT) return STATUS_TIMEOUT;
        // Status is saved and the IRP freed only once; later calls skip the wait and return
        // status_ again.
        read.status_ = read.irp_->IoStatus.Status;
        FreeClientIrp(read.irp_);
        read.irp_ = nullptr;
    }
    // With zero buffers nothing is copied out, even when header or info is given.
    if (read.count_ != 0) {
        if (header != nullptr) *header = *read.Header(0);
        if (info != nullptr) *info = *read.FrameInfo(0);
    }
    return read.status_;
}

bool CancelRead(PendingRead& read)
{
    if (read.irp_ == nullptr) return false;
    // Returns false once the read has been awaited, since irp_ is then null.
    return IoCancelIrp(read.irp_) != FALSE;
}

PendingRead::~PendingRead()
{
    if (irp_ == nullptr) return;
    // Cancel only if still pending, then wait without limit, so the driver is finished with the
    // headers and frame buffer before they are freed.
    if (!Done()) CancelRead(*this);
    AwaitRead(*this, nullptr, nullptr, kWaitForever);
}

bool PendingRead::Done() const
{
    if (irp_ == nullptr) return true;
    // The notification event stays set after completion, so Done stays true until the IRP is
    // awaited.
    return KeReadStateEvent(done_.get()) != 0;
}

KSSTREAM_HEADER* PendingRead::Header(ULONG index)
{
    // Byte offset index × headerSize_; callers keep index below NumberOfBuffers().
    return reinterpret_cast<KSSTREAM_HEADER*>(reinterpret_cast<UCHAR*>(headers_.data()) +
                                              static_cast<size_t>(index) * headerSize_);
}

KS_FRAME_INFO* PendingRead::FrameInfo(ULONG index)
{
    // One KSSTREAM_HEADER past the header's start is where SubmitRead laid out its KS_FRAME_INFO.
    return reinterpret_cast<KS_FRAME_INFO*>(Header(index) + 1);
}

}  // namespace nimbra::host
