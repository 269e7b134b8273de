// The USB requests the driver builds and sends, in one place for the video path (usb/), the
// bridge messages (camera/) and the still-image channel (still/): the synchronous submission,
// the bulk transfer request block, the pipe abort and reset, and the set-up of a request object
// that carries a request block to the bus driver.
#pragma once

#include "platform/usb_bus.h"

struct CaptureDevice;

// Sends one request block to a lower device object and waits for it, at most 1.5 s. A request
// still outstanding then is cancelled and its completion awaited before STATUS_TIMEOUT is
// returned. *pended tells whether the bus driver answered STATUS_PENDING (the transfer went on
// the bus) rather than at once.
_IRQL_requires_(PASSIVE_LEVEL)
NTSTATUS SubmitUrbToDevice(PDEVICE_OBJECT lower, PURB urb, BOOLEAN* pended);
// The same to the camera of a capture device.
_IRQL_requires_(PASSIVE_LEVEL)
NTSTATUS SubmitUrbSync(CaptureDevice* device, PURB urb);

// Fills a bulk transfer request block (all of it: what it does not name is zero) for a pipe of
// interface 0. False when the selected setting has no such pipe: the block then names none.
// Any IRQL.
bool BuildBulkTransfer(PURB urb, const CaptureDevice* device, ULONG pipe, ULONG flags, PVOID buffer, ULONG length);

// An abort (URB_FUNCTION_ABORT_PIPE) or reset (URB_FUNCTION_RESET_PIPE) of a pipe of interface 0,
// sent with SubmitUrbSync. STATUS_INVALID_DEVICE_REQUEST when the selected setting has no such
// pipe, STATUS_INSUFFICIENT_RESOURCES without pool.
_IRQL_requires_(PASSIVE_LEVEL)
NTSTATUS SendPipeRequest(CaptureDevice* device, ULONG pipe, USHORT function);

// A request object for the bus driver below `lower` (one stack location more than it has), or null.
PIRP AllocateUrbRequest(PDEVICE_OBJECT lower);
// Sets up the next stack location of a request object to carry urb to the bus driver
// (IRP_MJ_INTERNAL_DEVICE_CONTROL, IOCTL_INTERNAL_USB_SUBMIT_URB), with a completion routine
// called on success, error and cancel. Any IRQL.
VOID PrepareUrbRequest(PIRP irp, PURB urb, PIO_COMPLETION_ROUTINE completion, PVOID context);
