#include "host/replay/replay_video.h"

#include <cerrno>

#include "host/camsim/frame_format.h"

namespace nimbra::replay {

bool VideoStream::Open(const TraceSource& source, const SurveyedDevice& camera, std::string* error)
{
    endpoint_ = camera.videoEndpoint;
    bulk_ = camera.videoTransferType == kTransferBulk;
    videoStart_ = camera.videoStart;
    if (endpoint_ == 0) {
        ended_ = true;  // a trace without video (a still-image session)
        return true;
    }
    const uint8_t endpoint = endpoint_;
    const uint8_t type = camera.videoTransferType;
    reader_.emplace(camera.address.bus, camera.address.device,
                    [endpoint, type](uint8_t t, uint8_t e) { return t == type && e == endpoint; });
    return reader_->Open(source, error);
}

// Loads the next transfer that carries video. Caller has served every packet of the last one.
bool VideoStream::Load(uint32_t slotSize)
{
    for (;;) {
        if (!reader_->Next(&transfer_)) return false;
        if (transfer_.refused || !transfer_.Completed() || transfer_.completeIndex < videoStart_) continue;
        // A bulk transfer the driver withdrew carried nothing.
        if (bulk_ && (transfer_.status == -ENOENT || transfer_.status == -ECONNRESET)) continue;
        next_ = 0;
        taken_ = 0;
        if (bulk_) {
            packets_.clear();
            packets_.push_back({transfer_.status, transfer_.inData, transfer_.dataCut});
            guessed_ = false;
        } else {
            PacketsOf(transfer_, slotSize, &packets_, &guessed_);
        }
        if (!packets_.empty()) return true;
    }
}

bool VideoStream::Peek(uint32_t slotSize, Unit* unit)
{
    while (!ended_) {
        if (next_ >= packets_.size() && !Load(slotSize)) {
            ended_ = true;
            break;
        }
        const PacketView& packet = packets_[next_];
        if (!started_) {
            // Video is served from the first frame marker on: what came before it is no frame.
            if (camsim::FindFrameMarker(packet.bytes, 0, bulk_) >= packet.bytes.size()) {
                ++next_;
                continue;
            }
            started_ = true;
        }
        unit->status = packet.status;
        unit->bytes = packet.bytes.subspan(taken_);
        unit->submission = transfer_.submitIndex;
        unit->guessed = guessed_;
        unit->cut = packet.cut;
        return true;
    }
    return false;
}

void VideoStream::Take(size_t bytes)
{
    if (next_ >= packets_.size()) return;
    taken_ += bytes;
    if (bulk_ && taken_ < packets_[next_].bytes.size()) return;
    ++next_;
    taken_ = 0;
}

}  // namespace nimbra::replay
