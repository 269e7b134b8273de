// The handlers the two dispatch tables name, by family. Each adapter handler sets the SRB's
// Status and completes it with StreamClassDeviceNotification(DeviceRequestComplete, ...); each
// stream handler completes its SRB with CompleteStreamRequest, at once or later (reads).
// Requests arrive unserialised (TurnOffSynchronization), in the class driver's request context.
#pragma once

#include "platform/stream_class.h"

typedef VOID REQUEST_HANDLER(PHW_STREAM_REQUEST_BLOCK Srb);

// ---- Device life (driver/adapter_lifecycle.cpp). PASSIVE_LEVEL: they wait for the bus, the
// FrameWorker and a running private request. Locks: readQueueLock (removal cancels the waiting
// reads), the still-image channel's requestLock (uninitialisation waits for its request).
_IRQL_requires_(PASSIVE_LEVEL) REQUEST_HANDLER HandleInitializeDevice;
_IRQL_requires_(PASSIVE_LEVEL) REQUEST_HANDLER HandleChangePowerState;
_IRQL_requires_(PASSIVE_LEVEL) REQUEST_HANDLER HandleSurpriseRemoval;
_IRQL_requires_(PASSIVE_LEVEL) REQUEST_HANDLER HandleUninitializeDevice;
// Opens the device to clients. Any IRQL up to DISPATCH_LEVEL; no lock.
_IRQL_requires_max_(DISPATCH_LEVEL) REQUEST_HANDLER HandleInitializationComplete;

// ---- Stream description (stream/stream_description.cpp). Const tables only: any IRQL up to
// DISPATCH_LEVEL, no lock.
_IRQL_requires_max_(DISPATCH_LEVEL) REQUEST_HANDLER HandleGetStreamInfo;
_IRQL_requires_max_(DISPATCH_LEVEL) REQUEST_HANDLER HandleGetDataIntersection;

// ---- Stream open, close and states (stream/stream_lifecycle.cpp). Open, close and the state
// change run at PASSIVE_LEVEL: they select interface settings, start and stop the capture and
// the FrameWorker, and wait for them. No lock of their own (the bridge messages they send take
// the BridgeState's messageLock, the zoom reset zoomLock). The state query and the master clock
// only read or store a word: any IRQL up to DISPATCH_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL) REQUEST_HANDLER HandleOpenStream;
_IRQL_requires_(PASSIVE_LEVEL) REQUEST_HANDLER HandleCloseStream;
_IRQL_requires_(PASSIVE_LEVEL) REQUEST_HANDLER HandleSetStreamState;
_IRQL_requires_max_(DISPATCH_LEVEL) REQUEST_HANDLER HandleGetStreamState;
_IRQL_requires_max_(DISPATCH_LEVEL) REQUEST_HANDLER HandleOpenMasterClock;  // also SRB_INDICATE_MASTER_CLOCK
_IRQL_requires_max_(DISPATCH_LEVEL) REQUEST_HANDLER HandleCloseMasterClock;

// ---- Formats on the open stream (stream/format_negotiation.cpp). Any IRQL up to
// DISPATCH_LEVEL (the format copy comes from non-paged pool); no lock.
_IRQL_requires_max_(DISPATCH_LEVEL) REQUEST_HANDLER HandleProposeDataFormat;
_IRQL_requires_max_(DISPATCH_LEVEL) REQUEST_HANDLER HandleSetDataFormat;

// ---- Reads and stream properties (stream/read_requests.cpp). Any IRQL up to DISPATCH_LEVEL;
// a read is queued under readQueueLock (stream/read_queue.h).
_IRQL_requires_max_(DISPATCH_LEVEL) REQUEST_HANDLER HandleReadData;
_IRQL_requires_max_(DISPATCH_LEVEL) REQUEST_HANDLER HandleGetStreamProperty;

// ---- Device properties (settings/device_properties.cpp). PASSIVE_LEVEL: the bridge register
// is read and written under settingsLock (then messageLock), the flicker reaches the registry,
// and a zoom level change takes zoomLock.
_IRQL_requires_(PASSIVE_LEVEL) REQUEST_HANDLER HandleGetDeviceProperty;
_IRQL_requires_(PASSIVE_LEVEL) REQUEST_HANDLER HandleSetDeviceProperty;

// ---- Answered at once (driver/dispatch.cpp). Any IRQL up to DISPATCH_LEVEL; no lock.
_IRQL_requires_max_(DISPATCH_LEVEL) REQUEST_HANDLER HandleAcceptAdapterRequest;  // STATUS_SUCCESS, nothing else
_IRQL_requires_max_(DISPATCH_LEVEL) REQUEST_HANDLER HandleStreamNotImplemented;  // STATUS_NOT_IMPLEMENTED

// Completes an adapter request with the Status already set in it.
inline VOID CompleteAdapterRequest(PHW_STREAM_REQUEST_BLOCK Srb)
{
    StreamClassDeviceNotification(DeviceRequestComplete, Srb->HwDeviceExtension, Srb);
}

// Completes a stream request with its Status (and, for reads, its stream header) already set.
// Returns 1 and does nothing for a null SRB, else 0.
LONG CompleteStreamRequest(PHW_STREAM_REQUEST_BLOCK Srb);
