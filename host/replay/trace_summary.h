// What a maintainer wants to know first about a recorded trace of the camera: its identifiers,
// the alternate settings selected, the frames seen (sizes and the camera's frame numbers), the
// isochronous packet errors, the still-image commands with their replies, and the gaps in the
// timeline. One streamed pass after the survey; lists are capped (kMaxListed), totals are not.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/replay/trace_survey.h"

namespace nimbra::replay {

struct SelectionSeen {
    uint64_t record = 0;
    uint8_t interface = 0;
    uint8_t alternate = 0;
    bool accepted = false;    // answered with success
    uint32_t packetSize = 0;  // of the video endpoint in that setting, from the descriptor
};

struct FrameSeen {
    uint64_t record = 0;  // completion record of the transfer holding its marker
    uint32_t bytes = 0;   // between the marker and the next one (header, data, end)
    std::optional<uint32_t> cameraNumber;  // from the camera's frame header, when it is sound
    std::optional<uint32_t> declaredBytes; // header and data length the header announces
    uint32_t damagedUnits = 0;             // packets in error or lost while it was sent
};

struct PacketErrorSeen {
    uint64_t record = 0;
    uint32_t packet = 0;
    int32_t status = 0;
    uint32_t length = 0;
};

struct StillCommandSeen {
    uint64_t record = 0;  // the message carrying its last byte
    std::array<uint8_t, 8> bytes{};
    std::optional<uint8_t> reply;
    uint64_t dataBytesRead = 0;     // read back on the data pipe after it
    uint64_t memoryBytesWritten = 0;  // written to camera memory before it
};

struct GapSeen {
    uint64_t record = 0;     // the record after the gap
    int64_t microseconds = 0;
    int64_t busFrames = 0;   // isochronous schedule gap, 0 when the gap is only in time
};

struct TraceSummary {
    TraceSurvey survey;
    int64_t firstTime = 0;  // microseconds
    int64_t lastTime = 0;
    std::vector<SelectionSeen> selections;
    uint64_t framesSeen = 0;
    uint64_t framesDamaged = 0;
    uint32_t smallestFrame = 0;
    uint32_t largestFrame = 0;
    std::vector<FrameSeen> frames;
    uint64_t videoUnits = 0;   // isochronous packets or bulk video transfers
    uint64_t videoBytes = 0;
    uint64_t packetErrors = 0;
    uint64_t packetsLost = 0;
    uint64_t guessedPackets = 0;
    std::vector<PacketErrorSeen> errors;
    std::vector<StillCommandSeen> stillCommands;
    uint64_t stillCommandCount = 0;
    std::vector<GapSeen> gaps;
    uint64_t gapCount = 0;
    uint64_t transfers = 0;
    uint64_t failedTransfers = 0;  // completed with an error other than an isochronous packet's

    static constexpr size_t kMaxListed = 100000;
    static constexpr int64_t kGapMicroseconds = 500000;  // silence longer than this is a gap
};

// Surveys and summarises the trace. False with *error when it cannot be read at all.
bool SummarizeTrace(const TraceSource& source, std::optional<DeviceAddress> device, TraceSummary* summary,
                    std::string* error);

// A still-image command's meaning: "count of stored pictures", "read picture 2", ...
std::string StillCommandName(const std::array<uint8_t, 8>& bytes);

}  // namespace nimbra::replay
