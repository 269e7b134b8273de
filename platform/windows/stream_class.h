// Windows build: the stream class declarations come from the DDK.
#pragma once

#include "platform/ks_media.h"
#include "platform/nt_kernel.h"

extern "C" {  // strmini.h declares C routines without saying so
#include <strmini.h>
}

// strmini.h has only the pointer types of the minidriver's routines; these are their function types.
typedef VOID STREAMAPI HW_RECEIVE_DEVICE_SRB(PHW_STREAM_REQUEST_BLOCK Srb);
typedef VOID STREAMAPI HW_CANCEL_SRB(PHW_STREAM_REQUEST_BLOCK Srb);
typedef VOID STREAMAPI HW_REQUEST_TIMEOUT_HANDLER(PHW_STREAM_REQUEST_BLOCK Srb);
typedef VOID STREAMAPI HW_RECEIVE_STREAM_DATA_SRB(PHW_STREAM_REQUEST_BLOCK Srb);
typedef VOID STREAMAPI HW_RECEIVE_STREAM_CONTROL_SRB(PHW_STREAM_REQUEST_BLOCK Srb);
typedef VOID STREAMAPI HW_CLOCK_FUNCTION(PHW_TIME_CONTEXT TimeContext);

// The routine takes its event arguments variadically; strmini.h gives it six fixed parameters.
#define StreamClassDeviceNotification(NotificationType, HwDeviceExtension, Srb) \
    (StreamClassDeviceNotification)(NotificationType, HwDeviceExtension, Srb, nullptr, nullptr, 0)
