// The create, close and device-control routines the driver installs in its driver object in
// front of the class driver's own. They keep the device access mode and route the private
// device-control codes to the still-image channel.
//
// IRQL: PASSIVE_LEVEL, in the requester's thread (I/O dispatch routines). Locks: none of their
// own; the access mode is one word read and written without a lock, and a private request holds
// the channel's requestLock while it runs (still/still_image_channel.h).
#pragma once

#include "platform/stream_class.h"

// IRP_MJ_CREATE: passed to the class driver only in AccessIdle; refused otherwise.
_IRQL_requires_(PASSIVE_LEVEL) DRIVER_DISPATCH CreateHook;
// IRP_MJ_CLOSE: back to AccessIdle, then the class driver. Never refused.
_IRQL_requires_(PASSIVE_LEVEL) DRIVER_DISPATCH CloseHook;
// IRP_MJ_DEVICE_CONTROL: refused in AccessClosed; private codes go to the still-image channel,
// everything else to the class driver (IOCTL_KS_READ_STREAM marks streaming).
_IRQL_requires_(PASSIVE_LEVEL) DRIVER_DISPATCH DeviceControlHook;
