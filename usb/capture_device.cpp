// The CaptureDevice's configuration: descriptors, the configuration request, interface
// selection and the choice of the streaming alternate setting.
#include "usb/capture_device.h"

#include <cstring>

#include "driver/camera_session.h"
#include "usb/usb_requests.h"

// File-scope interface count, read from byte 4 of the configuration descriptor by each
// InitializeCaptureDevice. It sizes the configuration list and the interface table, bounds
// SelectAlternateSetting's index and is the table length FreeCaptureDeviceConfiguration walks.
ULONG interfaceCount;

// The first configuration read asks for this many bytes. Only wTotalLength (bytes 2..3) and a
// received length of at least sizeof(USB_CONFIGURATION_DESCRIPTOR) are used from it.
#define CONFIG_HEADER_BYTES 18

// A GET_DESCRIPTOR_FROM_DEVICE request into buffer. Returns the status and the bytes received.
static NTSTATUS ReadDescriptor(CaptureDevice* device, UCHAR descriptorType, PVOID buffer, ULONG length,
                               ULONG* received)
{
    *received = 0;
    // The request block lives only for this call. The transfer buffer must stay valid only until
    // the submission returns.
    auto* urb = static_cast<PURB>(ExAllocatePool(NonPagedPoolNx, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST)));
    if (urb == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memset(urb, 0, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST));
    auto& request = urb->UrbControlDescriptorRequest;
    request.Hdr.Length = sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST);
    request.Hdr.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
    request.DescriptorType = descriptorType;
    request.Index = 0;
    request.LanguageId = 0;
    request.TransferBuffer = buffer;
    request.TransferBufferLength = length;

    NTSTATUS status = SubmitUrbSync(device, urb);
    // The URB is read and freed right after the submission, so it is treated as finished on
    // return. The received count never exceeds the buffer, even if the bus reports more.
    if (NT_SUCCESS(status)) {
        *received = request.TransferBufferLength < length ? request.TransferBufferLength : length;
    }
    ExFreePool(urb);
    return status;
}

// Finds interface `number`, alternate `alternate` in the configuration descriptor, or null.
static PUSB_INTERFACE_DESCRIPTOR FindInterface(CaptureDevice* device, LONG number, LONG alternate)
{
    auto* config = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(device->configDescriptor);
    // Passing -1 for class, subclass and protocol means any. The search starts at the
    // configuration itself, and the result is the first interface descriptor with this number and
    // alternate.
    return USBD_ParseConfigurationDescriptorEx(config, config, number, alternate, -1, -1, -1);
}

// Records wMaxPacketSize of the first endpoint after each alternate setting of interface 0,
// when that endpoint is exactly isochronous without synchronisation bits.
static VOID ParsePacketSizes(CaptureDevice* device)
{
    // The walk stops at the first alternate that does not exist, so only alternates 0..k get
    // sizes. Slots past that keep the zero from the device memset.
    for (LONG alternate = 0; alternate < ALTERNATE_SETTING_SLOTS; ++alternate) {
        PUSB_INTERFACE_DESCRIPTOR iface = FindInterface(device, 0, alternate);
        if (iface == nullptr) {
            break;
        }
        PUSB_COMMON_DESCRIPTOR found = USBD_ParseDescriptors(device->configDescriptor, device->configDescriptorLength,
                                                             iface, USB_ENDPOINT_DESCRIPTOR_TYPE);
        // The bLength check keeps the endpoint fields read below inside that descriptor.
        if (found == nullptr || found->bLength < sizeof(USB_ENDPOINT_DESCRIPTOR)) {
            continue;
        }
        auto* endpoint = reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(found);
        // Only plain isochronous counts: bmAttributes 0x05 (isochronous with synchronisation bits)
        // leaves the slot at 0. wMaxPacketSize is stored whole.
        if (endpoint->bmAttributes == USB_ENDPOINT_TYPE_ISOCHRONOUS) {
            device->packetSizeByAlternate[alternate] = endpoint->wMaxPacketSize;
        }
    }
}

// Bytes of an interface information record that its own fields vouch for.
static ULONG InterfaceInfoBytes(const USBD_INTERFACE_INFORMATION* info)
{
    // A zero return means the record cannot even reach Pipes. SelectConfiguration then makes no
    // copy and fails, and PipeCount gives no pipes.
    return info->Length < offsetof(USBD_INTERFACE_INFORMATION, Pipes) ? 0 : info->Length;
}

// Selects the configuration with every interface at alternate setting 0 and keeps the
// returned interface information.
static NTSTATUS SelectConfiguration(CaptureDevice* device)
{
    // Every jump to Exit before the end reports a failure. For example, a configuration request
    // that cannot be built gives STATUS_IO_DEVICE_ERROR.
    NTSTATUS status = STATUS_IO_DEVICE_ERROR;
    PURB urb = nullptr;
    // The zeroed extra entry has a null InterfaceDescriptor and ends the list for
    // USBD_CreateConfigurationRequestEx. Entries for interfaces not found stay zero too.
    const ULONG listEntries = interfaceCount + 1;  // ends with an empty entry
    auto* list = static_cast<PUSBD_INTERFACE_LIST_ENTRY>(
        ExAllocatePool(NonPagedPoolNx, sizeof(USBD_INTERFACE_LIST_ENTRY) * listEntries));
    if (list == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memset(list, 0, sizeof(USBD_INTERFACE_LIST_ENTRY) * listEntries);

    ULONG listed = 0;
    while (listed < interfaceCount) {
        PUSB_INTERFACE_DESCRIPTOR iface = FindInterface(device, static_cast<LONG>(listed), 0);
        if (iface == nullptr) {
            break;  // a missing interface ends the list
        }
        list[listed++].InterfaceDescriptor = iface;
    }

    // The library fills each entry's Interface pointer with a record inside this URB. Those
    // records die with the URB at Exit, which is why they are copied below.
    urb = USBD_CreateConfigurationRequestEx(reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(device->configDescriptor),
                                            list);
    if (urb == nullptr) {
        goto Exit;
    }
    for (ULONG i = 0; i < listed; ++i) {
        PUSBD_INTERFACE_INFORMATION info = list[i].Interface;
        // The number matches the one FindInterface searched for, since interfaces are looked up as
        // 0, 1, 2 and so on.
        info->InterfaceNumber = static_cast<UCHAR>(i);
        info->AlternateSetting = 0;
        for (ULONG pipe = 0; pipe < info->NumberOfPipes; ++pipe) {
            // Every pipe of every interface asks for the largest transfer size here.
            // SelectAlternateSetting later sets interface 0's pipes to 32768 or 8192.
            info->Pipes[pipe].MaximumTransferSize = 0xFFFFFFFF;
        }
    }
    if (!NT_SUCCESS(SubmitUrbSync(device, urb))) {
        goto Exit;
    }

    // The configuration handle is kept for every later select-interface request.
    device->configurationHandle = urb->UrbSelectConfiguration.ConfigurationHandle;
    // The table has interfaceCount entries, at least one, but only `listed` are filled. The rest
    // stay zeroed, and their null interfaceInfo is checked by SelectAlternateSetting and
    // FreeCaptureDeviceConfiguration.
    device->interfaceTable = static_cast<InterfaceTableEntry*>(
        ExAllocatePool(NonPagedPoolNx, sizeof(InterfaceTableEntry) * (interfaceCount ? interfaceCount : 1)));
    if (device->interfaceTable == nullptr) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        goto Exit;
    }
    std::memset(device->interfaceTable, 0, sizeof(InterfaceTableEntry) * (interfaceCount ? interfaceCount : 1));
    for (ULONG i = 0; i < listed; ++i) {
        const ULONG bytes = InterfaceInfoBytes(list[i].Interface);
        // If a copy fails midway, the copies already made stay in the table, and
        // FreeCaptureDeviceConfiguration releases them.
        auto* copy = static_cast<PUSBD_INTERFACE_INFORMATION>(bytes ? ExAllocatePool(NonPagedPoolNx, bytes) : nullptr);
        if (copy == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            goto Exit;
        }
        std::memcpy(copy, list[i].Interface, bytes);
        device->interfaceTable[i].interfaceDescriptor = list[i].InterfaceDescriptor;
        device->interfaceTable[i].interfaceInfo = copy;
    }
    status = STATUS_SUCCESS;

Exit:
    if (urb != nullptr) {
        ExFreePool(urb);
    }
    ExFreePool(list);
    return status;
}

_Use_decl_annotations_
VOID InitializeCaptureDevice(CaptureDevice* device, CameraSession* session)
{
    PAGED_CODE();
    NTSTATUS status;
    ULONG received = 0;
    PUCHAR header = nullptr;
    ULONG totalLength = 0;

    // After the memset, every field not set below starts at zero or null, including
    // packetSizeByAlternate and interfaceTable. Capture starts out in isochronous mode.
    std::memset(static_cast<void*>(device), 0, sizeof(*device));
    device->cameraSession = session;
    device->isochronousMode.store(TRUE, std::memory_order_relaxed);

    status = ReadDescriptor(device, USB_DEVICE_DESCRIPTOR_TYPE, &device->deviceDescriptor,
                            sizeof(USB_DEVICE_DESCRIPTOR), &received);
    if (!NT_SUCCESS(status)) {
        goto Exit;
    }

    header = static_cast<PUCHAR>(ExAllocatePool(NonPagedPoolNx, CONFIG_HEADER_BYTES));
    if (header == nullptr) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        goto Exit;
    }
    std::memset(header, 0, CONFIG_HEADER_BYTES);
    status = ReadDescriptor(device, USB_CONFIGURATION_DESCRIPTOR_TYPE, header, CONFIG_HEADER_BYTES, &received);
    if (!NT_SUCCESS(status)) {
        goto Exit;
    }
    // wTotalLength is little-endian. For example, header[2] = 0x29 and header[3] = 0x01 give 297
    // bytes.
    totalLength = header[2] | (header[3] << 8);
    if (received < sizeof(USB_CONFIGURATION_DESCRIPTOR) || totalLength < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
        status = STATUS_IO_DEVICE_ERROR;  // not a configuration descriptor
        goto Exit;
    }

    // The buffer is zeroed, so bytes a short second read leaves unfilled parse as zero.
    device->configDescriptor = static_cast<PUCHAR>(ExAllocatePool(NonPagedPoolNx, totalLength));
    if (device->configDescriptor == nullptr) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        goto Exit;
    }
    std::memset(device->configDescriptor, 0, totalLength);
    status = ReadDescriptor(device, USB_CONFIGURATION_DESCRIPTOR_TYPE, device->configDescriptor, totalLength,
                            &received);
    if (!NT_SUCCESS(status)) {
        goto Exit;
    }
    // Every parse is bounded by the buffer, whatever the second read claimed.
    device->configDescriptorLength = totalLength;
    device->configDescriptor[2] = static_cast<UCHAR>(totalLength);
    device->configDescriptor[3] = static_cast<UCHAR>(totalLength >> 8);
    // Byte 4 of the stored configuration is its interface count.
    interfaceCount = device->configDescriptor[4];

    // Packet sizes are gathered before any selection. The configuration then puts all interfaces
    // at alternate 0, and interface 0 is selected at alternate 0 again so its pipes get the
    // isochronous 32768-byte transfer size.
    ParsePacketSizes(device);
    status = SelectConfiguration(device);
    if (!NT_SUCCESS(status)) {
        goto Exit;
    }
    status = SelectAlternateSetting(device, 0, 0);

Exit:
    if (header != nullptr) {
        ExFreePool(header);
    }
    // configured reflects the first failing step. The event and the settings flag are set up on
    // every path, so a later run-down can wait on allStoppedEvent even on an unconfigured device.
    device->configured = NT_SUCCESS(status) ? TRUE : FALSE;
    KeInitializeEvent(&device->allStoppedEvent, SynchronizationEvent, FALSE);
    device->settingsLoaded = FALSE;
}

// Pipes the stored interface information of interface 0 describes, bounded by its own length.
static ULONG PipeCount(const USBD_INTERFACE_INFORMATION* info)
{
    const ULONG bytes = InterfaceInfoBytes(info);
    const ULONG room = bytes < offsetof(USBD_INTERFACE_INFORMATION, Pipes)
                           ? 0
                           : (bytes - offsetof(USBD_INTERFACE_INFORMATION, Pipes)) / sizeof(USBD_PIPE_INFORMATION);
    // The pipe count is the smaller of NumberOfPipes and the pipe records that fit in Length. For
    // example, a Length covering two records with NumberOfPipes 3 gives 2.
    return info->NumberOfPipes < room ? info->NumberOfPipes : room;
}

PUSBD_PIPE_INFORMATION InterfacePipe(const CaptureDevice* device, ULONG pipe)
{
    // Only interface 0's pipes are reachable. A null result means no table, no interfaces, no
    // stored record or an index past the counted pipes, and StartBulkTransfers reads it as no bulk
    // pipe.
    if (device->interfaceTable == nullptr || interfaceCount == 0) {
        return nullptr;
    }
    PUSBD_INTERFACE_INFORMATION info = device->interfaceTable[0].interfaceInfo;
    if (info == nullptr || pipe >= PipeCount(info)) {
        return nullptr;
    }
    return &info->Pipes[pipe];
}

USBD_PIPE_HANDLE InterfacePipeHandle(const CaptureDevice* device, ULONG pipe)
{
    PUSBD_PIPE_INFORMATION info = InterfacePipe(device, pipe);
    // A missing pipe gives a null handle rather than a failure.
    return info ? info->PipeHandle : nullptr;
}

_Use_decl_annotations_
NTSTATUS SelectAlternateSetting(CaptureDevice* device, ULONG interfaceIndex, UCHAR alternateSetting)
{
    PAGED_CODE();
    // The index is checked against interfaceCount and against a table entry that
    // SelectConfiguration never filled.
    if (device->interfaceTable == nullptr || interfaceIndex >= interfaceCount ||
        device->interfaceTable[interfaceIndex].interfaceInfo == nullptr) {
        return STATUS_IO_DEVICE_ERROR;
    }
    PUSBD_INTERFACE_INFORMATION stored = device->interfaceTable[interfaceIndex].interfaceInfo;
    const ULONG pipes = PipeCount(stored);
    // The URB and the copied record are sized from the counted pipes, not from the stored
    // NumberOfPipes.
    const USHORT urbLength = GET_SELECT_INTERFACE_REQUEST_SIZE(pipes);
    const ULONG infoBytes = GET_USBD_INTERFACE_SIZE(pipes);

    auto* urb = static_cast<PURB>(ExAllocatePool(NonPagedPoolNx, urbLength));
    if (urb == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memset(urb, 0, urbLength);
    stored->AlternateSetting = alternateSetting;
    auto& request = urb->UrbSelectInterface;
    request.Hdr.Length = urbLength;
    request.Hdr.Function = URB_FUNCTION_SELECT_INTERFACE;
    request.ConfigurationHandle = device->configurationHandle;
    std::memcpy(&request.Interface, stored, infoBytes);
    request.Interface.Length = static_cast<USHORT>(infoBytes);
    request.Interface.NumberOfPipes = pipes;
    // The transfer size follows the mode stored at the time of the call: 32768 bytes in
    // isochronous mode, 8192 in bulk mode.
    const ULONG transferSize = device->isochronousMode.load(std::memory_order_relaxed) ? 32768 : 8192;
    for (ULONG pipe = 0; pipe < pipes; ++pipe) {
        request.Interface.Pipes[pipe].MaximumTransferSize = transferSize;
    }

    NTSTATUS status = SubmitUrbSync(device, urb);
    if (!NT_SUCCESS(status)) {
        status = STATUS_IO_DEVICE_ERROR;  // the previous pipe handles stay
    } else {
        // The returned record fits the request's room, which is the stored copy's size.
        const ULONG returned = InterfaceInfoBytes(&request.Interface);
        // A returned length that is zero or larger than the request's room falls back to
        // infoBytes. Length and NumberOfPipes are then trimmed so that PipeCount stays inside the
        // stored copy.
        const ULONG copyBytes = returned != 0 && returned <= infoBytes ? returned : infoBytes;
        std::memcpy(stored, &request.Interface, copyBytes);
        stored->Length = static_cast<USHORT>(copyBytes);
        const ULONG room = (copyBytes - offsetof(USBD_INTERFACE_INFORMATION, Pipes)) / sizeof(USBD_PIPE_INFORMATION);
        if (stored->NumberOfPipes > room) {
            stored->NumberOfPipes = room;
        }
    }
    ExFreePool(urb);
    return status;
}

_Use_decl_annotations_
NTSTATUS ChooseStreamingAlternate(CaptureDevice* device)
{
    PAGED_CODE();
    ULONG best = 0;
    // Only even alternates compete for the largest size. For sizes 0, 128, 256 and 1023 in slots
    // 0..3, best is 256 and slot 3's 1023 is passed over.
    for (ULONG k = 0; k < ALTERNATE_SETTING_SLOTS; k += 2) {
        if (device->packetSizeByAlternate[k] > best) {
            best = device->packetSizeByAlternate[k];
        }
    }
    LONG start = 0;
    // The start is the first slot of any parity that holds best, so a slot 1 also holding 256
    // would start at 1. When best is 0, this is usually slot 0.
    for (LONG k = 0; k < ALTERNATE_SETTING_SLOTS; ++k) {
        if (device->packetSizeByAlternate[k] == best) {
            start = k;
            break;
        }
    }
    // Alternates are tried downward from the start until one is selected. Alternate 0 means bulk
    // mode, and any other alternate means isochronous mode.
    for (LONG alternate = start; alternate >= 0; --alternate) {
        NTSTATUS status = SelectAlternateSetting(device, 0, static_cast<UCHAR>(alternate));
        device->isochronousMode.store(alternate != 0 ? TRUE : FALSE, std::memory_order_relaxed);
        if (NT_SUCCESS(status)) {
            return status;
        }
    }
    // An error is returned only when every alternate down to 0 failed, and the mode is then left
    // at bulk from the last try.
    return STATUS_IO_DEVICE_ERROR;
}

// The per-interface copies, the table and the configuration descriptor are freed, and the pointers
// are nulled, so a second call frees nothing.
VOID FreeCaptureDeviceConfiguration(CaptureDevice* device)
{
    if (device->interfaceTable != nullptr) {
        for (ULONG i = 0; i < interfaceCount; ++i) {
            if (device->interfaceTable[i].interfaceInfo != nullptr) {
                ExFreePool(device->interfaceTable[i].interfaceInfo);
            }
        }
        ExFreePool(device->interfaceTable);
        device->interfaceTable = nullptr;
    }
    if (device->configDescriptor != nullptr) {
        ExFreePool(device->configDescriptor);
        device->configDescriptor = nullptr;
    }
}
