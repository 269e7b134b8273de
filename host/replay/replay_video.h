// The camera's recorded video, in the order it was sent, from the first frame marker on: the
// isochronous IN packets (data, length, per-packet status) or the bulk IN transfers of the
// video endpoint. Read one transfer at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/replay/recorded_transfer.h"
#include "host/replay/trace_survey.h"

namespace nimbra::replay {

class VideoStream {
public:
    bool Open(const TraceSource& source, const SurveyedDevice& camera, std::string* error);

    // One packet (isochronous) or one transfer's data (bulk), as the camera sent it.
    struct Unit {
        int32_t status = 0;  // negative errno, 0 for success
        std::span<const uint8_t> bytes;
        uint64_t submission = 0;  // submission record of the transfer it came in
        bool guessed = false;     // its length is a guess (no packet descriptors recorded)
        bool cut = false;         // the trace holds fewer of its bytes than it carried
    };
    // The next unit, loaded if needed; false when the video has ended. `slotSize` is the
    // packet size used where the trace has no packet descriptors.
    bool Peek(uint32_t slotSize, Unit* unit);
    // Takes `bytes` of the unit Peek gave (all of it: the next Peek gives the next unit).
    void Take(size_t bytes);

    bool Ended() const { return ended_; }
    uint8_t Endpoint() const { return endpoint_; }
    bool Bulk() const { return bulk_; }

private:
    bool Load(uint32_t slotSize);

    std::optional<TransferReader> reader_;
    uint8_t endpoint_ = 0;
    bool bulk_ = false;
    uint64_t videoStart_ = 0;
    RecordedTransfer transfer_;
    std::vector<PacketView> packets_;
    size_t next_ = 0;     // packet of transfer_ to serve next
    size_t taken_ = 0;    // bytes of it already served (bulk: a transfer larger than the request)
    bool guessed_ = false;
    bool started_ = false;  // the first frame marker has been found
    bool ended_ = false;
};

}  // namespace nimbra::replay
