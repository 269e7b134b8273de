// A capture recorded with the bus's trace and replayed through the same driver delivers the same
// pictures, byte for byte, paced and unpaced, at every size and over the bulk pipe.
#include "tests/replay/replay_fixture.h"

namespace nimbra::test {
namespace {

struct RoundTripCase {
    const char* name;
    LONG width;
    LONG height;
    bool bulk;
};

class RoundTripTest : public ReplayTest, public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(RoundTripTest, TheReplayDeliversTheRecordedPicturesPacedAndUnpaced)
{
    const RoundTripCase c = GetParam();
    const std::string trace = TracePath(std::string("round-trip-") + c.name);
    camsim::CameraConfig camera;
    if (c.bulk) camera.refusedAlternates = {1, 2, 3, 4, 5, 6, 7, 8};
    const VideoRun recorded = RunVideo(Recording(trace, camera), c.width, c.height, 12);
    ASSERT_EQ(recorded.start, STATUS_SUCCESS);
    for (const Picture& p : recorded.pictures) ASSERT_EQ(p.status, STATUS_SUCCESS);

    for (const bool paced : {true, false}) {
        SCOPED_TRACE(paced ? "paced" : "unpaced");
        ExpectSamePictures(recorded, RunVideo(Replaying(trace, paced), c.width, c.height, paced ? 8 : kUnpacedReads));
    }
}

INSTANTIATE_TEST_SUITE_P(SizesAndBulk, RoundTripTest,
                         ::testing::Values(RoundTripCase{"640x480", 640, 480, false},
                                           RoundTripCase{"352x288", 352, 288, false},
                                           RoundTripCase{"320x240", 320, 240, false},
                                           RoundTripCase{"176x144", 176, 144, false},
                                           RoundTripCase{"160x120", 160, 120, false},
                                           RoundTripCase{"bulk_320x240", 320, 240, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nimbra::test
