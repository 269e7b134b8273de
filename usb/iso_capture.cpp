// Isochronous capture: the two circulating transfers' request blocks and completion, and frame
// assembly from the packets.
//
// Payload contract. A frame starts right after the six-byte marker FF FF 00 FF 96 64 and ends
// right before the next one; a marker counts only when all six bytes lie in one packet. The bytes
// between two markers are handed over unchanged. A frame cannot end in the packet it started in;
// the bytes after an end marker begin the next frame without a further search. A frame longer
// than the assembly buffer is cut to it and handed over, and the capture hunts for the next marker.
#include "usb/iso_capture.h"

#include <cstring>

#include "driver/camera_session.h"
#include "stream/read_queue.h"
#include "usb/usb_transfer.h"

static const UCHAR MarkerStart[5] = {0xFF, 0xFF, 0x00, 0xFF, 0x96};
#define MARKER_BYTES 6
#define ISO_MARKER_LAST 0x64

_Use_decl_annotations_
bool AllocateAssemblyBuffer(FrameAssembly* assembly)
{
    PAGED_CODE();
    if (assembly->assemblyBuffer == nullptr) {
        assembly->assemblyBuffer = static_cast<PUCHAR>(ExAllocatePool(NonPagedPoolNx, ASSEMBLY_BUFFER_BYTES));
        if (assembly->assemblyBuffer != nullptr) {
            assembly->assemblyCapacity = ASSEMBLY_BUFFER_BYTES;
            assembly->assemblyLength = 0;
            assembly->assemblyWritePos = assembly->assemblyBuffer;
        }
    }
    return assembly->assemblyBuffer != nullptr;
}

VOID FreeAssemblyBuffer(FrameAssembly* assembly)
{
    if (assembly->assemblyBuffer != nullptr) {
        ExFreePool(assembly->assemblyBuffer);
        assembly->assemblyBuffer = nullptr;
    }
}

VOID RestartFrameAssembly(FrameAssembly* assembly)
{
    assembly->syncState = SYNC_HUNTING;
    assembly->assemblyLength = 0;
    assembly->assemblyWritePos = assembly->assemblyBuffer;
}

_Use_decl_annotations_
LONG FindFrameMarker(const UCHAR* d, ULONG n, UCHAR lastLow, UCHAR lastHigh)
{
    if (n < MARKER_BYTES) {
        return -1;
    }
    const UCHAR* p = d;
    const UCHAR* last = d + n - MARKER_BYTES;
    while (p <= last) {
        p = static_cast<const UCHAR*>(std::memchr(p, 0xFF, static_cast<size_t>(last - p) + 1));
        if (p == nullptr) {
            return -1;
        }
        if (std::memcmp(p, MarkerStart, sizeof MarkerStart) == 0 && p[5] >= lastLow && p[5] <= lastHigh) {
            return static_cast<LONG>(p - d);
        }
        ++p;
    }
    return -1;
}

// Position of the first whole isochronous marker in d[0..n), or −1.
static LONG FindMarker(const UCHAR* d, ULONG n)
{
    return FindFrameMarker(d, n, ISO_MARKER_LAST, ISO_MARKER_LAST);
}

// The packet size the transfers are laid out with: pipe 0's, never above what 32 packets may
// take of the transfer buffer.
static ULONG IsoPacketSize(CaptureDevice* device)
{
    PUSBD_PIPE_INFORMATION pipe = InterfacePipe(device, PIPE_VIDEO_ISOCHRONOUS);
    if (pipe == nullptr) {
        return 0;
    }
    return pipe->MaximumPacketSize > ISO_MAX_PACKET_BYTES ? ISO_MAX_PACKET_BYTES : pipe->MaximumPacketSize;
}

_Use_decl_annotations_
VOID BuildIsoUrb(CaptureDevice* device, UsbTransfer* transfer)
{
    const ULONG packetSize = IsoPacketSize(device);
    std::memset(transfer->urb, 0, ISO_URB_BYTES);
    auto& iso = transfer->urb->UrbIsochronousTransfer;
    iso.Hdr.Length = ISO_URB_BYTES;
    iso.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
    iso.PipeHandle = InterfacePipeHandle(device, PIPE_VIDEO_ISOCHRONOUS);
    iso.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP;
    iso.TransferBuffer = transfer->buffer;
    iso.TransferBufferLength = ISO_PACKETS_PER_TRANSFER * packetSize;
    iso.TransferBufferMDL = nullptr;
    iso.UrbLink = nullptr;
    iso.NumberOfPackets = ISO_PACKETS_PER_TRANSFER;
    for (ULONG i = 0; i < ISO_PACKETS_PER_TRANSFER; ++i) {
        iso.IsoPacket[i].Offset = i * packetSize;
    }
}

_Use_decl_annotations_
VOID RefreshIsoUrb(CaptureDevice* device, UsbTransfer* transfer)
{
    const ULONG packetSize = IsoPacketSize(device);
    auto& iso = transfer->urb->UrbIsochronousTransfer;
    iso.Hdr.Status = USBD_STATUS_SUCCESS;
    iso.TransferBufferMDL = nullptr;
    iso.UrbLink = nullptr;
    iso.TransferBuffer = transfer->buffer;
    iso.TransferBufferLength = ISO_PACKETS_PER_TRANSFER * packetSize;
    std::memset(&iso.hca, 0, sizeof(iso.hca));
    iso.StartFrame = 0;
    iso.ErrorCount = 0;
    for (ULONG i = 0; i < ISO_PACKETS_PER_TRANSFER; ++i) {
        iso.IsoPacket[i].Offset = i * packetSize;
        iso.IsoPacket[i].Length = 0;
        iso.IsoPacket[i].Status = USBD_STATUS_SUCCESS;
    }
}

// Appends bytes to the frame being assembled; a frame that would outgrow the buffer is cut.
// Returns false when the frame was cut.
static bool AppendToFrame(FrameAssembly* assembly, const UCHAR* bytes, ULONG count)
{
    if (assembly->assemblyLength + count <= assembly->assemblyCapacity) {
        std::memcpy(assembly->assemblyWritePos, bytes, count);
        assembly->assemblyWritePos += count;
        assembly->assemblyLength += count;
        return true;
    }
    const ULONG fit = assembly->assemblyCapacity - assembly->assemblyLength;
    std::memcpy(assembly->assemblyWritePos, bytes, fit);
    assembly->assemblyWritePos += fit;
    assembly->assemblyLength = assembly->assemblyCapacity;
    return false;
}

_Use_decl_annotations_
VOID AssemblePacket(CaptureDevice* device, const UCHAR* d, ULONG n)
{
    FrameAssembly* assembly = &device->assembly;
    switch (assembly->syncState) {
    case SYNC_HUNTING: {
        if (n == 0) {
            return;
        }
        const LONG m = FindMarker(d, n);
        if (m < 0) {
            return;
        }
        assembly->frameState = FRAME_NONE;
        assembly->syncState = SYNC_MARKER_FOUND;
        assembly->markerOffset = static_cast<ULONG>(m);
    }
        [[fallthrough]];
    case SYNC_MARKER_FOUND:
        assembly->syncState = SYNC_IN_FRAME;
        assembly->frameState = FRAME_FIRST_PACKET;
        [[fallthrough]];
    case SYNC_IN_FRAME: {
        if (n == 0) {
            return;
        }
        if (assembly->frameState == FRAME_CONTINUING && n >= MARKER_BYTES) {
            const LONG m = FindMarker(d, n);
            if (m >= 0) {
                assembly->endsAtMarker = TRUE;
                assembly->markerOffset = static_cast<ULONG>(m);
                assembly->frameState = FRAME_COMPLETE;
            }
        }
        const UCHAR* bytes = d;
        ULONG count = n;
        if (assembly->frameState == FRAME_FIRST_PACKET) {
            bytes = d + assembly->markerOffset + MARKER_BYTES;
            count = n - (assembly->markerOffset + MARKER_BYTES);
            assembly->frameState = FRAME_CONTINUING;
        } else if (assembly->frameState == FRAME_COMPLETE) {
            count = assembly->markerOffset;
        }
        if (!AppendToFrame(assembly, bytes, count)) {
            assembly->endsAtMarker = FALSE;
            assembly->frameState = FRAME_COMPLETE;
        }
        if (assembly->frameState != FRAME_COMPLETE) {
            return;
        }
        HandOffFrame(device->cameraSession->adapter, &device->frameRing, assembly->assemblyBuffer,
                     assembly->assemblyLength);
        if (assembly->endsAtMarker) {
            const ULONG next = assembly->markerOffset + MARKER_BYTES;
            const ULONG rest = n - next;
            std::memcpy(assembly->assemblyBuffer, d + next, rest);
            assembly->assemblyLength = rest;
            assembly->assemblyWritePos = assembly->assemblyBuffer + rest;
            assembly->syncState = SYNC_IN_FRAME;
            assembly->frameState = FRAME_CONTINUING;
            assembly->endsAtMarker = FALSE;
        } else {
            RestartFrameAssembly(assembly);
        }
        return;
    }
    default:
        assembly->syncState = SYNC_HUNTING;
        return;
    }
}

_Use_decl_annotations_
NTSTATUS IsoTransferDone(PDEVICE_OBJECT, PIRP Irp, PVOID Context)
{
    auto* transfer = static_cast<UsbTransfer*>(Context);
    CaptureDevice* device = transfer->owner;
    auto& iso = transfer->urb->UrbIsochronousTransfer;

    if (device->captureState.load() == CAPTURE_STOPPED) {
        TransferStoppedCirculating(transfer);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    if (iso.ErrorCount != 0) {
        DbgPrint("pUrb->UrbIsochronousTransfer.ErrorCount=%u\n", iso.ErrorCount);
    }
    if (TransferRequestFailed(Irp->IoStatus.Status, iso.Hdr.Status)) {
        TransferStoppedCirculating(transfer);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    if (device->captureState.load() == CAPTURE_RUNNING) {
        // Each packet's data is bounded by its slot in the buffer, whatever length is reported.
        const ULONG packets = iso.NumberOfPackets < ISO_PACKETS_PER_TRANSFER ? iso.NumberOfPackets
                                                                             : ISO_PACKETS_PER_TRANSFER;
        const ULONG packetSize = IsoPacketSize(device);
        for (ULONG i = 0; i < packets; ++i) {
            const ULONG offset = iso.IsoPacket[i].Offset;
            if (offset >= ISO_TRANSFER_BYTES) {
                continue;
            }
            ULONG length = iso.IsoPacket[i].Length;
            if (length > packetSize) {
                length = packetSize;
            }
            if (length > ISO_TRANSFER_BYTES - offset) {
                length = ISO_TRANSFER_BYTES - offset;
            }
            AssemblePacket(device, transfer->buffer + offset, length);
        }
    }
    KeInsertQueueDpc(&transfer->resubmitCall, nullptr, nullptr);
    return STATUS_MORE_PROCESSING_REQUIRED;
}
