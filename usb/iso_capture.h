// Isochronous capture: the request blocks of the isochronous transfers, their completion, and
// frame assembly from the packets into the FrameAssembly.
//
// Runs in the bus completion context at DISPATCH_LEVEL, one completion at a time per device (the
// two transfers complete in turn); takes readQueueLock briefly through the hand-off. The
// assembly buffer is made and freed in the request context.
#pragma once

#include "usb/capture_device.h"

struct UsbTransfer;

// Makes the assembly buffer if missing and starts the assembly afresh when it was made; false
// when memory runs out. PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL) bool AllocateAssemblyBuffer(FrameAssembly* assembly);
VOID FreeAssemblyBuffer(FrameAssembly* assembly);
// Drops the frame being assembled and hunts for the next marker (the pause from stop, while no
// transfer circulates).
VOID RestartFrameAssembly(FrameAssembly* assembly);

// Lays out an isochronous request block: 32 packets of pipe 0's packet size (at most 1024 bytes).
VOID BuildIsoUrb(CaptureDevice* device, UsbTransfer* transfer);
// Refreshes an isochronous request block for its next submission.
VOID RefreshIsoUrb(CaptureDevice* device, UsbTransfer* transfer);
// The isochronous completion: assembles the packets while running, then resubmits.
IO_COMPLETION_ROUTINE IsoTransferDone;
// Position of the first whole frame marker in d[0..n) whose last byte lies in lastLow..lastHigh
// (the first five are FF FF 00 FF 96), or −1.
LONG FindFrameMarker(const UCHAR* d, ULONG n, UCHAR lastLow, UCHAR lastHigh);
// One packet step of the frame assembly; a finished frame goes to the read queue's hand-off.
_IRQL_requires_(DISPATCH_LEVEL) VOID AssemblePacket(CaptureDevice* device, const UCHAR* data, ULONG length);
