// nimbra capture --fault, run as a user runs it: every fault at two sizes and on both transports
// ends with every read submitted completed exactly once and no pool block left once the device
// is uninitialised (exit status 0), and each fault shows in the summary as what it is.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/tools/tool_runner.h"

namespace {

namespace fs = std::filesystem;

using nimbra::test::RunTool;
using nimbra::test::ToolResult;

// Pictures asked for, and the faults applied after the first: with 4 reads pending, a fault that
// stops the device leaves the run short of them, whatever the reads held already.
constexpr int kPictures = 10;

enum class Delivery { All, Short, Either };

struct FaultCase {
    const char* spec;
    Delivery delivery;         // Short: the run ends early, and says why
    const char* packetFigure;  // "errors" or "lost" among the isochronous packets (iso only), or null
};

const FaultCase kFaults[] = {
    {"unplug@1", Delivery::Short, nullptr},
    {"remove@1", Delivery::Short, nullptr},
    {"power@1", Delivery::All, nullptr},
    {"stall@1", Delivery::Short, nullptr},
    {"hang@1", Delivery::Short, nullptr},
    {"iso-errors=5", Delivery::All, "errors"},
    {"lose-packets=5", Delivery::All, "lost"},
    {"low-memory=10", Delivery::Either, nullptr},  // which allocation is tenth depends on the transport
    {"cancel@1", Delivery::All, nullptr},
};

struct Param {
    FaultCase fault;
    const char* size;
    const char* transport;
};

std::vector<Param> AllCases()
{
    std::vector<Param> cases;
    for (const FaultCase& fault : kFaults) {
        for (const char* size : {"640x480", "160x120"}) {
            for (const char* transport : {"iso", "bulk"}) cases.push_back({fault, size, transport});
        }
    }
    return cases;
}

class CaptureFaultTest : public ::testing::TestWithParam<Param> {
protected:
    void SetUp() override
    {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char& c : name) {
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
        }
        dir_ = fs::temp_directory_path() / ("nimbra-faults-" + std::to_string(getpid()) + "-" + name);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_;
};

TEST_P(CaptureFaultTest, EveryReadCompletesOnceAndNothingIsLeft)
{
    const Param& p = GetParam();
    const std::string summaryPath = (dir_ / "summary.json").string();
    const ToolResult result = RunTool({"capture", "--fast", "--frames", std::to_string(kPictures), "--size", p.size,
                                       "--transport", p.transport, "--fault", p.fault.spec, "--json", summaryPath, "-q"},
                                      dir_);
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_TRUE(result.err.empty()) << result.err;
    std::ifstream file(summaryPath);
    const nlohmann::json summary = nlohmann::json::parse(file);

    EXPECT_EQ(summary["reads"]["submitted"], summary["reads"]["completed"]) << summary["reads"].dump();
    EXPECT_EQ(summary["poolBlocksAfterUninitialize"], 0);
    EXPECT_TRUE(summary["verifier"].empty()) << summary["verifier"].dump();
    EXPECT_TRUE(summary["error"].is_null()) << summary["error"];
    ASSERT_EQ(summary["faults"].size(), 1u);
    EXPECT_EQ(summary["faults"][0]["fault"], p.fault.spec);
    EXPECT_EQ(summary["faults"][0]["applied"], true);

    if (p.fault.delivery == Delivery::All) {
        EXPECT_EQ(summary["framesDelivered"], kPictures);
    } else if (p.fault.delivery == Delivery::Short) {
        EXPECT_LT(summary["framesDelivered"].get<int>(), kPictures);
        EXPECT_FALSE(summary["ended"].is_null());
    }
    if (p.fault.packetFigure != nullptr && std::string(p.transport) == "iso") {
        EXPECT_GT(summary["isochronousPackets"][p.fault.packetFigure].get<long>(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(NineFaults, CaptureFaultTest, ::testing::ValuesIn(AllCases()), [](const auto& info) {
    std::string name = std::string(info.param.fault.spec) + "_" + info.param.size + "_" + info.param.transport;
    for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    return name;
});

}  // namespace
