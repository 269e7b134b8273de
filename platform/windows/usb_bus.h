// Windows build: the USB bus driver declarations come from the DDK.
#pragma once

#include "platform/nt_kernel.h"

extern "C" {  // usbdlib.h declares C routines without saying so
#include <usb.h>
#include <usbdlib.h>
}
#include <usbioctl.h>  // IOCTL_INTERNAL_USB_SUBMIT_URB lives here, not in usbdlib.h
