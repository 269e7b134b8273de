// The stream description and format negotiation: stream information, data intersection, the
// format requests on the open stream and the picture geometry they set.
#include <gtest/gtest.h>

#include <cstring>

#include "camera/bridge_state.h"
#include "stream/stream_description.h"
#include "tests/support/stack_fixture.h"
#include "tests/support/stream_helpers.h"

namespace nimbra::test {
namespace {

using FormatTest = StackTest;

// A raw SRB_GET_DATA_INTERSECTION with the caller's copy of a range.
NTSTATUS RawIntersect(host::StreamClassHost& host, ULONG stream, KS_DATARANGE_VIDEO& range, void* out, ULONG size,
                      ULONG* actual)
{
    // The request carries a pointer to the KSDATARANGE at the start of the caller's own
    // KS_DATARANGE_VIDEO. Tests edit their copy, such as its frame interval or biSize, and the
    // driver sees exactly those bytes, not the published table.
    STREAM_DATA_INTERSECT_INFO info{stream, &range.DataRange, out, size};
    return host.SendAdapterSrb(SRB_GET_DATA_INTERSECTION, &info, 0, actual);
}

TEST_F(FormatTest, StreamInformationNeedsRoomForHeaderAndInformation)
{
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    std::vector<uint8_t> buffer(208);
    // The descriptor needs 208 bytes: a 72-byte header plus one 136-byte stream information. 207
    // is one byte short and is refused before anything is written.
    EXPECT_EQ(Host().SendAdapterSrb(SRB_GET_STREAM_INFO, buffer.data(), 207), STATUS_INSUFFICIENT_RESOURCES);
    ASSERT_EQ(Host().SendAdapterSrb(SRB_GET_STREAM_INFO, buffer.data(), 208), STATUS_SUCCESS);
    auto* descriptor = reinterpret_cast<HW_STREAM_DESCRIPTOR*>(buffer.data());
    EXPECT_EQ(descriptor->StreamHeader.NumberOfStreams, 1u);
    EXPECT_EQ(descriptor->StreamHeader.SizeOfHwStreamInformation, 136u);
    EXPECT_EQ(descriptor->StreamHeader.NumDevPropArrayEntries, 2u);
    EXPECT_EQ(descriptor->StreamHeader.Topology->CategoriesCount, 2u);
    const HW_STREAM_INFORMATION& info = descriptor->StreamInfo;
    EXPECT_EQ(info.NumberOfPossibleInstances, 1u);
    EXPECT_EQ(info.DataFlow, KSPIN_DATAFLOW_OUT);
    EXPECT_EQ(info.NumberOfFormatArrayEntries, 5u);
    EXPECT_EQ(info.NumStreamPropArrayEntries, 2u);
    EXPECT_TRUE(IsEqualGUID(*info.Category, PIN_CATEGORY_CAPTURE));
}

TEST(VideoDataRanges, CarryTheDerivedValuesOfEachSize)
{
    // Each sample size is width × height × 3: 640×480 gives 921600, 352×288 gives 304128, 320×240
    // gives 230400, 176×144 gives 76032 and 160×120 gives 57600.
    const ULONG sample[] = {921600, 304128, 230400, 76032, 57600};
    // MaxBitsPerSecond is ten times MinBitsPerSecond (sample × 8); for example 921600 × 80 =
    // 73728000. dwBitRate below is sample × 5, so 921600 × 5 = 4608000.
    const LONG maxBits[] = {73728000, 24330240, 18432000, 6082560, 4608000};
    const DWORD bitRate[] = {4608000, 1520640, 1152000, 380160, 288000};
    for (int i = 0; i < VIDEO_RANGE_COUNT; ++i) {
        const KS_DATARANGE_VIDEO& r = VideoDataRanges[i];
        EXPECT_EQ(r.DataRange.FormatSize, 296u);
        EXPECT_EQ(r.DataRange.SampleSize, sample[i]);
        EXPECT_EQ(r.VideoInfoHeader.bmiHeader.biSizeImage, sample[i]);
        EXPECT_EQ(r.ConfigCaps.MinBitsPerSecond, static_cast<LONG>(sample[i] * 8));
        EXPECT_EQ(r.ConfigCaps.MaxBitsPerSecond, maxBits[i]);
        EXPECT_EQ(r.VideoInfoHeader.dwBitRate, bitRate[i]);
        // Intervals are in 100 ns units: 666667 is about 1/15 s and 1666667 about 1/6 s, the same
        // for every size.
        EXPECT_EQ(r.ConfigCaps.MinFrameInterval, 666667);
        EXPECT_EQ(r.ConfigCaps.MaxFrameInterval, 1666667);
        EXPECT_TRUE(r.bFixedSizeSamples && r.bTemporalCompression);
    }
}

TEST_F(FormatTest, IntersectionBuildsTheFormatOrSaysWhyNot)
{
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    // The range is copied so that the edits below never touch the published VideoDataRanges table.
    KS_DATARANGE_VIDEO range = VideoDataRanges[1];  // the caller's copy of 352 × 288
    std::vector<uint8_t> out(1024);
    ULONG actual = 0;
    ASSERT_EQ(RawIntersect(Host(), 0, range, out.data(), 1024, &actual), STATUS_SUCCESS);
    // The built format is 152 bytes, against 296 for the range. Both the reported byte count and
    // the format's own FormatSize say so.
    EXPECT_EQ(actual, 152u);
    auto* format = reinterpret_cast<KS_DATAFORMAT_VIDEOINFOHEADER*>(out.data());
    EXPECT_EQ(format->DataFormat.FormatSize, 152u);
    EXPECT_EQ(format->DataFormat.SampleSize, 304128u);
    EXPECT_EQ(format->VideoInfoHeader.bmiHeader.biSizeImage, 304128u);

    ULONG size = 0;
    // A 4-byte buffer is a size query: the needed 152 is written into it and only 4 bytes are
    // reported.
    ASSERT_EQ(RawIntersect(Host(), 0, range, &size, 4, &actual), STATUS_SUCCESS);
    EXPECT_EQ(size, 152u);
    EXPECT_EQ(actual, 4u);
    // 151 is one byte under the 152 the format needs.
    EXPECT_EQ(RawIntersect(Host(), 0, range, out.data(), 151, &actual), STATUS_BUFFER_TOO_SMALL);
    // Stream 1 does not exist, since the descriptor above reports a single stream.
    EXPECT_EQ(RawIntersect(Host(), 1, range, out.data(), 1024, &actual), STATUS_NOT_IMPLEMENTED);

    KS_DATARANGE_VIDEO changed = range;
    // One 100 ns unit of difference in any range field is enough to get STATUS_NO_MATCH.
    changed.ConfigCaps.MaxFrameInterval += 1;
    EXPECT_EQ(RawIntersect(Host(), 0, changed, out.data(), 1024, &actual), STATUS_NO_MATCH);
    // A biSize that would copy past the caller's range is refused, never read beyond.
    for (DWORD biSize : {41u, 1000u, 0xFFFFFFF0u, 39u}) {
        // 40 is the size of a BITMAPINFOHEADER. Both larger values, up to one that would wrap an
        // offset, and the smaller 39 are refused.
        KS_DATARANGE_VIDEO bad = range;
        bad.VideoInfoHeader.bmiHeader.biSize = biSize;
        EXPECT_EQ(RawIntersect(Host(), 0, bad, out.data(), 1024, &actual), STATUS_INVALID_PARAMETER) << biSize;
    }
}

TEST_F(FormatTest, OpenAndSetFormatSetTheGeometryAndRefuseUnpublishedSizes)
{
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    OpenVideo video;
    ASSERT_EQ(video.Open(Host(), 640, 480), STATUS_SUCCESS);
    BridgeState* bridge = Session()->bridgeState;
    // 640 × 480 × 3 = 921600 bytes for 307200 pixels. The compressed-frame limits are the pixel
    // count and three times it.
    EXPECT_EQ(bridge->imageSize.load(), 921600);
    EXPECT_EQ(bridge->pixelCount, 307200);
    EXPECT_EQ(bridge->maxCompressedFrame, 307200);
    EXPECT_EQ(bridge->maxCompressedFrameTriple, 921600);

    std::vector<uint8_t> qvga = FormatFor(Host(), video.filter, 320, 240);
    EXPECT_EQ(host::ProposeDataFormat(video.pin, AsFormat(qvga)), STATUS_SUCCESS);
    ASSERT_EQ(host::SetDataFormat(video.pin, AsFormat(qvga)), STATUS_SUCCESS);
    // 320 × 240 × 3 = 230400. maxCompressedFrame keeps the 307200 set at the open, so a format
    // change does not recompute it.
    EXPECT_EQ(bridge->imageSize.load(), 230400);
    EXPECT_EQ(bridge->outputWidth, 320);
    EXPECT_EQ(bridge->maxCompressedFrame, 307200);

    std::vector<uint8_t> odd = qvga;
    auto* oddFormat = reinterpret_cast<KS_DATAFORMAT_VIDEOINFOHEADER*>(odd.data());
    oddFormat->VideoInfoHeader.bmiHeader.biWidth = 300;
    // Width 300 is not a published size. A proposal and a set refuse it with different statuses.
    EXPECT_EQ(host::ProposeDataFormat(video.pin, AsFormat(odd)), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(host::SetDataFormat(video.pin, AsFormat(odd)), STATUS_NO_MATCH);
    // The pin is closed so that the opens below go through the create path with the same formats.
    host::Close(video.pin);

    host::KsHandle pin;
    EXPECT_EQ(host::OpenPin(video.filter, 0, AsFormat(odd), &pin), STATUS_INVALID_PARAMETER);
    oddFormat->VideoInfoHeader.bmiHeader.biWidth = 320;
    oddFormat->VideoInfoHeader.bmiHeader.biSize = 200;  // past the end of the format
    EXPECT_EQ(host::OpenPin(video.filter, 0, AsFormat(odd), &pin), STATUS_INVALID_PARAMETER);
    // A refused open leaves nothing behind: the next good open succeeds.
    EXPECT_EQ(host::OpenPin(video.filter, 0, AsFormat(qvga), &pin), STATUS_SUCCESS);
    host::Close(pin);
}

}  // namespace
}  // namespace nimbra::test
