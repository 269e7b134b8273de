// What the driver shares with its applications: the private device-control requests of the
// still-image channel with their buffer units, the Custom property set, the published picture
// sizes and the published range of every device property. The driver, the tool and the tests
// include this one header; it needs nothing but the platform's basic types, so user-mode code
// can include it as well as the driver.
#pragma once

#include "platform/nt_types.h"

// ---- Private device-control requests -------------------------------------------------------
// Device type FILE_DEVICE_UNKNOWN, access FILE_ANY_ACCESS. METHOD_BUFFERED unless said
// otherwise: one system buffer holds the input on entry and receives the output. Offsets are in
// bytes, values little-endian.

#define IOCTL_STILL_READ_COMMAND 0x223000u   // in: command block, block count (0 counts as 1); out: L bytes read
#define IOCTL_STILL_DATA_READ 0x223038u      // out: as many whole data blocks as the buffer holds
#define IOCTL_STILL_SEND_ABORT 0x22303Cu     // sends the command byte 0x54; no buffers
#define IOCTL_STILL_PORT_WRITE 0x22304Cu     // in: 0..1 port address, 2..3 count N, 4.. N data bytes
#define IOCTL_STILL_PORT_READ 0x223050u      // in: 0..1 port address, 2..3 count N; out: N bytes
#define IOCTL_STILL_MATCH_COMMAND 0x223054u  // in: command block; succeeds when the reply equals byte 1
#define IOCTL_STILL_MEMORY_WRITE 0x223060u   // in: 0..2 address, 3..4 size in memory units, 5.. the data
#define IOCTL_STILL_COMMAND 0x223064u        // in: command block; no reply
#define IOCTL_STILL_READ_REPLY 0x223068u     // out: 0 the camera's pending reply byte, when there is one
#define IOCTL_STILL_UNSUPPORTED 0x22306Cu    // refused without touching the camera
#define IOCTL_STILL_SNAPSHOT 0x223076u       // METHOD_OUT_DIRECT; out: the next video picture (RGB24)

// Every code from the first to the last is the still-image channel's; codes without a request
// are refused with STATUS_INVALID_PARAMETER.
#define STILL_PRIVATE_CODE_FIRST IOCTL_STILL_READ_COMMAND
#define STILL_PRIVATE_CODE_LAST IOCTL_STILL_SNAPSHOT

#define STILL_COMMAND_BYTES 8          // the camera command block; bytes 5..7 of a read command: L
#define STILL_READ_COMMAND_BYTES 9     // the command block and the block count
#define STILL_DATA_BLOCK_BYTES 8192    // data reads move whole blocks; a shorter buffer reads none
#define STILL_MEMORY_UNIT_BYTES 1024   // memory writes are sized in these

// ---- Custom property set -------------------------------------------------------------------
// 77A89771-F970-4900-9757-20A6F03FACE4
inline constexpr GUID PROPSETID_CUSTOM = {0x77a89771, 0xf970, 0x4900, {0x97, 0x57, 0x20, 0xa6, 0xf0, 0x3f, 0xac, 0xe4}};

// Its property ids. Ids 6, 9 and 10 are published with a range but not supported.
enum CustomPropertyId : ULONG {
    CustomLightSource = 0,     // kind of light, 0..2
    CustomFlicker = 1,         // mains flicker frequency in Hz
    CustomExposureTarget = 2,  // target brightness of the exposure control
    CustomFlag3 = 3,           // stored flag, cleared while the zoom is on
    CustomZoomOn = 4,          // digital zoom on (1) or off
    CustomZoomLevel = 5,       // digital zoom level
    CustomListed6 = 6,
    CustomFlag7 = 7,           // stored flag
    CustomFlag8 = 8,           // stored flag
    CustomListed9 = 9,
    CustomListed10 = 10,
    CustomRegister22 = 11,     // bridge register 0x22, read and written at each request
    CUSTOM_PROPERTY_COUNT = 12,
};

// ---- Published property ranges ---------------------------------------------------------------
// What a client reads as a property's values: one stepped range and a default. A VideoProcAmp
// set is refused outside its range; the Custom ranges are published only, not enforced.
struct PropertyRange {
    ULONG id;             // the property's id in its set
    ULONG steppingDelta;
    ULONG reserved;       // the stepping record's Reserved word, published as it stands
    LONG minimum;
    LONG maximum;
    LONG defaultValue;
};

#define VIDEOPROCAMP_PROPERTY_COUNT 4

// The VideoProcAmp set, in published order; the ids are the platform's KSPROPERTY_VIDEOPROCAMP_*.
inline constexpr PropertyRange VideoProcAmpRanges[VIDEOPROCAMP_PROPERTY_COUNT] = {
    // id                                    delta reserved min max  default
    {0 /* KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS */, 1, 0,      0,  30,  15},
    {3 /* KSPROPERTY_VIDEOPROCAMP_SATURATION */, 1, 0,      1,  255, 200},
    {4 /* KSPROPERTY_VIDEOPROCAMP_SHARPNESS */,  1, 0,      0,  2,   1},
    {5 /* KSPROPERTY_VIDEOPROCAMP_GAMMA */,      1, 0,      0,  3,   1},
};

// The Custom set, in id order.
inline constexpr PropertyRange CustomRanges[CUSTOM_PROPERTY_COUNT] = {
    // id                  delta reserved min max  default
    {CustomLightSource,    1,    1,       0,  2,   1},
    {CustomFlicker,        10,   60,      50, 60,  1},  // the default is published as 1
    {CustomExposureTarget, 1,    31,      0,  100, 50},
    {CustomFlag3,          1,    1,       0,  1,   0},
    {CustomZoomOn,         1,    1,       0,  1,   0},
    {CustomZoomLevel,      1,    31,      0,  16,  0},
    {CustomListed6,        1,    1,       0,  1,   0},
    {CustomFlag7,          1,    1,       0,  1,   0},
    {CustomFlag8,          1,    1,       0,  1,   0},
    {CustomListed9,        1,    0,       0,  1,   0},
    {CustomListed10,       1,    0,       0,  1,   1},
    {CustomRegister22,     1,    0,       0,  1,   0},
};

// The range of a VideoProcAmp property, or null for an id the set does not publish.
inline constexpr const PropertyRange* VideoProcAmpRange(ULONG id)
{
    for (const PropertyRange& range : VideoProcAmpRanges) {
        if (range.id == id) {
            return &range;
        }
    }
    return nullptr;
}

// ---- Published picture sizes ---------------------------------------------------------------
// RGB24 pictures, 3 bytes a pixel in blue, green, red order, packed rows, bottom-up.
struct PictureSize {
    LONG width;
    LONG height;
};

inline constexpr PictureSize SizeVga = {640, 480};
inline constexpr PictureSize SizeCif = {352, 288};
inline constexpr PictureSize SizeQvga = {320, 240};
inline constexpr PictureSize SizeQcif = {176, 144};
inline constexpr PictureSize SizeQqvga = {160, 120};

#define PUBLISHED_SIZE_COUNT 5

// In published order: the order of the stream's data ranges.
inline constexpr PictureSize PublishedSizes[PUBLISHED_SIZE_COUNT] = {SizeVga, SizeCif, SizeQvga, SizeQcif, SizeQqvga};

// Bytes of one picture of a size.
inline constexpr ULONG PictureBytes(PictureSize size)
{
    return static_cast<ULONG>(size.width) * static_cast<ULONG>(size.height) * 3;
}

// True when width × height is one of the published sizes (the only ones the driver delivers).
inline constexpr bool IsPublishedSize(LONG width, LONG height)
{
    for (const PictureSize& size : PublishedSizes) {
        if (size.width == width && size.height == height) {
            return true;
        }
    }
    return false;
}
