// The capture resources of a CaptureDevice: the frame processing, the bridge request buffers,
// both transfer sets, the assembly buffer and the frame ring. Made once, at the first stream
// open (or capture start), reused by every stream after it, and released with the device.
#pragma once

#include "usb/capture_device.h"

// Makes each resource that is missing. 0; STATUS_INSUFFICIENT_RESOURCES (or the bridge buffers'
// failure) when one could not be made, in which case what was made stays for the next attempt.
// Request context, PASSIVE_LEVEL, while capture is stopped.
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS AllocateCaptureResources(CaptureDevice* device);
// Releases every capture resource the CaptureDevice owns (the bridge request buffers go with the
// BridgeState); a transfer still with the bus driver is recalled first. Capture has stopped.
_IRQL_requires_(PASSIVE_LEVEL) VOID FreeCaptureResources(CaptureDevice* device);
