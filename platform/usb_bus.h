// USB bus driver interface: standard descriptors, URBs, the submit-URB request and the three
// USB driver interface routines. Layouts are those of the 64-bit platform (sizes checked below).
#pragma once

#include "platform/nt_kernel.h"

// ---------------------------------------------------------------------------------------------
// Standard descriptors (byte-packed, as on the wire)

#define USB_DEVICE_DESCRIPTOR_TYPE 0x01
// Each descriptor type value sits in bDescriptorType. A parser compares it against these values,
// with −1 standing for any type in the parse routines below.
#define USB_CONFIGURATION_DESCRIPTOR_TYPE 0x02
#define USB_STRING_DESCRIPTOR_TYPE 0x03
#define USB_INTERFACE_DESCRIPTOR_TYPE 0x04
#define USB_ENDPOINT_DESCRIPTOR_TYPE 0x05

// bmAttributes & USB_ENDPOINT_TYPE_MASK gives the transfer type. For example, 0x02 & 0x03 = 0x02
// is bulk, and 0x07 & 0x03 = 0x03 is interrupt.
#define USB_ENDPOINT_TYPE_MASK 0x03
#define USB_ENDPOINT_TYPE_CONTROL 0x00
#define USB_ENDPOINT_TYPE_ISOCHRONOUS 0x01
#define USB_ENDPOINT_TYPE_BULK 0x02
#define USB_ENDPOINT_TYPE_INTERRUPT 0x03
// A set bit 7 in bEndpointAddress marks an IN endpoint. For example, 0x81 & 0x80 is nonzero, so
// endpoint 1 is IN, while 0x02 is OUT.
#define USB_ENDPOINT_DIRECTION_MASK 0x80

// Standard requests (bRequest) used by the bus on the wire.
#define USB_REQUEST_GET_DESCRIPTOR 0x06
#define USB_REQUEST_SET_CONFIGURATION 0x09
#define USB_REQUEST_SET_INTERFACE 0x0B
#define USB_REQUEST_CLEAR_FEATURE 0x01

#pragma pack(push, 1)
// Every descriptor starts with these two bytes. bLength lets a parser step from one descriptor to
// the next without knowing the descriptor's type.
typedef struct _USB_COMMON_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
} USB_COMMON_DESCRIPTOR, *PUSB_COMMON_DESCRIPTOR;

typedef struct _USB_DEVICE_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    USHORT bcdUSB;
    UCHAR bDeviceClass;
    UCHAR bDeviceSubClass;
    UCHAR bDeviceProtocol;
    UCHAR bMaxPacketSize0;
    USHORT idVendor;
    USHORT idProduct;
    USHORT bcdDevice;
    UCHAR iManufacturer;
    UCHAR iProduct;
    UCHAR iSerialNumber;
    UCHAR bNumConfigurations;
} USB_DEVICE_DESCRIPTOR, *PUSB_DEVICE_DESCRIPTOR;

// wTotalLength counts this descriptor together with the interface and endpoint descriptors that
// follow it in the same buffer. That is the TotalLength a parse walks.
typedef struct _USB_CONFIGURATION_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    USHORT wTotalLength;
    UCHAR bNumInterfaces;
    UCHAR bConfigurationValue;
    UCHAR iConfiguration;
    UCHAR bmAttributes;
    UCHAR MaxPower;
} USB_CONFIGURATION_DESCRIPTOR, *PUSB_CONFIGURATION_DESCRIPTOR;

typedef struct _USB_INTERFACE_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bInterfaceNumber;
    UCHAR bAlternateSetting;
    UCHAR bNumEndpoints;
    UCHAR bInterfaceClass;
    UCHAR bInterfaceSubClass;
    UCHAR bInterfaceProtocol;
    UCHAR iInterface;
} USB_INTERFACE_DESCRIPTOR, *PUSB_INTERFACE_DESCRIPTOR;

typedef struct _USB_ENDPOINT_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bEndpointAddress;
    UCHAR bmAttributes;
    USHORT wMaxPacketSize;
    UCHAR bInterval;
} USB_ENDPOINT_DESCRIPTOR, *PUSB_ENDPOINT_DESCRIPTOR;
#pragma pack(pop)

// These sizes hold only because of pack(1). Without it, the 9-byte configuration and interface
// descriptors would pad to 10, and the 7-byte endpoint descriptor to 8, so fields read from a
// device buffer would shift.
static_assert(sizeof(USB_DEVICE_DESCRIPTOR) == 18);
static_assert(sizeof(USB_CONFIGURATION_DESCRIPTOR) == 9);
static_assert(sizeof(USB_INTERFACE_DESCRIPTOR) == 9);
static_assert(sizeof(USB_ENDPOINT_DESCRIPTOR) == 7);

// ---------------------------------------------------------------------------------------------
// Handles, statuses, pipe and interface information

typedef PVOID USBD_PIPE_HANDLE;
typedef PVOID USBD_CONFIGURATION_HANDLE;
typedef PVOID USBD_INTERFACE_HANDLE;
// The status is signed, so the sign bit separates errors from success and pending in the tests
// below.
typedef LONG USBD_STATUS;

// Pending counts as success here, because 0x40000000 is non-negative.
#define USBD_SUCCESS(Status) ((USBD_STATUS)(Status) >= 0)
// This tests that the top two bits are 01. For example, 0x40000000 >> 30 = 1 is pending, while
// 0xC0000001 >> 30 = 3 and 0x80000200 >> 30 = 2 are not.
#define USBD_PENDING(Status) ((ULONG)(Status) >> 30 == 1)
#define USBD_ERROR(Status) ((USBD_STATUS)(Status) < 0)

#define USBD_STATUS_SUCCESS ((USBD_STATUS)0x00000000L)
#define USBD_STATUS_PENDING ((USBD_STATUS)0x40000000L)
#define USBD_STATUS_CRC ((USBD_STATUS)0xC0000001L)
#define USBD_STATUS_STALL_PID ((USBD_STATUS)0xC0000004L)
#define USBD_STATUS_DEV_NOT_RESPONDING ((USBD_STATUS)0xC0000005L)
#define USBD_STATUS_DATA_OVERRUN ((USBD_STATUS)0xC0000008L)
#define USBD_STATUS_BUFFER_OVERRUN ((USBD_STATUS)0xC000000CL)
#define USBD_STATUS_ENDPOINT_HALTED ((USBD_STATUS)0xC0000030L)
#define USBD_STATUS_INVALID_URB_FUNCTION ((USBD_STATUS)0x80000200L)
#define USBD_STATUS_INVALID_PARAMETER ((USBD_STATUS)0x80000300L)
#define USBD_STATUS_INVALID_PIPE_HANDLE ((USBD_STATUS)0x80000600L)
#define USBD_STATUS_ERROR_SHORT_TRANSFER ((USBD_STATUS)0x80000900L)
#define USBD_STATUS_BAD_START_FRAME ((USBD_STATUS)0xC0000A00L)
#define USBD_STATUS_ISOCH_REQUEST_FAILED ((USBD_STATUS)0xC0000B00L)
#define USBD_STATUS_BUFFER_TOO_SMALL ((USBD_STATUS)0xC0003000L)
#define USBD_STATUS_DEVICE_GONE ((USBD_STATUS)0xC0007000L)
#define USBD_STATUS_CANCELED ((USBD_STATUS)0xC0010000L)
#define USBD_STATUS_ISO_NOT_ACCESSED_BY_HW ((USBD_STATUS)0xC0020000L)
#define USBD_STATUS_ISO_NOT_ACCESSED_LATE ((USBD_STATUS)0xC0050000L)

// The values match bmAttributes & USB_ENDPOINT_TYPE_MASK one for one, so a masked endpoint type
// converts directly.
typedef enum _USBD_PIPE_TYPE {
    UsbdPipeTypeControl = 0,
    UsbdPipeTypeIsochronous = 1,
    UsbdPipeTypeBulk = 2,
    UsbdPipeTypeInterrupt = 3,
} USBD_PIPE_TYPE;

// The record is 24 bytes: 2+1+1 bytes, the 4-byte enum, the 8-byte handle at offset 8, then two
// ULONGs.
typedef struct _USBD_PIPE_INFORMATION {
    USHORT MaximumPacketSize;
    UCHAR EndpointAddress;
    UCHAR Interval;
    USBD_PIPE_TYPE PipeType;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG MaximumTransferSize;
    ULONG PipeFlags;
} USBD_PIPE_INFORMATION, *PUSBD_PIPE_INFORMATION;

// The header takes 8 bytes of UCHAR/USHORT fields, then the 8-byte handle, then NumberOfPipes with
// 4 bytes of padding, which makes 24. The first pipe brings it to 48, so the struct already holds
// one pipe.
typedef struct _USBD_INTERFACE_INFORMATION {
    USHORT Length;  // bytes, this header and its pipe entries
    UCHAR InterfaceNumber;
    UCHAR AlternateSetting;
    UCHAR Class;
    UCHAR SubClass;
    UCHAR Protocol;
    UCHAR Reserved;
    USBD_INTERFACE_HANDLE InterfaceHandle;
    ULONG NumberOfPipes;
    USBD_PIPE_INFORMATION Pipes[1];
} USBD_INTERFACE_INFORMATION, *PUSBD_INTERFACE_INFORMATION;

// InterfaceDescriptor names what to select. Interface is filled in by
// USBD_CreateConfigurationRequestEx.
typedef struct _USBD_INTERFACE_LIST_ENTRY {
    PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor;
    PUSBD_INTERFACE_INFORMATION Interface;
} USBD_INTERFACE_LIST_ENTRY, *PUSBD_INTERFACE_LIST_ENTRY;

static_assert(sizeof(USBD_PIPE_INFORMATION) == 24);
static_assert(sizeof(USBD_INTERFACE_INFORMATION) == 48);

// Size of an interface information record with n pipes.
constexpr ULONG GET_USBD_INTERFACE_SIZE(ULONG numEndpoints)
{
    // The built-in Pipes[1] slot is counted once. For example, 3 endpoints give 48 + 24 × 2 = 96
    // bytes, and 0 endpoints still give 48.
    return sizeof(USBD_INTERFACE_INFORMATION) + sizeof(USBD_PIPE_INFORMATION) * (numEndpoints ? numEndpoints - 1 : 0);
}

// ---------------------------------------------------------------------------------------------
// URBs

#define URB_FUNCTION_SELECT_CONFIGURATION 0x0000
#define URB_FUNCTION_SELECT_INTERFACE 0x0001
#define URB_FUNCTION_ABORT_PIPE 0x0002
#define URB_FUNCTION_CONTROL_TRANSFER 0x0008
#define URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER 0x0009
#define URB_FUNCTION_ISOCH_TRANSFER 0x000A
#define URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE 0x000B
#define URB_FUNCTION_RESET_PIPE 0x001E
// This shares code 0x001E with URB_FUNCTION_RESET_PIPE, so both names build the same request.
#define URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL 0x001E

// These are bits of TransferFlags. Bit 0 is the direction (0 out, 1 in), bit 1 accepts a short
// transfer, and bit 2 asks for the isochronous start as soon as possible.
#define USBD_TRANSFER_DIRECTION_OUT 0
#define USBD_TRANSFER_DIRECTION_IN 1
#define USBD_SHORT_TRANSFER_OK 2
#define USBD_START_ISO_TRANSFER_ASAP 4

// MaximumTransferSize that USBD_CreateConfigurationRequestEx puts in every pipe entry: no limit,
// as in current platform versions (the earliest ones had one page).
#define USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE 0xFFFFFFFF

// CTL_CODE packs the device type in bits 16 and up and the function in bits 2 and up, with access
// and method in the low bits. USB type 0x22, function 0, any access and METHOD_NEITHER (3) give
// 0x220003, as checked.
#define IOCTL_INTERNAL_USB_SUBMIT_URB CTL_CODE(FILE_DEVICE_USB, 0, METHOD_NEITHER, FILE_ANY_ACCESS)
static_assert(IOCTL_INTERNAL_USB_SUBMIT_URB == 0x220003);

// The fields take 2+2+4+8+4 bytes, padded to 24. Function decides which union member the rest of
// the URB is read as. Length is the URB's byte size.
struct _URB_HEADER {
    USHORT Length;
    USHORT Function;
    USBD_STATUS Status;
    PVOID UsbdDeviceHandle;
    ULONG UsbdFlags;
};

// This is 64 bytes that the shown code never touches.
struct _URB_HCD_AREA {
    PVOID Reserved8[8];
};

// The header, the handle and one 48-byte interface record make 80 bytes. Each further pipe extends
// the record by 24.
struct _URB_SELECT_INTERFACE {
    struct _URB_HEADER Hdr;
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    USBD_INTERFACE_INFORMATION Interface;
};

// The interface records follow one another in the URB, each one its own Length long, so the next
// record starts Length bytes after the current one.
struct _URB_SELECT_CONFIGURATION {
    struct _URB_HEADER Hdr;
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor;
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    USBD_INTERFACE_INFORMATION Interface;  // first of the interfaces, each followed by its pipes
};

// The header, the handle and a ULONG make 36 bytes, which padding rounds to 40.
struct _URB_PIPE_REQUEST {
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG Reserved;
};

// The header, 8+4+4, three 8-byte pointers and the 64-byte area reach 128. The eight descriptor
// bytes after them give the asserted 136.
struct _URB_CONTROL_DESCRIPTOR_REQUEST {
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved0;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    union _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    USHORT Reserved1;
    UCHAR Index;
    UCHAR DescriptorType;
    USHORT LanguageId;
    USHORT Reserved2;
};

// The layout is the same as the control request up to hca, with PipeHandle and TransferFlags in
// place of the reserved fields, for 128 bytes in total.
struct _URB_BULK_OR_INTERRUPT_TRANSFER {
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    union _URB* UrbLink;
    struct _URB_HCD_AREA hca;
};

// Offset locates the packet inside TransferBuffer. Length and Status describe that one packet.
typedef struct _USBD_ISO_PACKET_DESCRIPTOR {
    ULONG Offset;
    ULONG Length;
    USBD_STATUS Status;
} USBD_ISO_PACKET_DESCRIPTOR, *PUSBD_ISO_PACKET_DESCRIPTOR;

// The bulk layout's 128 bytes plus three ULONGs make 140. The first packet descriptor brings this
// to 152, a multiple of 8, so no tail padding is needed.
struct _URB_ISOCH_TRANSFER {
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    union _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    ULONG StartFrame;
    ULONG NumberOfPackets;
    ULONG ErrorCount;
    USBD_ISO_PACKET_DESCRIPTOR IsoPacket[1];
};

// Every member starts with the same header, so UrbHeader.Function can be read before the member is
// chosen. The union is as large as its largest member, the 152-byte isochronous record.
typedef union _URB {
    struct _URB_HEADER UrbHeader;
    struct _URB_SELECT_INTERFACE UrbSelectInterface;
    struct _URB_SELECT_CONFIGURATION UrbSelectConfiguration;
    struct _URB_PIPE_REQUEST UrbPipeRequest;
    struct _URB_CONTROL_DESCRIPTOR_REQUEST UrbControlDescriptorRequest;
    struct _URB_BULK_OR_INTERRUPT_TRANSFER UrbBulkOrInterruptTransfer;
    struct _URB_ISOCH_TRANSFER UrbIsochronousTransfer;
} URB, *PURB;

static_assert(sizeof(struct _URB_HEADER) == 24);
static_assert(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST) == 136);
static_assert(sizeof(struct _URB_SELECT_INTERFACE) == 80);
static_assert(sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER) == 128);
static_assert(sizeof(struct _URB_PIPE_REQUEST) == 40);
static_assert(sizeof(struct _URB_ISOCH_TRANSFER) == 152);
static_assert(sizeof(USBD_ISO_PACKET_DESCRIPTOR) == 12);

// URB length of an interface selection for an interface with n pipes: 80 + 24 × (n − 1).
constexpr USHORT GET_SELECT_INTERFACE_REQUEST_SIZE(ULONG totalPipes)
{
    // The result is truncated to USHORT to fit Hdr.Length. Above 2728 pipes, 80 + 24 × (n − 1)
    // exceeds 65535 and wraps.
    return static_cast<USHORT>(sizeof(struct _URB_SELECT_INTERFACE) +
                               sizeof(USBD_PIPE_INFORMATION) * (totalPipes ? totalPipes - 1 : 0));
}
// URB buffer for an isochronous transfer of n packets, as allocated: header record plus n packet
// descriptors (536 bytes for 32 packets).
constexpr ULONG GET_ISO_URB_SIZE(ULONG numberOfPackets)
{
    // The 152-byte struct already contains one packet slot, so this buffer has room for n + 1
    // descriptors.
    return sizeof(struct _URB_ISOCH_TRANSFER) + sizeof(USBD_ISO_PACKET_DESCRIPTOR) * numberOfPackets;
}
static_assert(GET_SELECT_INTERFACE_REQUEST_SIZE(7) == 80 + 24 * 6);
static_assert(GET_ISO_URB_SIZE(32) == 536);

// ---------------------------------------------------------------------------------------------
// USB driver interface routines (host/usbbus)

// The interface descriptor with the given number and alternate setting found from StartPosition
// on (−1 for number, setting, class, subclass or protocol: any), or null.
PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                                              PVOID StartPosition, LONG InterfaceNumber,
                                                              LONG AlternateSetting, LONG InterfaceClass,
                                                              LONG InterfaceSubClass, LONG InterfaceProtocol);
// The next descriptor of the given type (−1: any) at or after StartPosition within TotalLength
// bytes of DescriptorBuffer, or null.
PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID DescriptorBuffer, ULONG TotalLength, PVOID StartPosition,
                                             LONG DescriptorType);
// A pool-allocated select-configuration URB for the listed interfaces (list ends with a null
// InterfaceDescriptor); each list entry's Interface is set to its record inside the URB.
PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                       PUSBD_INTERFACE_LIST_ENTRY InterfaceList);
