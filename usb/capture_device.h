// CaptureDevice: the per-device USB and capture state, made at device initialisation and freed
// at uninitialisation. It comes in five parts, each with its owner and its own allocate and free:
//
// | Part                | Where                           | Owned by                                        |
// |---------------------|---------------------------------|-------------------------------------------------|
// | configuration       | this file                       | request context (PASSIVE_LEVEL): device set-up, |
// |                     |                                 | stream open and close, still-image commands     |
// | capture control     | capture_resources, capture_     | request context: stream states, open and close; |
// |                     | control, usb_transfer           | the completions only count transfers down       |
// | frame assembly      | FrameAssembly, iso_capture      | the video completion (DISPATCH_LEVEL) while     |
// | bulk frame slots    | BulkAssembly, bulk_capture      | transfers circulate; the request context        |
// |                     |                                 | (re)starts them while none do                   |
// | frame ring          | FrameRing, stream/read_queue    | the hand-off takes a slot, the FrameWorker      |
// |                     |                                 | gives it back                                   |
#pragma once

#include <atomic>

#include "platform/usb_bus.h"
#include "stream/read_queue.h"

struct CameraSession;
struct FrameProcessor;
struct UsbTransfer;

#define ALTERNATE_SETTING_SLOTS 9
#define ASSEMBLY_BUFFER_BYTES 307200
#define BULK_FRAME_SLOTS 3

// Pipes of interface 0, by position in the interface information.
#define PIPE_VIDEO_ISOCHRONOUS 0
#define PIPE_VIDEO_BULK 1
#define PIPE_REGISTER_REPLY 2
#define PIPE_BRIDGE_MESSAGES 3
#define PIPE_MEMORY_WRITE 6

// captureState: whether the video completions assemble and resubmit.
enum CaptureState : ULONG {
    CAPTURE_STOPPED = 0,  // completions let their transfer stop circulating
    CAPTURE_PAUSED = 2,   // transfers circulate; isochronous data is not assembled
    CAPTURE_RUNNING = 3,
};

// syncState: where the assembly stands in the stream of packets (or bulk transfers).
enum SyncState : ULONG {
    SYNC_HUNTING = 0,       // looking for a frame marker
    SYNC_MARKER_FOUND = 1,  // a marker starts a frame in this packet
    SYNC_IN_FRAME = 2,
};

// frameState: the frame being assembled.
enum FrameState : ULONG {
    FRAME_NONE = 0,
    FRAME_FIRST_PACKET = 1,  // its data start after the marker in this packet (or bulk transfer)
    FRAME_CONTINUING = 2,
    FRAME_COMPLETE = 3,      // it ends in this packet: at a marker, or cut at the buffer's end
};

// BulkFrameSlot::state. Filling and Refilling: the bulk completion writes the slot (Refilling:
// over a Ready frame nobody took); Ready: a finished frame; Taken: being handed to a read.
enum SlotState : ULONG {
    SLOT_FREE = 0,
    SLOT_READY = 1,
    SLOT_TAKEN = 2,
    SLOT_FILLING = 4,
    SLOT_REFILLING = 5,
};

struct InterfaceTableEntry {
    PUSB_INTERFACE_DESCRIPTOR interfaceDescriptor;  // alternate setting 0, inside configDescriptor
    PUSBD_INTERFACE_INFORMATION interfaceInfo;      // owned copy of what the bus driver returned
};

// The assembly of frames from the video pipe (usb/iso_capture). The marker synchronisation is
// shared by both pipes' assembly, as one pipe carries video at a time; the buffer is the
// isochronous pipe's.
struct FrameAssembly {
    SyncState syncState;
    FrameState frameState;
    ULONG markerOffset;       // of the last marker found, within its packet or transfer
    BOOLEAN endsAtMarker;     // the frame being completed ends at a marker (it was not cut)
    PUCHAR assemblyBuffer;    // ASSEMBLY_BUFFER_BYTES; made with the capture resources
    PUCHAR assemblyWritePos;
    ULONG assemblyCapacity;
    ULONG assemblyLength;     // bytes of the current frame in assemblyBuffer
};

struct BulkFrameSlot {
    std::atomic<ULONG> state;  // SlotState
    PUCHAR buffer;
    ULONGLONG sequence;
    ULONG frameLength;
    ULONG averageTransferSize;
};

// Bulk video (usb/bulk_capture): three frame slots filled in turn, and the counts of the frame
// being filled. The slots are made at the first bulk start and freed with the device.
struct BulkAssembly {
    ULONG frameSlotCount;            // 0 until the slots are ready
    ULONG frameSlotSize;
    BulkFrameSlot frameSlots[BULK_FRAME_SLOTS];
    LONG currentFrameSlot;           // the slot being filled
    KSEMAPHORE frameSlotSignal;      // counts Ready slots
    PUCHAR bulkWritePos;
    PUCHAR bulkSlotStart;
    ULONG bulkFrameLimit;            // largest frame taken: the maximum compressed frame + 6
    ULONG bulkFrameLength;
    ULONG bulkBytesInFrame;          // bytes received since the frame's start marker
    ULONG bulkTransfersInFrame;      // transfers since the frame's start marker
    BOOLEAN bulkEndDecided;          // the frame ends at a marker in this transfer
    BOOLEAN bulkHandOver;            // a frame has ended at a marker: cut frames are handed over too
};

struct CaptureDevice {
    CameraSession* cameraSession;

    // ---- Configuration (capture_device.cpp): read at device initialisation, changed by the
    // interface selections. Request context; read at any IRQL.
    USB_DEVICE_DESCRIPTOR deviceDescriptor;
    PUCHAR configDescriptor;             // the whole configuration descriptor set
    ULONG configDescriptorLength;        // its wTotalLength, the bound of every parse
    InterfaceTableEntry* interfaceTable;
    USBD_CONFIGURATION_HANDLE configurationHandle;
    ULONG packetSizeByAlternate[ALTERNATE_SETTING_SLOTS];
    BOOLEAN configured;                  // configuration and interface selection succeeded
    std::atomic<BOOLEAN> isochronousMode;  // 1: video on the isochronous pipe; 0: bulk pipe

    // ---- Capture control (capture_control.cpp, capture_resources.cpp, usb_transfer.cpp):
    // request context, one stream request at a time; the completions read captureState and
    // count inFlightCount down.
    std::atomic<ULONG> captureState;     // CaptureState
    std::atomic<ULONG> streamState;      // the stream state last set: KSSTATE_STOP, _PAUSE or _RUN
    std::atomic<BOOLEAN> transfersStarted;
    BOOLEAN resourcesReady;              // transfer sets and frame processing exist
    BOOLEAN settingsLoaded;              // the persisted settings were read (first capture start)
    FrameProcessor* frameProcessor;      // owned; made with the capture resources
    UsbTransfer* isoTransfers[2];
    UsbTransfer* bulkTransfers[2];
    std::atomic<LONG> inFlightCount;     // video transfers circulating
    KEVENT allStoppedEvent;              // auto-reset: inFlightCount reached 0

    // ---- Frame assembly, bulk frame slots and the frame ring (see the table above).
    FrameAssembly assembly;
    BulkAssembly bulk;
    FrameRing frameRing;
};

// Driver-wide: bNumInterfaces of the configuration descriptor.
extern ULONG interfaceCount;

// Fills a newly allocated CaptureDevice and configures the device. Always yields the record;
// `configured` tells whether the device is usable. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
VOID InitializeCaptureDevice(CaptureDevice* device, CameraSession* session);
// Selects an alternate setting of an interface; STATUS_IO_DEVICE_ERROR when the bus refuses it.
_IRQL_requires_(PASSIVE_LEVEL)
NTSTATUS SelectAlternateSetting(CaptureDevice* device, ULONG interfaceIndex, UCHAR alternateSetting);
// Chooses the streaming alternate setting by its rule and sets isochronousMode.
_IRQL_requires_(PASSIVE_LEVEL)
NTSTATUS ChooseStreamingAlternate(CaptureDevice* device);
// The pipe handle of a pipe of interface 0, or null when the selected setting has no such pipe.
USBD_PIPE_HANDLE InterfacePipeHandle(const CaptureDevice* device, ULONG pipe);
// The pipe information of a pipe of interface 0, or null when the setting has no such pipe.
PUSBD_PIPE_INFORMATION InterfacePipe(const CaptureDevice* device, ULONG pipe);
// Releases the descriptors and the interface table.
VOID FreeCaptureDeviceConfiguration(CaptureDevice* device);
