// Capture start and stop, the transfer starts and stop, and the video pipe requests.
//
// IRQL: PASSIVE_LEVEL, in the stream-state, close, teardown and power requests (they wait for
// the bus). Locks: none of their own; the stream requests that call them come one at a time, and
// the bridge messages they send take the BridgeState's messageLock.
#pragma once

#include "usb/capture_device.h"

// Capture start (KSSTATE_RUN): resources if missing, frame processing set up, the persisted
// settings at the first start, the bridge start-up, capture running, the circulating transfers
// if not started, and the start-streaming command. STATUS_IO_DEVICE_ERROR when the bridge or the
// transfers cannot be started, or the camera cannot be told to stream (the transfers this start
// submitted then run down again).
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS StartCapture(CaptureDevice* device);
// Capture stop (KSSTATE_STOP and close): HaltCapture, then the bridge is switched off.
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS StopCapture(CaptureDevice* device);
// The stop the teardown uses: stream state stop and the transfers run down; the bridge is left
// as it is. The transfers' run-down status.
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS HaltCapture(CaptureDevice* device);
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS StartIsochronousTransfers(CaptureDevice* device);
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS StartBulkTransfers(CaptureDevice* device);
// Lets the circulating transfers run down, aborting them after 2 s; returns within about 4 s.
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS StopTransfers(CaptureDevice* device);
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS ResetVideoPipe(CaptureDevice* device);
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS AbortVideoPipe(CaptureDevice* device);
