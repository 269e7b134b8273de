// ProcessFrame and its kernels against the step-by-step reference, on both kernel sets.
#include <cstring>

#include "frame/header_template.h"
#include "host/camsim/frame_source.h"
#include "host/camsim/header_template.h"
#include "tests/frame/frame_test_support.h"

namespace frametest {
namespace {

// The camera simulator's template built with 240 and 320 must equal the driver's template byte for
// byte, so both sides use the same header.
TEST(HeaderTemplate, IsTheStandardHeaderWithItsSegmentsInPlace)
{
    const auto camsim = nimbra::camsim::CameraHeaderTemplate(240, 320);
    ASSERT_EQ(sizeof(JpegHeaderTemplate), camsim.size());
    EXPECT_EQ(std::memcmp(JpegHeaderTemplate, camsim.data(), camsim.size()), 0);
    // Each entry holds a marker's offset, its code and the big-endian length after it. The offsets
    // chain as offset + 2 + length, for example 21 + 2 + 67 = 90 and 610 + 2 + 12 = 624, the
    // template's full size.
    const struct {
        int offset;
        uint8_t marker;
        int length;
    } segments[] = {{0, 0xD8, 0},    {2, 0xE0, 16},   {21, 0xDB, 67},  {90, 0xDB, 67},  {159, 0xC0, 17},
                    {178, 0xC4, 31}, {211, 0xC4, 181}, {394, 0xC4, 31}, {427, 0xC4, 181}, {610, 0xDA, 12}};
    for (const auto& s : segments) {
        EXPECT_EQ(JpegHeaderTemplate[s.offset], 0xFF) << s.offset;
        EXPECT_EQ(JpegHeaderTemplate[s.offset + 1], s.marker) << s.offset;
        // The first entry has no length field, so a length of 0 skips this check.
        if (s.length) {
            EXPECT_EQ(JpegHeaderTemplate[s.offset + 2] * 256 + JpegHeaderTemplate[s.offset + 3], s.length);
        }
    }
    // The first segment ends at 2 + 2 + 16 = 20, which leaves one byte before the next marker at
    // 21.
    EXPECT_EQ(JpegHeaderTemplate[20], 0x00);  // the fill byte
    // Bytes 164–167 are the frame segment's height and width, big-endian: 0x00F0 = 240 and 0x0140
    // = 320.
    EXPECT_EQ(JpegHeaderTemplate[164], 0x00);
    EXPECT_EQ(JpegHeaderTemplate[165], 0xF0);
    EXPECT_EQ(JpegHeaderTemplate[166], 0x01);
    EXPECT_EQ(JpegHeaderTemplate[167], 0x40);
    // Byte 623 is the last byte of the scan header and of the 624-byte template.
    EXPECT_EQ(JpegHeaderTemplate[623], 0x00);
}

TEST(ToneCurveTable, MatchesItsExamples)
{
    // The sum over all 256 entries pins the whole table with one number. The checks after it pin
    // its ends, its midpoint and its flat top.
    unsigned sum = 0;
    for (int i = 0; i < 256; i++) sum += ToneCurve[i];
    EXPECT_EQ(sum, 44759u);
    EXPECT_EQ(ToneCurve[0], 0);
    EXPECT_EQ(ToneCurve[1], 2);
    EXPECT_EQ(ToneCurve[128], 204);
    EXPECT_EQ(ToneCurve[214], 252);
    // From 215 up the curve is flat at 253, which is why an all-white picture comes out as 253.
    for (int i = 215; i < 256; i++) EXPECT_EQ(ToneCurve[i], 253) << i;
    // The curve never falls, so a brighter input never gives a darker output.
    for (int i = 1; i < 256; i++) EXPECT_GE(ToneCurve[i], ToneCurve[i - 1]) << i;
}

TEST_F(FrameTest, SetUpPatchesTheDecoderHeaderAndGeometry)
{
    ASSERT_EQ(SetUpFrameProcessor(processor, Packed(176, 144)), STATUS_SUCCESS);
    const JpegDecoder* d = processor->decoder;
    // Even at 176 × 144 the decoder is set to the full 640 × 480 picture, at stride 3 × 640 =
    // 1920.
    EXPECT_EQ(d->headerLength, 624u);
    EXPECT_EQ(d->outputWidth, 640);
    EXPECT_EQ(d->outputHeight, 480);
    EXPECT_EQ(d->outputStride, 1920);
    // The frame segment's height and width at 164 are patched to 0x01E0 = 480 and 0x0280 = 640.
    // The 164 bytes before them stay as in the template.
    const uint8_t sof[4] = {0x01, 0xE0, 0x02, 0x80};
    EXPECT_EQ(std::memcmp(d->headerTemplate + 164, sof, 4), 0);
    EXPECT_EQ(std::memcmp(d->headerTemplate, JpegHeaderTemplate, 164), 0);
    // 176 × 3 = 528 bytes a row, and 528 × 144 = 76032 bytes a picture.
    EXPECT_EQ(processor->rowBytes, 528);
    EXPECT_EQ(processor->frameBytes, 76032);
    EXPECT_EQ(FrameProcessorPictureBytes(processor), 76032u);
    // A size outside the published list is refused and leaves the earlier geometry in place.
    EXPECT_EQ(SetUpFrameProcessor(processor, Packed(300, 200)), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(processor->pictureWidth, 176);
}

TEST_F(FrameTest, FirstSetUpOnlyStartsTheVideoMode)
{
    // Exposure starts unset, and the first SetUp moves it to video mode at index 13 and value 327.
    ASSERT_EQ(model.mode, EXPOSURE_MODE_UNSET);
    SetUpFrameProcessor(processor, Packed(640, 480));
    EXPECT_EQ(model.mode, EXPOSURE_MODE_VIDEO);
    EXPECT_EQ(model.exposureIndex, 13);
    EXPECT_EQ(model.exposureValue, 327);
    // A later SetUp at another size must not reset an index the loop has already moved.
    model.exposureIndex = 15;
    SetUpFrameProcessor(processor, Packed(160, 120));
    EXPECT_EQ(model.exposureIndex, 15);
}

TEST_F(FrameTest, EveryFittingMatchesTheReferenceOnBothKernelSets)
{
    // One noisy decode of 921600 = 640 × 480 × 3 bytes serves every size, so only the fitting and
    // the kernels differ between runs.
    const Bytes decoded = Noise(921600, 7);
    for (const PictureSize& s : PublishedSizes) {
        SetUpFrameProcessor(processor, Packed(s.width, s.height));
        const Bytes want = Deliver(decoded.data(), s.width, s.height, nullptr);
        // Both kernel sets must give the reference's bytes. TearDown selects the vector set again
        // afterwards.
        for (BOOLEAN avx2 : {FALSE, TRUE}) {
            FrameKernelsSelect(avx2);
            EXPECT_EQ(ProcessUndecoded(decoded), want) << s.width << " avx2=" << int(avx2);
        }
    }
}

TEST_F(FrameTest, KernelsAgreeOnBothSetsAtOddPlaces)
{
    // Strided and packed sources, buffers that end where the picture ends.
    const Bytes src = Noise(921600, 3);
    // Width 1 and widths around 16, 32 and 64 reach the ends of a row at odd counts. Stride 1065
    // is odd and exceeds 3 × 320 = 960, so each row fits but most rows start at odd offsets.
    for (int w : {1, 2, 5, 15, 16, 17, 33, 64, 160, 176, 320}) {
        const int h = 3;
        Bytes a(static_cast<size_t>(w) * h * 3), b(a.size());
        // The plain kernel is the reference here. The selected set is compared against it for both
        // the strided form and the in-place form.
        TurnAndTonePlain(src.data(), 1065, w, h, a.data());
        FrameKernelsSelect(TRUE);
        // KernelsInUse is built after FrameKernelsSelect and ends its kernel scope at the end of
        // each loop turn.
        KernelsInUse kernels;
        kernels->turnAndTone(src.data(), 1065, w, h, b.data());
        EXPECT_EQ(a, b) << w;
        // c and d hold the same packed w × h picture, so the in-place kernels have no stride to
        // differ on.
        Bytes c(src.begin(), src.begin() + a.size()), d = c;
        TurnAndTonePlainInPlace(c.data(), w, h);
        kernels->turnAndToneInPlace(d.data(), w, h);
        EXPECT_EQ(c, d) << w;
        // The in-place result also equals the step-by-step Turn then Tone reference.
        EXPECT_EQ(c, Tone(Turn(Bytes(src.begin(), src.begin() + a.size()), w, h))) << w;
    }
}

TEST_F(FrameTest, FirstPixelAt352ComesFromColumn40Row10)
{
    Bytes decoded(921600, 0);
    // Offset 10 × 1920 + 40 × 3 = 19320 marks the one lit pixel, at column 40 of row 10 of the 640
    // × 480 decode.
    const int at = 10 * 1920 + 40 * 3;
    decoded[at] = 100;
    decoded[at + 1] = 101;
    decoded[at + 2] = 102;
    SetUpFrameProcessor(processor, Packed(352, 288));
    const Bytes out = ProcessUndecoded(decoded);
    // The turn puts that first kept pixel in the last three bytes of the output, each byte taken
    // through the tone curve.
    const size_t last = out.size() - 3;
    EXPECT_EQ(out[last], ToneCurve[100]);
    EXPECT_EQ(out[last + 1], ToneCurve[101]);
    EXPECT_EQ(out[last + 2], ToneCurve[102]);
    // Its neighbour comes from a zero pixel, and ToneCurve[0] is 0.
    EXPECT_EQ(out[last - 3], 0);
}

TEST_F(FrameTest, AllWhiteIsDeliveredAs253)
{
    // Every byte of 255 maps through the curve's flat top to 253 at every size, whichever pixels
    // the fitting keeps.
    const Bytes white(921600, 255);
    for (const PictureSize& s : PublishedSizes) {
        SetUpFrameProcessor(processor, Packed(s.width, s.height));
        const Bytes out = ProcessUndecoded(white);
        EXPECT_EQ(out, Bytes(out.size(), 253)) << s.width;
    }
}

TEST_F(FrameTest, ZoomWindowsAndTheZoomedPicture)
{
    // At 320 × 240, level 8 trims 40 columns and 30 rows from each side: 320 − 2 × 40 = 240 and
    // 240 − 2 × 30 = 180.
    SetUpFrameProcessor(processor, Packed(320, 240));
    SetZoomLevel(processor, 8);
    EXPECT_EQ(processor->zoomWindow.left, 40);
    EXPECT_EQ(processor->zoomWindow.top, 30);
    EXPECT_EQ(processor->zoomWindow.width, 240);
    EXPECT_EQ(processor->zoomWindow.height, 180);
    // Level 16 doubles the trim to 80 and 60, which leaves a 160 × 120 window.
    SetZoomLevel(processor, 16);
    EXPECT_EQ(processor->zoomWindow.left, 80);
    EXPECT_EQ(processor->zoomWindow.top, 60);
    EXPECT_EQ(processor->zoomWindow.width, 160);
    EXPECT_EQ(processor->zoomWindow.height, 120);

    const Bytes decoded = Noise(921600, 11);
    // Zoom applies only while zoomEnabled is set. The window is copied so that the reference gets
    // the same one.
    processor->zoomEnabled = 1;
    const ZoomWindow window = processor->zoomWindow;
    EXPECT_EQ(ProcessUndecoded(decoded), Deliver(decoded.data(), 320, 240, &window));

    SetZoomLevel(processor, 17);  // stored, window kept and still applied
    EXPECT_EQ(processor->zoomLevel, 17);
    EXPECT_EQ(processor->zoomWindow.width, 160);
    EXPECT_EQ(ProcessUndecoded(decoded), Deliver(decoded.data(), 320, 240, &window));

    // A window kept from a larger size does not fit 160 × 120: the picture stays in bounds.
    SetUpFrameProcessor(processor, Packed(160, 120));
    // 57600 = 160 × 120 × 3: the output keeps the new size even though the kept window was sized
    // for 320 × 240.
    EXPECT_EQ(ProcessUndecoded(decoded).size(), 57600u);

    // At 160 × 120, level 1 trims 2 columns and 1 row from each side: 160 − 4 = 156 and 120 − 2 =
    // 118.
    SetZoomLevel(processor, 1);
    EXPECT_EQ(processor->zoomWindow.left, 2);
    EXPECT_EQ(processor->zoomWindow.top, 1);
    EXPECT_EQ(processor->zoomWindow.width, 156);
    EXPECT_EQ(processor->zoomWindow.height, 118);
    const ZoomWindow small = processor->zoomWindow;
    EXPECT_EQ(ProcessUndecoded(decoded), Deliver(decoded.data(), 160, 120, &small));

    // ResetZoom clears the flag and the level but leaves the window's numbers. With the flag
    // clear, the picture is the unzoomed reference.
    ResetZoom(processor);
    EXPECT_EQ(processor->zoomEnabled, 0);
    EXPECT_EQ(processor->zoomLevel, 0);
    EXPECT_EQ(processor->zoomWindow.width, 156);
    EXPECT_EQ(ProcessUndecoded(decoded), Deliver(decoded.data(), 160, 120, nullptr));

    // Never at 640 × 480.
    SetUpFrameProcessor(processor, Packed(640, 480));
    // Even with zoom enabled and a window set, a 640 × 480 picture comes out unzoomed.
    processor->zoomEnabled = 1;
    SetZoomLevel(processor, 8);
    EXPECT_EQ(ProcessUndecoded(decoded), Deliver(decoded.data(), 640, 480, nullptr));
}

// A camera frame of the simulated camera, and what our decoder makes of it.
struct CameraFrame {
    // The compressed frame as the simulated camera sends it.
    Bytes frame;
    // The direct 640 × 480 decode of that frame, three bytes a pixel, which is the input Deliver
    // uses for the expected picture.
    Bytes decoded;
};

CameraFrame MakeCameraFrame(const char* scene)
{
    std::string error;
    nimbra::camsim::FrameSource source(nimbra::camsim::Scene::Create(scene, error));
    CameraFrame f;
    f.frame = source.MakeFrame(1, nimbra::camsim::PictureSettings{});
    // The decoder is set up by hand the way SetUpFrameProcessor sets it: the camera template, 624
    // header bytes and a 640 × 480 output at stride 1920.
    auto* d = static_cast<JpegDecoder*>(ExAllocatePool(NonPagedPool, sizeof(JpegDecoder)));
    const auto t = nimbra::camsim::CameraHeaderTemplate();
    std::memcpy(d->headerTemplate, t.data(), t.size());
    d->headerLength = 624;
    d->outputWidth = 640;
    d->outputHeight = 480;
    d->outputStride = 1920;
    f.decoded.assign(921600, 0);
    const CompressedFrame frame{f.frame.data(), static_cast<ULONG>(f.frame.size())};
    DecodeFrame(d, &frame, f.decoded.data());
    // A status of 0 means the frame decoded, and the tests that compare against f.decoded rely on
    // that.
    EXPECT_EQ(d->status, 0);
    ExFreePool(d);
    return f;
}

TEST_F(FrameTest, CameraFramesAreDecodedFittedAndTurned)
{
    const CameraFrame f = MakeCameraFrame("orientation");
    for (const PictureSize& s : PublishedSizes) {
        SetUpFrameProcessor(processor, Packed(s.width, s.height));
        Bytes output(921600, 0);
        const CompressedFrame frame{f.frame.data(), static_cast<ULONG>(f.frame.size())};
        // ProcessFrame decodes into its own target, and its output must equal Deliver applied to
        // the direct decode.
        ProcessFrame(processor, &frame, output.data());
        output.resize(static_cast<size_t>(processor->frameBytes));
        EXPECT_EQ(output, Deliver(f.decoded.data(), s.width, s.height, nullptr)) << s.width;
    }
}

TEST_F(FrameTest, TheFrameMayLieInTheOutputBuffer)
{
    const CameraFrame f = MakeCameraFrame("bars");
    // At 640 × 480 the output is itself the decode target, so the decode writes into the buffer
    // that holds the compressed bytes. The result must still match.
    SetUpFrameProcessor(processor, Packed(640, 480));
    Bytes output(921600, 0);
    std::copy(f.frame.begin(), f.frame.end(), output.begin());
    const CompressedFrame frame{output.data(), static_cast<ULONG>(f.frame.size())};
    ProcessFrame(processor, &frame, output.data());
    EXPECT_EQ(output, Deliver(f.decoded.data(), 640, 480, nullptr));
}

TEST_F(FrameTest, DamagedFramesYieldPicturesFromThePreviousContents)
{
    const CameraFrame f = MakeCameraFrame("orientation");
    std::vector<Bytes> damaged;
    // Five kinds of damage are built: too short, truncated at half, every 97th byte flipped from
    // offset 40, one byte over the accepted size, and far over it.
    damaged.emplace_back(f.frame.begin(), f.frame.begin() + 5);                       // too short
    damaged.emplace_back(f.frame.begin(), f.frame.begin() + f.frame.size() / 2);      // cut short
    Bytes corrupt = f.frame;
    for (size_t i = 40; i < corrupt.size(); i += 97) corrupt[i] ^= 0x5A;
    damaged.push_back(corrupt);
    Bytes oversize = f.frame;
    oversize.resize(408987, 0);                                                        // one byte too many
    damaged.push_back(oversize);
    Bytes huge = f.frame;
    huge.resize(600000, 0x11);
    damaged.push_back(huge);
    for (const PictureSize& s : PublishedSizes) {
        SetUpFrameProcessor(processor, Packed(s.width, s.height));
        for (const Bytes& bad : damaged) {
            Bytes output(921600, 0x33);
            const CompressedFrame frame{bad.data(), static_cast<ULONG>(bad.size())};
            // Each damaged frame still reports success.
            EXPECT_EQ(ProcessFrame(processor, &frame, output.data()), STATUS_SUCCESS);
        }
        // The last frame decoded nothing: the output comes from the target's previous contents.
        Bytes previous(921600);
        // At 640 × 480 the target is the output, which the call below fills with 0x33. At other
        // sizes it is workBuffer, copied here as the damaged frames left it.
        if (s.width == 640) {
            previous.assign(921600, 0x33);
        } else {
            std::copy(processor->workBuffer, processor->workBuffer + 921600, previous.begin());
        }
        Bytes output(921600, 0x33);
        const CompressedFrame frame{huge.data(), static_cast<ULONG>(huge.size())};
        // The oversized frame decodes nothing, so the picture is Deliver applied to whatever the
        // target already held.
        ProcessFrame(processor, &frame, output.data());
        output.resize(static_cast<size_t>(processor->frameBytes));
        EXPECT_EQ(output, Deliver(previous.data(), s.width, s.height, nullptr)) << s.width;
    }
}

TEST_F(FrameTest, NothingIsAllocatedPerFrame)
{
    const CameraFrame f = MakeCameraFrame("orientation");
    SetUpFrameProcessor(processor, Packed(176, 144));
    Bytes output(921600);
    const CompressedFrame frame{f.frame.data(), static_cast<ULONG>(f.frame.size())};
    // The first call is left out of the measurement, so only a repeat frame is compared.
    ProcessFrame(processor, &frame, output.data());
    const auto before = nimbra::host::GetPoolStats();
    ProcessFrame(processor, &frame, output.data());
    const auto after = nimbra::host::GetPoolStats();
    // Equal live blocks and live bytes across one ProcessFrame show that it leaves the pool as it
    // found it.
    EXPECT_EQ(after.liveBlocks, before.liveBlocks);
    EXPECT_EQ(after.liveBytes, before.liveBytes);
}

// The exposure loop against the simulated camera: frames rendered at the exposure the driver
// applied, measured by ProcessFrame, applied as the frame worker applies them.
int RunLoop(uint16_t unityExposure, int frames, ExposureModel& model, FrameProcessor* processor)
{
    std::string error;
    nimbra::camsim::FrameSource source(nimbra::camsim::Scene::Create("gray", error));
    Bytes output(921600);
    // inBandSince holds the first frame of the current in-band run, or −1 while out of band.
    int inBandSince = -1;
    for (int n = 0; n < frames; ++n) {
        nimbra::camsim::PictureSettings settings;
        // Each frame is rendered at the exposure last applied, not at the model's newest value.
        settings.exposure = model.appliedExposure;
        settings.unityExposure = unityExposure;
        const Bytes& wire = source.MakeFrame(static_cast<uint32_t>(n), settings);
        const CompressedFrame frame{wire.data(), static_cast<ULONG>(wire.size())};
        ProcessFrame(processor, &frame, output.data());
        // A new value is applied only after the frame that produced it, and the flag is cleared so
        // the value is taken once.
        if (model.exposureChanged) {
            model.appliedExposure = model.exposureValue.load();
            model.exposureChanged = 0;
        }
        // Expected brightness scales from 128 at unity exposure: an applied exposure of 300 with
        // unity 600 gives 128 × 300 / 600 = 64.
        const unsigned expected = 128u * model.appliedExposure / unityExposure;
        const bool inBand = expected >= model.bandLow && expected <= model.bandHigh;
        if (inBand && inBandSince < 0) inBandSince = n;
        // Leaving the band restarts the count, so the result is the frame where the final run
        // began, or −1 if the loop ends out of band.
        if (!inBand) inBandSince = -1;
    }
    return inBandSince;
}

TEST_F(FrameTest, ExposureLoopConvergesFromTooDarkAndTooBright)
{
    // At an exposure of 327, unity 600 gives 128 × 327 / 600 = 69 and unity 150 gives 279, so the
    // loop has to move in both directions.
    for (uint16_t unity : {600, 150}) {
        // The model is reset for each run, and the SetUp after it starts video mode again.
        InitializeExposureModel(&model, nullptr);
        SetUpFrameProcessor(processor, Packed(320, 240));
        const int since = RunLoop(unity, 60, model, processor);
        EXPECT_GE(since, 0) << "unity " << unity << " index " << model.exposureIndex;
        // The final in-band run must start before frame 40 of the 60 and hold to the end.
        EXPECT_LT(since, 40) << unity;
        // The loop settles at index 15 for unity 600 and at 11 for unity 150.
        EXPECT_EQ(model.exposureIndex, unity == 600 ? 15 : 11) << unity;
    }
}

}  // namespace
}  // namespace frametest

namespace frametest {
namespace {

// Each vector kernel set against the reference, at every size and at odd widths around its
// block sizes (32 and 64 pixels). A set the processor lacks is skipped, and says so.
class KernelSetTest : public FrameTest, public ::testing::WithParamInterface<ULONG> {};

TEST_P(KernelSetTest, GivesTheReferenceBytes)
{
    // FrameKernelsSelectSet returns false when the processor lacks the set, and the test then
    // skips rather than fails.
    if (!FrameKernelsSelectSet(GetParam())) {
        GTEST_SKIP() << "this processor lacks kernel set " << GetParam()
                     << (GetParam() == FRAME_KERNELS_AVX512_VBMI ? " (AVX-512 VBMI)" : " (AVX2)");
    }
    const Bytes src = Noise(921600, 5);
    {
        // The scope keeps extended state saved while the kernels are called directly. It closes
        // before ProcessFrame, which makes its own save.
        KernelsInUse kernels;
        // Widths 31–33, 63–65 and 127–129 straddle the 32- and 64-pixel blocks, and 1 to 3 rows
        // cover the row ends.
        for (int w : {1, 31, 32, 33, 63, 64, 65, 127, 128, 129, 176, 191, 352}) {
            for (int h : {1, 2, 3}) {
                const size_t bytes = static_cast<size_t>(w) * h * 3;
                const Bytes packed(src.begin(), src.begin() + static_cast<std::ptrdiff_t>(bytes));
                const Bytes want = Tone(Turn(packed, w, h));
                Bytes out(bytes);
                // A stride of 3 × w makes the source packed, so the strided and in-place kernels
                // see the same picture.
                kernels->turnAndTone(src.data(), 3 * w, w, h, out.data());
                EXPECT_EQ(out, want) << w << "x" << h;
                Bytes inPlace = packed;
                kernels->turnAndToneInPlace(inPlace.data(), w, h);
                EXPECT_EQ(inPlace, want) << w << "x" << h << " in place";
            }
        }
        // Every byte value through the curve, from a strided source.
        Bytes all(3 * 256 * 2);
        // Since 7 is odd, i × 7 for i below 256 visits every byte value once, and i / 256 shifts
        // each later run by one. All 256 values therefore pass through the curve.
        for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i * 7 + i / 256);
        Bytes toned(3 * 256);
        // Stride 3 × 512 is twice the row's 768 bytes, and with one row only those first 768 bytes
        // are read.
        kernels->turnAndTone(all.data(), 3 * 512, 256, 1, toned.data());
        EXPECT_EQ(toned, Tone(Turn(Bytes(all.begin(), all.begin() + 768), 256, 1)));
    }
    const Bytes decoded = Noise(921600, 9);
    for (const PictureSize& s : PublishedSizes) {
        SetUpFrameProcessor(processor, Packed(s.width, s.height));
        // ProcessFrame must match the reference at every published size with the selected set in
        // place.
        EXPECT_EQ(ProcessUndecoded(decoded), Deliver(decoded.data(), s.width, s.height, nullptr)) << s.width;
    }
    // The set reported in use after processing must be the one requested.
    EXPECT_EQ(FrameKernelsInUse(), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Sets, KernelSetTest,
                         ::testing::Values(ULONG{FRAME_KERNELS_PLAIN}, ULONG{FRAME_KERNELS_AVX2},
                                           ULONG{FRAME_KERNELS_AVX512_VBMI}),
                         [](const ::testing::TestParamInfo<ULONG>& info) {
                             // The instances are named by set, so skips and failures are reported
                             // per set.
                             return info.param == FRAME_KERNELS_PLAIN  ? std::string("Plain")
                                    : info.param == FRAME_KERNELS_AVX2 ? std::string("Avx2")
                                                                        : std::string("Avx512Vbmi");
                         });

}  // namespace
}  // namespace frametest
