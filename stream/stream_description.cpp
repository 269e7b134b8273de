// Stream description: SRB_GET_STREAM_INFO and SRB_GET_DATA_INTERSECTION.
#include "stream/stream_description.h"

#include <cstdlib>
#include <cstring>

#include "driver/request_handlers.h"
#include "settings/device_property_sets.h"

// One RGB24 range of a fixed size; every other field is the same in all five.
static constexpr KS_DATARANGE_VIDEO MakeVideoRange(PictureSize size)
{
    // Each range describes RGB24 at 3 bytes per pixel. For example, 320 by 240 gives a SampleSize
    // and biSizeImage of 320 × 240 × 3 = 230400.
    const LONG w = size.width;
    const LONG h = size.height;
    KS_DATARANGE_VIDEO range = {};
    range.DataRange.FormatSize = sizeof(KS_DATARANGE_VIDEO);
    range.DataRange.Flags = 0;
    range.DataRange.SampleSize = static_cast<ULONG>(w * h * 3);
    range.DataRange.Reserved = 0;
    range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_VIDEO;
    range.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_RGB24;
    range.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_VIDEOINFO;
    range.bFixedSizeSamples = TRUE;
    range.bTemporalCompression = TRUE;
    range.StreamDescriptionFlags = 0;
    range.MemoryAllocationFlags = 0;

    KS_VIDEO_STREAM_CONFIG_CAPS& caps = range.ConfigCaps;
    caps.guid = KSDATAFORMAT_SPECIFIER_VIDEOINFO;
    caps.VideoStandard = 0;
    // Input, cropping and output sizes are all the one published size, so a range offers no
    // cropping or scaling, only that exact picture.
    caps.InputSize = caps.MinCroppingSize = caps.MaxCroppingSize = {w, h};
    caps.MinOutputSize = caps.MaxOutputSize = {w, h};
    caps.CropGranularityX = caps.CropGranularityY = 1;
    caps.CropAlignX = caps.CropAlignY = 1;
    caps.OutputGranularityX = caps.OutputGranularityY = 1;
    caps.StretchTapsX = caps.StretchTapsY = 0;
    caps.ShrinkTapsX = caps.ShrinkTapsY = 0;
    // The intervals are in 100 ns units: 10,000,000 / 666667 gives 15 frames per second, and
    // 10,000,000 / 1666667 gives 6.
    caps.MinFrameInterval = VIDEO_FRAME_INTERVAL_MIN;
    caps.MaxFrameInterval = VIDEO_FRAME_INTERVAL_MAX;
    // The minimum is one 24-bit picture's bits (320 × 240 × 24 = 1,843,200 for 320 by 240), and
    // the maximum is ten times that.
    caps.MinBitsPerSecond = w * h * 3 * 8;
    caps.MaxBitsPerSecond = w * h * 3 * 8 * 10;

    KS_VIDEOINFOHEADER& info = range.VideoInfoHeader;
    info.rcSource = {0, 0, 0, 0};
    info.rcTarget = {0, 0, 0, 0};
    info.dwBitRate = static_cast<DWORD>(w * h * 15);
    info.dwBitErrorRate = 0;
    // The default frame time is the shortest interval, so a format copied from an unchanged range
    // asks for the fastest rate.
    info.AvgTimePerFrame = VIDEO_FRAME_INTERVAL_MIN;
    info.bmiHeader.biSize = sizeof(KS_BITMAPINFOHEADER);
    info.bmiHeader.biWidth = w;
    // A positive height is the usual bottom-up bitmap layout.
    info.bmiHeader.biHeight = h;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    info.bmiHeader.biCompression = KS_BI_RGB;
    info.bmiHeader.biSizeImage = static_cast<DWORD>(w * h * 3);
    return range;
}

// Index i here is the range for PublishedSizes[i], so the order of the published sizes is the
// order clients see.
const KS_DATARANGE_VIDEO VideoDataRanges[VIDEO_RANGE_COUNT] = {
    MakeVideoRange(PublishedSizes[0]), MakeVideoRange(PublishedSizes[1]), MakeVideoRange(PublishedSizes[2]),
    MakeVideoRange(PublishedSizes[3]), MakeVideoRange(PublishedSizes[4]),
};

// Each entry points at the DataRange that opens its KS_DATARANGE_VIDEO, so a caller reading
// FormatSize bytes from it sees the whole video range.
static const KSDATARANGE* const StreamFormats[VIDEO_RANGE_COUNT] = {
    &VideoDataRanges[0].DataRange, &VideoDataRanges[1].DataRange, &VideoDataRanges[2].DataRange,
    &VideoDataRanges[3].DataRange, &VideoDataRanges[4].DataRange,
};

// The two categories are the only topology content: no nodes and no connections.
static const GUID TopologyCategories[] = {KSCATEGORY_VIDEO, KSCATEGORY_CAPTURE};

static const KSTOPOLOGY StreamTopology = {
    2, TopologyCategories,  // categories
    0, nullptr,             // nodes
    0, nullptr,             // connections
    nullptr,                // node names
    0,
};

// The platform's records point to tables they do not change without saying const: the tables
// stay const and the pointers are cast.
const HW_STREAM_HEADER StreamHeader = {
    1,                                   // NumberOfStreams
    sizeof(HW_STREAM_INFORMATION),       // SizeOfHwStreamInformation
    DEVICE_PROPERTY_SET_COUNT,           // NumDevPropArrayEntries
    const_cast<PKSPROPERTY_SET>(DevicePropertySets),  // VideoProcAmp, then Custom
    0, nullptr,                          // no device events
    const_cast<PKSTOPOLOGY>(&StreamTopology),
    nullptr,                             // DeviceEventRoutine
    0, nullptr,                          // no device methods
};

// Stream properties, answered by the read path.
static const KSPROPERTY_ITEM ConnectionProperties[] = {{
    KSPROPERTY_CONNECTION_ALLOCATORFRAMING,
    {.GetSupported = TRUE},
    sizeof(KSPROPERTY),             // MinProperty
    sizeof(KSALLOCATOR_FRAMING),    // MinData
    {.SetSupported = FALSE},
    nullptr, 0, nullptr, nullptr,
    sizeof(ULONG),                  // SerializedSize
}};

// A get-only property whose request and data are both the full KSPROPERTY_DROPPEDFRAMES_CURRENT_S
// record; the read path fills it.
static const KSPROPERTY_ITEM DroppedFramesProperties[] = {{
    KSPROPERTY_DROPPEDFRAMES_CURRENT,
    {.GetSupported = TRUE},
    sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S),
    sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S),
    {.SetSupported = FALSE},
    nullptr, 0, nullptr, nullptr,
    0,
}};

// Two sets, matching the count of 2 given in StreamInformation.
static const KSPROPERTY_SET StreamPropertySets[] = {
    {&KSPROPSETID_Connection, 1, ConnectionProperties, 0, nullptr},
    {&PROPSETID_VIDCAP_DROPPEDFRAMES, 1, DroppedFramesProperties, 0, nullptr},
};

static const KSPIN_MEDIUM StreamMediums[] = {{{{KSMEDIUMSETID_Standard, 0, 0}}}};

// One possible instance; OpenStream refuses an open while instanceCount[0] has already reached
// this number.
const HW_STREAM_INFORMATION StreamInformation = {
    1,                      // NumberOfPossibleInstances
    KSPIN_DATAFLOW_OUT,
    TRUE,                   // DataAccessible
    VIDEO_RANGE_COUNT,
    const_cast<PKSDATAFORMAT*>(StreamFormats),
    {nullptr, nullptr, nullptr, nullptr},  // ClassReserved
    2, const_cast<PKSPROPERTY_SET>(StreamPropertySets),
    0, nullptr,             // no stream events
    const_cast<GUID*>(&PIN_CATEGORY_CAPTURE),
    const_cast<GUID*>(&PINNAME_VIDEO_CAPTURE),
    1, StreamMediums,
    FALSE,                  // BridgeStream
    {0, 0},
};

const KS_VIDEOINFOHEADER* ValidatedVideoInfo(const KSDATAFORMAT* format)
{
    // This first check means FormatSize is at least 64 + 48 + 40 = 152, so the subtraction in the
    // next test cannot wrap.
    if (format->FormatSize < sizeof(KS_DATAFORMAT_VIDEOINFOHEADER)) {
        return nullptr;
    }
    auto* video = reinterpret_cast<const KS_DATAFORMAT_VIDEOINFOHEADER*>(format);
    const DWORD biSize = video->VideoInfoHeader.bmiHeader.biSize;
    // biSize must fit between its own minimum and the bytes left after the KSDATAFORMAT and the 48
    // bytes before bmiHeader. For example, a FormatSize of 152 leaves room for exactly 40.
    if (biSize < sizeof(KS_BITMAPINFOHEADER) ||
        biSize > format->FormatSize - sizeof(KSDATAFORMAT) - offsetof(KS_VIDEOINFOHEADER, bmiHeader)) {
        return nullptr;
    }
    return &video->VideoInfoHeader;
}

_Use_decl_annotations_
VOID HandleGetStreamInfo(PHW_STREAM_REQUEST_BLOCK Srb)
{
    // The buffer must hold the header and the information back to back (208 bytes). A smaller one
    // gets an error and nothing is written.
    if (Srb->NumberOfBytesToTransfer >= STREAM_DESCRIPTOR_BYTES) {
        PHW_STREAM_DESCRIPTOR descriptor = Srb->CommandData.StreamBuffer;
        // Only the records are copied. Their pointers still lead to the const tables in this file.
        std::memcpy(&descriptor->StreamHeader, &StreamHeader, sizeof(HW_STREAM_HEADER));
        std::memcpy(&descriptor->StreamInfo, &StreamInformation, sizeof(HW_STREAM_INFORMATION));
        Srb->Status = STATUS_SUCCESS;
    } else {
        Srb->Status = STATUS_INSUFFICIENT_RESOURCES;
    }
    CompleteAdapterRequest(Srb);
}

// The caller's range matches a published one: format, size, the four flags and ConfigCaps.
static bool RangeMatches(const KS_DATARANGE_VIDEO& caller, const KS_DATARANGE_VIDEO& published)
{
    // SampleSize, Flags and the video info header are not compared. The byte compare of ConfigCaps
    // carries the size, so a caller's range matches only the published range of its own picture
    // size.
    return IsEqualGUID(caller.DataRange.MajorFormat, published.DataRange.MajorFormat) &&
           IsEqualGUID(caller.DataRange.SubFormat, published.DataRange.SubFormat) &&
           IsEqualGUID(caller.DataRange.Specifier, published.DataRange.Specifier) &&
           caller.DataRange.FormatSize == published.DataRange.FormatSize &&
           caller.bFixedSizeSamples == published.bFixedSizeSamples &&
           caller.bTemporalCompression == published.bTemporalCompression &&
           caller.StreamDescriptionFlags == published.StreamDescriptionFlags &&
           caller.MemoryAllocationFlags == published.MemoryAllocationFlags &&
           std::memcmp(&caller.ConfigCaps, &published.ConfigCaps, sizeof(KS_VIDEO_STREAM_CONFIG_CAPS)) == 0;
}

// Builds the format for a matching range into the caller's buffer; the status of the request.
static NTSTATUS BuildIntersectionFormat(PHW_STREAM_REQUEST_BLOCK Srb, const KS_DATARANGE_VIDEO& caller)
{
    PSTREAM_DATA_INTERSECT_INFO intersect = Srb->CommandData.IntersectInfo;
    const DWORD biSize = caller.VideoInfoHeader.bmiHeader.biSize;
    // The copy of 48 + biSize bytes must stay inside the caller's range (its FormatSize).
    const ULONG rangeRoom = caller.DataRange.FormatSize - offsetof(KS_DATARANGE_VIDEO, VideoInfoHeader) -
                            offsetof(KS_VIDEOINFOHEADER, bmiHeader);
    // HandleGetDataIntersection passes only ranges whose FormatSize is sizeof(KS_DATARANGE_VIDEO).
    // So rangeRoom reaches only over the bitmap header stored inside the range, and a larger
    // biSize is refused before any copy.
    if (biSize < sizeof(KS_BITMAPINFOHEADER) || biSize > rangeRoom) {
        return STATUS_INVALID_PARAMETER;
    }
    // With a 40-byte bitmap header this is 64 + 48 + 40 = 152.
    const ULONG formatSize = sizeof(KSDATAFORMAT) + offsetof(KS_VIDEOINFOHEADER, bmiHeader) + biSize;  // 152

    // A buffer of exactly one ULONG is a size query: it receives the needed size, and 4 bytes are
    // reported.
    if (intersect->SizeOfDataFormatBuffer == sizeof(ULONG)) {
        *static_cast<ULONG*>(intersect->DataFormatBuffer) = formatSize;
        Srb->ActualBytesTransferred = sizeof(ULONG);
        return STATUS_SUCCESS;
    }
    // Any other buffer shorter than the format fails without a partial write.
    if (intersect->SizeOfDataFormatBuffer < formatSize) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    auto* format = static_cast<KS_DATAFORMAT_VIDEOINFOHEADER*>(intersect->DataFormatBuffer);
    std::memcpy(&format->DataFormat, &caller.DataRange, sizeof(KSDATAFORMAT));
    // The copied FormatSize was the range's size; the format's own smaller size replaces it.
    format->DataFormat.FormatSize = formatSize;
    std::memcpy(&format->VideoInfoHeader, &caller.VideoInfoHeader, offsetof(KS_VIDEOINFOHEADER, bmiHeader) + biSize);
    const KS_BITMAPINFOHEADER& bitmap = caller.VideoInfoHeader.bmiHeader;
    // Rows are padded to a multiple of 4 bytes. For example, 24 × 322 = 7728 bits, (7728 + 31) /
    // 32 = 242, and 242 × 4 = 968 bytes instead of 966.
    const ULONG rowBytes = ((static_cast<ULONG>(bitmap.biBitCount) * static_cast<ULONG>(bitmap.biWidth) + 31) / 32) * 4;
    // labs lets a negative, top-down height give the same size. For example, 960-byte rows × 240
    // rows = 230400.
    const ULONG imageSize = rowBytes * static_cast<ULONG>(std::labs(bitmap.biHeight));
    format->DataFormat.SampleSize = imageSize;
    format->VideoInfoHeader.bmiHeader.biSizeImage = imageSize;
    Srb->ActualBytesTransferred = formatSize;
    return STATUS_SUCCESS;
}

_Use_decl_annotations_
VOID HandleGetDataIntersection(PHW_STREAM_REQUEST_BLOCK Srb)
{
    PSTREAM_DATA_INTERSECT_INFO intersect = Srb->CommandData.IntersectInfo;
    NTSTATUS status = STATUS_NO_MATCH;
    // Only stream 0 is described. Any higher number is reported as not implemented rather than as
    // no match.
    if (intersect->StreamNumber >= 1) {
        status = STATUS_NOT_IMPLEMENTED;
    } else if (intersect->DataRange->FormatSize == sizeof(KS_DATARANGE_VIDEO)) {
        // Only a range of the published size can match; nothing is read before that is known.
        auto* caller = reinterpret_cast<const KS_DATARANGE_VIDEO*>(intersect->DataRange);
        // The first matching range decides the outcome, even when building the format then fails.
        for (const KS_DATARANGE_VIDEO& published : VideoDataRanges) {
            if (RangeMatches(*caller, published)) {
                status = BuildIntersectionFormat(Srb, *caller);
                break;
            }
        }
    }
    // STATUS_NO_MATCH remains when the caller's FormatSize differs from the published one or no
    // range matched.
    Srb->Status = status;
    // The request is completed on every path, with whatever status was reached.
    CompleteAdapterRequest(Srb);
}
