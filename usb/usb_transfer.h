// UsbTransfer: one circulating video transfer (its request object, request block, buffer, owner
// and the deferred procedure call that resubmits it), and the two transfer sets of the
// CaptureDevice, made and freed side by side.
//
// A transfer circulates from its submission (capture control, PASSIVE_LEVEL) through its
// completion (bus completion context, DISPATCH_LEVEL) and its resubmission call (DISPATCH_LEVEL)
// until a completion finds capture stopped or a transfer failed; then it stops circulating and
// counts inFlightCount down.
#pragma once

#include <atomic>

#include "usb/capture_device.h"

#define ISO_PACKETS_PER_TRANSFER 32
#define ISO_MAX_PACKET_BYTES 1024                 // 32 packets share the transfer buffer
#define ISO_TRANSFER_BYTES (ISO_PACKETS_PER_TRANSFER * ISO_MAX_PACKET_BYTES)  // 32768
#define ISO_URB_BYTES GET_ISO_URB_SIZE(ISO_PACKETS_PER_TRANSFER)             // 536
#define BULK_TRANSFER_BYTES 8192
#define BULK_URB_BYTES sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER)        // 128

struct UsbTransfer {
    PIRP request;           // reused for every submission
    PURB urb;
    PUCHAR buffer;
    CaptureDevice* owner;
    KDPC resubmitCall;      // resubmits this transfer at DISPATCH_LEVEL
    // Set while the request is with the bus driver (submitted and not yet stopped circulating);
    // teardown waits for it to clear before the transfer's storage goes.
    std::atomic<BOOLEAN> outstanding;
};

static_assert(ISO_URB_BYTES == 536);
static_assert(BULK_URB_BYTES == 128);

// Makes the transfers of both sets that do not exist yet, each with its request block laid out
// for its pipe. False when one could not be made (those made stay for the next attempt).
// PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
bool AllocateTransferSets(CaptureDevice* device);
// Releases both transfer sets after capture has stopped; a transfer still with the bus driver is
// cancelled and awaited first. PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
VOID FreeTransferSets(CaptureDevice* device);

// Whether a video transfer's request failed, so that the transfer stops circulating: the request
// or its request block failed (a stall, a cancel or abort, the device gone). An isochronous
// request whose packets all failed was still carried out by the bus: its data is lost, but the
// transfer circulates on, so that video resumes by itself once the bus is clean again. Any IRQL.
bool TransferRequestFailed(NTSTATUS requestStatus, USBD_STATUS urbStatus);
// Readies a transfer's request object for its next submission with the given completion.
VOID PrepareTransferSubmission(UsbTransfer* transfer, PIO_COMPLETION_ROUTINE completion);
// A transfer stops circulating: the last one to stop signals allStoppedEvent. Completion.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID TransferStoppedCirculating(UsbTransfer* transfer);
