// Kernel-streaming structures, constants and GUIDs the driver publishes and consumes: data ranges
// and formats, stream headers and frame information, properties and property sets, topology and
// mediums. Layouts are those of the 64-bit platform (sizes checked below).
#pragma once

#include "platform/nt_kernel.h"

// ---------------------------------------------------------------------------------------------
// GUIDs

#define NT_DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
    inline constexpr GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}

// Each GUID below is an inline constexpr variable, so every file that includes this header refers
// to one object and may take its address for the const GUID* fields of the tables further down.
NT_DEFINE_GUID(KSDATAFORMAT_TYPE_VIDEO, 0x73646976, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71);
NT_DEFINE_GUID(KSDATAFORMAT_SUBTYPE_RGB24, 0xe436eb7d, 0x524f, 0x11ce, 0x9f, 0x53, 0x00, 0x20, 0xaf, 0x0b, 0xa7, 0x70);
NT_DEFINE_GUID(KSDATAFORMAT_SPECIFIER_VIDEOINFO, 0x05589f80, 0xc356, 0x11ce, 0xbf, 0x01, 0x00, 0xaa, 0x00, 0x55, 0x59,
               0x5a);
NT_DEFINE_GUID(KSDATAFORMAT_SPECIFIER_NONE, 0x0f6417d6, 0xc318, 0x11d0, 0xa4, 0x3f, 0x00, 0xa0, 0xc9, 0x22, 0x31, 0x96);
NT_DEFINE_GUID(KSCATEGORY_VIDEO, 0x6994ad05, 0x93ef, 0x11d0, 0xa3, 0xcc, 0x00, 0xa0, 0xc9, 0x22, 0x31, 0x96);
NT_DEFINE_GUID(KSCATEGORY_CAPTURE, 0x65e8773d, 0x8f56, 0x11d0, 0xa3, 0xb9, 0x00, 0xa0, 0xc9, 0x22, 0x31, 0x96);
// PINNAME_VIDEO_CAPTURE on the next line holds the same sixteen bytes, so a comparison against
// either name matches the same value.
NT_DEFINE_GUID(PIN_CATEGORY_CAPTURE, 0xfb6c4281, 0x0353, 0x11d1, 0x90, 0x5f, 0x00, 0x00, 0xc0, 0xcc, 0x16, 0xba);
NT_DEFINE_GUID(PINNAME_VIDEO_CAPTURE, 0xfb6c4281, 0x0353, 0x11d1, 0x90, 0x5f, 0x00, 0x00, 0xc0, 0xcc, 0x16, 0xba);
NT_DEFINE_GUID(KSMEDIUMSETID_Standard, 0x4747b320, 0x62ce, 0x11cf, 0xa5, 0xd6, 0x28, 0xdb, 0x04, 0xc1, 0x00, 0x00);
NT_DEFINE_GUID(KSINTERFACESETID_Standard, 0x1a8766a0, 0x62ce, 0x11cf, 0xa5, 0xd6, 0x28, 0xdb, 0x04, 0xc1, 0x00, 0x00);
NT_DEFINE_GUID(KSPROPSETID_Connection, 0x1d58c920, 0xac9b, 0x11cf, 0xa5, 0xd6, 0x28, 0xdb, 0x04, 0xc1, 0x00, 0x00);
NT_DEFINE_GUID(KSPROPSETID_Pin, 0x8c134960, 0x51ad, 0x11cf, 0x87, 0x8a, 0x94, 0xf8, 0x01, 0xc1, 0x00, 0x00);
NT_DEFINE_GUID(KSPROPSETID_Stream, 0x65aaba60, 0x98ae, 0x11cf, 0xa1, 0x0d, 0x00, 0x20, 0xaf, 0xd1, 0x56, 0xe4);
NT_DEFINE_GUID(KSPROPTYPESETID_General, 0x97e99ba0, 0xbdea, 0x11cf, 0xa5, 0xd6, 0x28, 0xdb, 0x04, 0xc1, 0x00, 0x00);
NT_DEFINE_GUID(PROPSETID_VIDCAP_VIDEOPROCAMP, 0xc6e13360, 0x30ac, 0x11d0, 0xa1, 0x8c, 0x00, 0xa0, 0xc9, 0x11, 0x89,
               0x56);
NT_DEFINE_GUID(PROPSETID_VIDCAP_DROPPEDFRAMES, 0xc6e13344, 0x30ac, 0x11d0, 0xa1, 0x8c, 0x00, 0xa0, 0xc9, 0x11, 0x89,
               0x56);

// ---------------------------------------------------------------------------------------------
// Identifiers, properties

typedef struct KSIDENTIFIER {
    // The LONGLONG member only raises the alignment to 8. The named fields live in the anonymous
    // struct: a 16-byte GUID and two ULONGs, 24 bytes.
    union {
        struct {
            GUID Set;
            ULONG Id;
            // For a property request, this holds one or more of the KSPROPERTY_TYPE_ values below.
            ULONG Flags;
        };
        LONGLONG Alignment;
    };
} KSIDENTIFIER, KSPROPERTY, KSMETHOD, KSEVENT, KSPIN_MEDIUM, KSPIN_INTERFACE, *PKSIDENTIFIER, *PKSPROPERTY,
    *PKSPIN_MEDIUM;
// Holds for KSPROPERTY and every other alias on the line above, since they are all one type.
static_assert(sizeof(KSPROPERTY) == 24);

#define KSPROPERTY_TYPE_GET 0x00000001
#define KSPROPERTY_TYPE_SET 0x00000002
// GET and SET are single bits tested one at a time. BASICSUPPORT asks for the KSPROPERTY_VALUES
// that a property item publishes rather than the value itself.
#define KSPROPERTY_TYPE_BASICSUPPORT 0x00000200

// A property request naming a pin.
typedef struct {
    // Starts with the whole 24-byte KSPROPERTY, so a handler reads the set and id at the front and
    // the pin number after them; the struct is 32 bytes.
    KSPROPERTY Property;
    ULONG PinId;
    ULONG Reserved;
} KSP_PIN, *PKSP_PIN;

typedef struct {
    // In the kernel-streaming convention, Size counts this header itself plus the Count items that
    // follow it in the same buffer.
    ULONG Size;
    ULONG Count;
} KSMULTIPLE_ITEM, *PKSMULTIPLE_ITEM;

// KSPROPSETID_Connection
#define KSPROPERTY_CONNECTION_STATE 0
#define KSPROPERTY_CONNECTION_DATAFORMAT 2
#define KSPROPERTY_CONNECTION_ALLOCATORFRAMING 3
#define KSPROPERTY_CONNECTION_PROPOSEDATAFORMAT 4
// KSPROPSETID_Pin
#define KSPROPERTY_PIN_CINSTANCES 0
#define KSPROPERTY_PIN_CTYPES 1
// Answered with a KSMULTIPLE_ITEM followed by the pin's data ranges, such as the
// KS_DATARANGE_VIDEO below.
#define KSPROPERTY_PIN_DATARANGES 3
// The request carries the KSP_PIN followed by a KSMULTIPLE_ITEM of proposed ranges; the answer is
// one concrete data format.
#define KSPROPERTY_PIN_DATAINTERSECTION 4
// KSPROPSETID_Stream
#define KSPROPERTY_STREAM_MASTERCLOCK 3
// PROPSETID_VIDCAP_DROPPEDFRAMES
#define KSPROPERTY_DROPPEDFRAMES_CURRENT 0
// PROPSETID_VIDCAP_VIDEOPROCAMP
#define KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS 0
#define KSPROPERTY_VIDEOPROCAMP_CONTRAST 1
#define KSPROPERTY_VIDEOPROCAMP_HUE 2
#define KSPROPERTY_VIDEOPROCAMP_SATURATION 3
#define KSPROPERTY_VIDEOPROCAMP_SHARPNESS 4
#define KSPROPERTY_VIDEOPROCAMP_GAMMA 5
#define KSPROPERTY_VIDEOPROCAMP_FLAGS_AUTO 0x0001
#define KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL 0x0002

typedef struct {
    KSPROPERTY Property;
    LONG Value;
    ULONG Flags;
    ULONG Capabilities;
} KSPROPERTY_VIDEOPROCAMP_S, *PKSPROPERTY_VIDEOPROCAMP_S;
// The fields add to 36 bytes (24 + 4 + 4 + 4). The 8-byte alignment inherited from KSPROPERTY pads
// the struct to 40.
static_assert(sizeof(KSPROPERTY_VIDEOPROCAMP_S) == 40);

typedef struct {
    KSPROPERTY Property;
    LONGLONG PictureNumber;
    LONGLONG DropCount;
    ULONG AverageFrameSize;
} KSPROPERTY_DROPPEDFRAMES_CURRENT_S, *PKSPROPERTY_DROPPEDFRAMES_CURRENT_S;
// 24 + 8 + 8 + 4 is 44, padded to 48 by the same 8-byte alignment.
static_assert(sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S) == 48);

// Property set descriptions published by a minidriver.
typedef NTSTATUS (*PFNKSHANDLER)(PIRP Irp, PKSIDENTIFIER Request, PVOID Data);

typedef struct {
    // Holds one of the KSPROPERTY_MEMBER_ kinds. MembersSize is the size of one member, and
    // MembersCount says how many follow at Members.
    ULONG MembersFlags;
    ULONG MembersSize;
    ULONG MembersCount;
    ULONG Flags;
} KSPROPERTY_MEMBERSHEADER;

#define KSPROPERTY_MEMBER_RANGES 0x00000001
#define KSPROPERTY_MEMBER_STEPPEDRANGES 0x00000002
// The three kinds are counted values, not bits: VALUES is 3, which equals RANGES | STEPPEDRANGES,
// so compare the kind with == rather than testing bits.
#define KSPROPERTY_MEMBER_VALUES 0x00000003
// Belongs in the header's Flags field, not MembersFlags, and marks the list as giving the default
// value.
#define KSPROPERTY_MEMBER_FLAG_DEFAULT 0x00000001

typedef struct {
    KSPROPERTY_MEMBERSHEADER MembersHeader;
    const VOID* Members;
} KSPROPERTY_MEMBERSLIST;

typedef struct {
    ULONG SteppingDelta;
    ULONG Reserved;
    struct {
        LONG SignedMinimum;
        LONG SignedMaximum;
    } Bounds;
} KSPROPERTY_STEPPING_LONG;
// 4 + 4 plus two 4-byte LONGs make 16 bytes with no padding.
static_assert(sizeof(KSPROPERTY_STEPPING_LONG) == 16);

// The Id paired with KSPROPTYPESETID_General in PropTypeSet to say the values are 32-bit signed
// integers.
#define VT_I4 3

typedef struct {
    KSIDENTIFIER PropTypeSet;
    ULONG MembersListCount;
    const KSPROPERTY_MEMBERSLIST* MembersList;
} KSPROPERTY_VALUES;

// One table entry. Each union holds either a handler or, in a table that only declares support,
// the BOOLEAN; the two share the storage of one pointer.
typedef struct {
    ULONG PropertyId;
    union {
        PFNKSHANDLER GetPropertyHandler;
        BOOLEAN GetSupported;
    };
    // The smallest sizes, in bytes, that the property accepts: MinProperty for the request and
    // MinData for the data buffer.
    ULONG MinProperty;
    ULONG MinData;
    union {
        PFNKSHANDLER SetPropertyHandler;
        BOOLEAN SetSupported;
    };
    const KSPROPERTY_VALUES* Values;
    ULONG RelationsCount;
    const KSPROPERTY* Relations;
    PFNKSHANDLER SupportHandler;
    ULONG SerializedSize;
} KSPROPERTY_ITEM, *PKSPROPERTY_ITEM;

typedef struct {
    const GUID* Set;
    ULONG PropertiesCount;
    // An array of PropertiesCount items.
    const KSPROPERTY_ITEM* PropertyItem;
    ULONG FastIoCount;
    const VOID* FastIoTable;
} KSPROPERTY_SET, *PKSPROPERTY_SET;

typedef struct {
    const GUID* Set;
    ULONG EventsCount;
    const VOID* EventItem;
} KSEVENT_SET, *PKSEVENT_SET;

typedef struct {
    const GUID* Set;
    ULONG MethodsCount;
    const VOID* MethodItem;
    ULONG FastIoCount;
    const VOID* FastIoTable;
} KSMETHOD_SET, *PKSMETHOD_SET;

// ---------------------------------------------------------------------------------------------
// Topology, pins

typedef struct {
    ULONG FromNode;
    ULONG FromNodePin;
    ULONG ToNode;
    ULONG ToNodePin;
} KSTOPOLOGY_CONNECTION;

// Each Count field gives the number of entries in the array named after it.
typedef struct {
    ULONG CategoriesCount;
    const GUID* Categories;
    ULONG TopologyNodesCount;
    const GUID* TopologyNodes;
    ULONG TopologyConnectionsCount;
    const KSTOPOLOGY_CONNECTION* TopologyConnections;
    const GUID* TopologyNodesNames;
    ULONG Reserved;
} KSTOPOLOGY, *PKSTOPOLOGY;

typedef enum {
    KSPIN_DATAFLOW_IN = 1,
    // OUT is for a pin whose data leaves the filter, as a capture pin's does.
    KSPIN_DATAFLOW_OUT = 2,
} KSPIN_DATAFLOW;

typedef struct {
    ULONG PriorityClass;
    ULONG PrioritySubClass;
} KSPRIORITY;

// Interface and Medium take 24 bytes each and PinId sits at 48. Padding brings PinToHandle to 56,
// and Priority ends the 72-byte struct.
typedef struct {
    KSPIN_INTERFACE Interface;
    KSPIN_MEDIUM Medium;
    ULONG PinId;
    HANDLE PinToHandle;
    KSPRIORITY Priority;
} KSPIN_CONNECT, *PKSPIN_CONNECT;

typedef enum {
    // The states rise in the order STOP, ACQUIRE, PAUSE, RUN, and kernel streaming moves a pin one
    // step at a time between them.
    KSSTATE_STOP = 0,
    KSSTATE_ACQUIRE = 1,
    KSSTATE_PAUSE = 2,
    KSSTATE_RUN = 3,
} KSSTATE, *PKSSTATE;

// ---------------------------------------------------------------------------------------------
// Data ranges and formats

typedef struct KSDATAFORMAT {
    // Four ULONGs (16 bytes) and three GUIDs (48) make 64 bytes; the LONGLONG member only sets
    // 8-byte alignment.
    union {
        struct {
            // Covers the whole format, including any structure appended after it: 152 for
            // KS_DATAFORMAT_VIDEOINFOHEADER (64 + 88).
            ULONG FormatSize;
            ULONG Flags;
            ULONG SampleSize;
            ULONG Reserved;
            GUID MajorFormat;
            GUID SubFormat;
            GUID Specifier;
        };
        LONGLONG Alignment;
    };
} KSDATAFORMAT, *PKSDATAFORMAT, KSDATARANGE, *PKSDATARANGE;
static_assert(sizeof(KSDATAFORMAT) == 64);

#define KS_BI_RGB 0L

// For KS_BI_RGB at 24 bits, each row is padded to a multiple of 4 bytes. For 640 by 480,
// biSizeImage is 640 * 3 = 1920 bytes per row times 480 = 921600. A positive biHeight means the
// rows are stored bottom-up.
typedef struct tagKS_BITMAPINFOHEADER {
    DWORD biSize;
    LONG biWidth;
    LONG biHeight;
    WORD biPlanes;
    WORD biBitCount;
    DWORD biCompression;
    DWORD biSizeImage;
    LONG biXPelsPerMeter;
    LONG biYPelsPerMeter;
    DWORD biClrUsed;
    DWORD biClrImportant;
} KS_BITMAPINFOHEADER, *PKS_BITMAPINFOHEADER;
static_assert(sizeof(KS_BITMAPINFOHEADER) == 40);

typedef struct tagKS_VIDEOINFOHEADER {
    RECT rcSource;
    RECT rcTarget;
    DWORD dwBitRate;
    DWORD dwBitErrorRate;
    // In 100 ns units: 333333 for 30 frames per second. Two 16-byte RECTs and two DWORDs put this
    // field at 40, and it ends at 48, the offset asserted for bmiHeader.
    REFERENCE_TIME AvgTimePerFrame;
    KS_BITMAPINFOHEADER bmiHeader;
} KS_VIDEOINFOHEADER, *PKS_VIDEOINFOHEADER;
static_assert(offsetof(KS_VIDEOINFOHEADER, bmiHeader) == 48);
static_assert(sizeof(KS_VIDEOINFOHEADER) == 48 + sizeof(KS_BITMAPINFOHEADER));

typedef struct _KS_VIDEO_STREAM_CONFIG_CAPS {
    GUID guid;
    ULONG VideoStandard;
    SIZE InputSize;
    SIZE MinCroppingSize;
    SIZE MaxCroppingSize;
    int CropGranularityX;
    int CropGranularityY;
    int CropAlignX;
    int CropAlignY;
    SIZE MinOutputSize;
    SIZE MaxOutputSize;
    int OutputGranularityX;
    int OutputGranularityY;
    int StretchTapsX;
    int StretchTapsY;
    int ShrinkTapsX;
    int ShrinkTapsY;
    LONGLONG MinFrameInterval;
    LONGLONG MaxFrameInterval;
    LONG MinBitsPerSecond;
    LONG MaxBitsPerSecond;
} KS_VIDEO_STREAM_CONFIG_CAPS, *PKS_VIDEO_STREAM_CONFIG_CAPS;
// The fields add to 100 bytes up to ShrinkTapsY. Four bytes of padding align MinFrameInterval to
// 104, and the two LONGLONGs and two LONGs end at 128.
static_assert(sizeof(KS_VIDEO_STREAM_CONFIG_CAPS) == 128);

typedef struct tagKS_DATARANGE_VIDEO {
    KSDATARANGE DataRange;
    BOOL bFixedSizeSamples;
    BOOL bTemporalCompression;
    DWORD StreamDescriptionFlags;
    DWORD MemoryAllocationFlags;
    KS_VIDEO_STREAM_CONFIG_CAPS ConfigCaps;
    KS_VIDEOINFOHEADER VideoInfoHeader;
} KS_DATARANGE_VIDEO, *PKS_DATARANGE_VIDEO;
static_assert(sizeof(KS_DATARANGE_VIDEO) == 296);
// The 64-byte KSDATARANGE and four 4-byte fields put ConfigCaps at 80. Then 80 + 128 = 208 for
// VideoInfoHeader, and 208 + 88 = 296 in all.
static_assert(offsetof(KS_DATARANGE_VIDEO, ConfigCaps) == 80);
static_assert(offsetof(KS_DATARANGE_VIDEO, VideoInfoHeader) == 208);

typedef struct tagKS_DATAFORMAT_VIDEOINFOHEADER {
    KSDATAFORMAT DataFormat;
    KS_VIDEOINFOHEADER VideoInfoHeader;
} KS_DATAFORMAT_VIDEOINFOHEADER, *PKS_DATAFORMAT_VIDEOINFOHEADER;
static_assert(sizeof(KS_DATAFORMAT_VIDEOINFOHEADER) == 152);

// ---------------------------------------------------------------------------------------------
// Stream headers and frame information

typedef struct {
    // Time is scaled by Numerator / Denominator; with both equal to 1 it is in 100 ns units.
    LONGLONG Time;
    ULONG Numerator;
    ULONG Denominator;
} KSTIME;

// Size is at least 56; when the KS_FRAME_INFO extended header follows, it is 56 + 72 = 128.
// FrameExtent is the capacity of the buffer at Data, and DataUsed is the number of bytes filled.
typedef struct {
    ULONG Size;
    ULONG TypeSpecificFlags;
    KSTIME PresentationTime;
    LONGLONG Duration;
    ULONG FrameExtent;
    ULONG DataUsed;
    PVOID Data;
    ULONG OptionsFlags;
    ULONG Reserved;
} KSSTREAM_HEADER, *PKSSTREAM_HEADER;
static_assert(sizeof(KSSTREAM_HEADER) == 56);

// These are OptionsFlags bits and combine with |.
#define KSSTREAM_HEADER_OPTIONSF_SPLICEPOINT 0x00000001
#define KSSTREAM_HEADER_OPTIONSF_PREROLL 0x00000002
#define KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY 0x00000004
#define KSSTREAM_HEADER_OPTIONSF_TYPECHANGED 0x00000008
#define KSSTREAM_HEADER_OPTIONSF_TIMEVALID 0x00000010
#define KSSTREAM_HEADER_OPTIONSF_TIMEDISCONTINUITY 0x00000040
#define KSSTREAM_HEADER_OPTIONSF_FLUSHONPAUSE 0x00000080
#define KSSTREAM_HEADER_OPTIONSF_DURATIONVALID 0x00000100
#define KSSTREAM_HEADER_OPTIONSF_ENDOFSTREAM 0x00000200

// 72 bytes: two 4-byte fields, four 8-byte ones, a 16-byte RECT and four DWORDs.
// ExtendedHeaderSize holds that size.
typedef struct tagKS_FRAME_INFO {
    ULONG ExtendedHeaderSize;
    DWORD dwFrameFlags;
    LONGLONG PictureNumber;
    LONGLONG DropCount;
    HANDLE hDirectDraw;
    HANDLE hSurfaceHandle;
    RECT DirectDrawRect;
    DWORD Reserved1;
    DWORD Reserved2;
    DWORD Reserved3;
    DWORD Reserved4;
} KS_FRAME_INFO, *PKS_FRAME_INFO;
static_assert(sizeof(KS_FRAME_INFO) == 72);

// ---------------------------------------------------------------------------------------------
// Allocator framing

#define KSALLOCATOR_REQUIREMENTF_INPLACE_MODIFIER 0x00000001
#define KSALLOCATOR_REQUIREMENTF_SYSTEM_MEMORY 0x00000002
#define KSALLOCATOR_REQUIREMENTF_FRAME_INTEGRITY 0x00000004
#define KSALLOCATOR_REQUIREMENTF_MUST_ALLOCATE 0x00000008
#define KSALLOCATOR_REQUIREMENTF_PREFERENCES_ONLY 0x80000000

// OptionsFlags and RequirementsFlags name one ULONG, and six ULONGs make 24 bytes.
typedef struct {
    union {
        ULONG OptionsFlags;
        ULONG RequirementsFlags;
    };
    ULONG PoolType;
    ULONG Frames;
    ULONG FrameSize;
    ULONG FileAlignment;
    ULONG Reserved;
} KSALLOCATOR_FRAMING, *PKSALLOCATOR_FRAMING;
static_assert(sizeof(KSALLOCATOR_FRAMING) == 24);

// ---------------------------------------------------------------------------------------------
// Kernel-streaming device-control codes

#define FILE_READ_ACCESS 0x0001
#define FILE_WRITE_ACCESS 0x0002
// With METHOD_NEITHER the I/O manager passes the caller's pointers on unchanged: the request at
// Parameters.DeviceIoControl.Type3InputBuffer and the output at the IRP's UserBuffer.
#define IOCTL_KS_PROPERTY CTL_CODE(FILE_DEVICE_KS, 0x000, METHOD_NEITHER, FILE_ANY_ACCESS)
#define IOCTL_KS_READ_STREAM CTL_CODE(FILE_DEVICE_KS, 0x005, METHOD_NEITHER, FILE_READ_ACCESS)
#define IOCTL_KS_WRITE_STREAM CTL_CODE(FILE_DEVICE_KS, 0x004, METHOD_NEITHER, FILE_WRITE_ACCESS)
// Traced through CTL_CODE: 0x2F << 16 is 0x2F0000, FILE_READ_ACCESS << 14 is 0x4000, 5 << 2 is
// 0x14 and METHOD_NEITHER is 3, which together give 0x2F4017.
static_assert(IOCTL_KS_READ_STREAM == 0x2F4017);
