// The two request dispatch tables with their receivers, the cancel and timeout routines.
//
// The receivers run at the IRQL of the request they pass on (see request_handlers.h for each
// handler's) and take no lock: one bounds check and one table lookup per SRB. The cancel and
// timeout routines run at any IRQL up to DISPATCH_LEVEL.
#pragma once

#include "platform/stream_class.h"

#define ADAPTER_TABLE_ENTRIES 15  // codes 0x100..0x10E
#define STREAM_TABLE_ENTRIES 17   // codes 0..16

// HwReceivePacket: dispatches an adapter request; codes outside 0x100..0x10E run the
// surprise-removal entry.
HW_RECEIVE_DEVICE_SRB AdapterReceivePacket;
// ReceiveDataPacket and ReceiveControlPacket of the stream: codes outside 0..16 run the
// SRB_GET_DATA_FORMAT entry, which is not implemented.
HW_RECEIVE_STREAM_DATA_SRB StreamReceivePacket;
// HwCancelPacket: cancels a read still waiting in readQueue (under readQueueLock); anything else
// is ignored.
_IRQL_requires_max_(DISPATCH_LEVEL) HW_CANCEL_SRB CancelPacket;
// HwRequestTimeoutHandler: restarts the timeout; no request fails for taking long. No lock.
_IRQL_requires_max_(DISPATCH_LEVEL) HW_REQUEST_TIMEOUT_HANDLER RequestTimeoutHandler;
