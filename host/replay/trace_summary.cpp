/*
 * Summarizes one camera's recording for a report. SummarizeTrace surveys the trace, then reads
 * each transfer of the camera in order and counts transfers, time gaps, failures, interface
 * selections and video units. Video bytes, one bulk transfer or one isochronous packet at a time,
 * go to FrameTally, which splits them into frames at frame markers and reads each frame's header.
 * Every other completed transfer goes to StillTally, which rebuilds still-image commands from
 * their two-byte writes and pairs each with its reply. Both write into the same TraceSummary; Keep
 * caps each list at kMaxListed while the counters go on counting.
 */
#include "host/replay/trace_summary.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "host/camsim/frame_format.h"
#include "host/camsim/still_camera.h"
#include "host/replay/recorded_transfer.h"
#include "platform/usb_bus.h"

namespace nimbra::replay {

namespace {

constexpr uint8_t kRegisterCommand = 0x19;  // one command byte per message; its reply when read
// The eighth byte written completes a command.
constexpr size_t kCommandLength = 8;

template <typename T>
void Keep(std::vector<T>& list, T item)
{
    // Items past the cap are dropped, so totals such as framesSeen are kept apart from the lists.
    if (list.size() < TraceSummary::kMaxListed) list.push_back(std::move(item));
}

// Frames across the video units: a marker starts one, the next marker ends it.
class FrameTally {
public:
    FrameTally(TraceSummary* summary, bool bulk) : summary_(summary), bulk_(bulk) {}

    // Only the first marker of a unit is handled: the bytes before it close the open frame, and
    // the rest of the unit after the marker goes to the new one.
    void Unit(std::span<const uint8_t> bytes, bool damaged, uint64_t record)
    {
        const size_t marker = camsim::FindFrameMarker(bytes, 0, bulk_);
        if (marker >= bytes.size()) {
            Append(bytes);
            // Before the first marker inFrame_ is false, so damage there counts against no frame.
            if (inFrame_ && damaged) ++current_.damagedUnits;
            return;
        }
        Append(bytes.first(marker));
        // The damaged unit counts against the frame it closes, before End records that frame.
        if (inFrame_ && damaged) ++current_.damagedUnits;
        End();
        inFrame_ = true;
        current_ = FrameSeen{};
        current_.record = record;
        header_.clear();
        // The new frame counts it too, so one damaged unit holding a marker marks two frames
        // damaged.
        if (damaged) ++current_.damagedUnits;
        // The marker's own bytes belong to neither frame.
        Append(bytes.subspan(marker + camsim::kMarkerSize));
    }

    // The frame still open when the video ends never saw its end marker: it is not counted.
    void Finish() { inFrame_ = false; }

private:
    void Append(std::span<const uint8_t> bytes)
    {
        if (!inFrame_) return;
        // Counts everything after the marker, header included, so it compares directly with
        // declaredBytes (header size plus the header's data length).
        current_.bytes += static_cast<uint32_t>(bytes.size());
        // The header is gathered from the first bytes of the frame, across as many units as it
        // takes.
        for (size_t i = 0; i < bytes.size() && header_.size() < camsim::kFrameHeaderSize; ++i) header_.push_back(bytes[i]);
    }

    void End()
    {
        if (!inFrame_) return;
        // An unparsable or short header leaves cameraNumber and declaredBytes at their defaults.
        if (auto header = camsim::ParseFrameHeader(header_)) {
            current_.cameraNumber = header->frameNumber;
            current_.declaredBytes = static_cast<uint32_t>(camsim::kFrameHeaderSize + header->dataLength);
        }
        TraceSummary& s = *summary_;
        // The first frame sets the minimum, since the initial 0 would otherwise always be
        // smallest.
        s.smallestFrame = s.framesSeen == 0 ? current_.bytes : std::min(s.smallestFrame, current_.bytes);
        s.largestFrame = std::max(s.largestFrame, current_.bytes);
        ++s.framesSeen;
        if (current_.damagedUnits != 0) ++s.framesDamaged;
        Keep(s.frames, current_);
    }

    TraceSummary* summary_;
    bool bulk_;
    bool inFrame_ = false;
    FrameSeen current_;
    std::vector<uint8_t> header_;
};

// The still-image protocol over the bridge messages: command bytes written one per message to
// register 0x19, the reply read back from it after selecting it.
class StillTally {
public:
    explicit StillTally(TraceSummary* summary) : summary_(summary) {}

    void Transfer(const RecordedTransfer& t, uint8_t videoEndpoint)
    {
        // Only successful bulk transfers without a setup packet take part in the still protocol.
        if (t.hasSetup || t.transferType != kTransferBulk || !t.Completed() || t.status != 0) return;
        if (!t.In()) {
            Out(t);
            return;
        }
        if (t.endpoint == videoEndpoint) return;
        // A short read while 0x19 is selected and a command awaits its reply is that reply; its
        // first byte is kept. Larger reads count as data of the last command.
        if (t.inData.size() >= 1 && t.inData.size() <= 16 && selected_ == kRegisterCommand && awaitingReply_) {
            if (!summary_->stillCommands.empty()) summary_->stillCommands.back().reply = t.inData[0];
            awaitingReply_ = false;
        } else if (t.inData.size() > 16 && !summary_->stillCommands.empty()) {
            summary_->stillCommands.back().dataBytesRead += t.inData.size();
        }
    }

private:
    void Out(const RecordedTransfer& t)
    {
        const std::vector<uint8_t>& d = t.outData;
        // A one-byte write selects the register that later reads come from.
        if (d.size() == 1) {
            selected_ = d[0];
            return;
        }
        if (d.size() == 2 && d[0] == kRegisterCommand) {
            // An abort byte where a command would start is skipped, not taken as its first byte.
            if (count_ == 0 && d[1] == camsim::kCmdAbort) return;  // between commands: an abort
            command_[count_++] = d[1];
            if (count_ < kCommandLength) return;
            count_ = 0;
            StillCommandSeen seen;
            // The record is the submission of the eighth write, the one that completes the
            // command.
            seen.record = t.submitIndex;
            seen.bytes = command_;
            // Memory written since the previous command is credited to this one.
            seen.memoryBytesWritten = memoryBytes_;
            memoryBytes_ = 0;
            ++summary_->stillCommandCount;
            Keep(summary_->stillCommands, seen);
            awaitingReply_ = true;
            return;
        }
        // Large OUT transfers carry camera memory.
        if (d.size() > 16) memoryBytes_ += d.size();
    }

    TraceSummary* summary_;
    uint8_t selected_ = 0;
    std::array<uint8_t, kCommandLength> command_{};
    size_t count_ = 0;
    bool awaitingReply_ = false;
    uint64_t memoryBytes_ = 0;
};

}  // namespace

std::string StillCommandName(const std::array<uint8_t, 8>& b)
{
    // Bytes 5 to 7 form a little-endian 24-bit length: 00 10 00 gives 4096.
    const unsigned length = b[5] | b[6] << 8 | b[7] << 16;
    char text[96];
    switch (b[1]) {
    case camsim::kCmdPictureCount: return "count of stored pictures";
    case camsim::kCmdPictureInfo: std::snprintf(text, sizeof text, "size of picture %u", b[2]); return text;
    case camsim::kCmdReadPicture: std::snprintf(text, sizeof text, "read picture %u, %u bytes", b[2], length); return text;
    case camsim::kCmdDeleteAll: return "delete all pictures";
    case camsim::kCmdStoreMemory: std::snprintf(text, sizeof text, "store %u bytes of memory as a picture", length); return text;
    case camsim::kCmdTakePicture: return "take a picture";
    case camsim::kCmdStillMode: return "still mode";
    case camsim::kCmdVideoMode: return "video mode";
    default: std::snprintf(text, sizeof text, "command 0x%02X", b[1]); return text;
    }
}

bool SummarizeTrace(const TraceSource& source, std::optional<DeviceAddress> device, TraceSummary* summary,
                    std::string* error)
{
    *summary = TraceSummary{};
    if (!SurveyTrace(source, device, &summary->survey, error)) return false;
    const SurveyedDevice* camera = summary->survey.Camera();
    if (camera == nullptr) return true;

    // Takes every transfer type and endpoint of the camera, not only video.
    TransferReader reader(camera->address.bus, camera->address.device, [](uint8_t, uint8_t) { return true; });
    if (!reader.Open(source, error)) return false;
    const bool bulkVideo = camera->videoTransferType == kTransferBulk;
    FrameTally frames(summary, bulkVideo);
    StillTally still(summary);
    std::vector<PacketView> packets;
    // Stays 0 until an accepted SET_INTERFACE on interface 0; PacketsOf uses it where packet
    // lengths must be guessed.
    uint32_t slotSize = 0;
    int64_t lastTime = -1;
    int64_t nextBusFrame = -1;
    RecordedTransfer t;
    while (reader.Next(&t)) {
        ++summary->transfers;
        const int64_t time = t.Completed() ? t.completeTime : t.submitTime;
        if (lastTime < 0) summary->firstTime = time;
        // Gaps are measured from the latest time so far, so a transfer stamped earlier never
        // yields a negative gap.
        if (lastTime >= 0 && time - lastTime > TraceSummary::kGapMicroseconds) {
            ++summary->gapCount;
            Keep(summary->gaps, GapSeen{t.Completed() ? t.completeIndex : t.submitIndex, time - lastTime, 0});
        }
        lastTime = std::max(lastTime, time);
        summary->lastTime = lastTime;
        // Incomplete or refused transfers count only for time and gaps.
        if (!t.Completed() || t.refused) continue;
        // Isochronous failures are counted per packet below; -EREMOTEIO is not taken as a failure.
        if (t.status != 0 && t.status != -EREMOTEIO && t.transferType != kTransferIsochronous) ++summary->failedTransfers;

        if (t.hasSetup && t.setup[0] == 0x01 && t.setup[1] == USB_REQUEST_SET_INTERFACE) {
            // Interface from setup byte 4 (low byte of wIndex), alternate from byte 2 (low byte of
            // wValue).
            SelectionSeen selection{t.submitIndex, t.setup[4], t.setup[2], t.status == 0, 0};
            selection.packetSize = EndpointPacketSize(camera->configDescriptor, selection.interface,
                                                      selection.alternate, camera->videoEndpoint);
            if (selection.accepted && selection.interface == 0) slotSize = selection.packetSize;
            Keep(summary->selections, selection);
            continue;
        }
        // Video-endpoint transfers completed before videoStart fall to StillTally instead.
        const bool video = camera->videoEndpoint != 0 && t.endpoint == camera->videoEndpoint && !t.hasSetup &&
                           t.completeIndex >= camera->videoStart;
        if (!video) {
            still.Transfer(t, camera->videoEndpoint);
            continue;
        }
        if (bulkVideo) {
            ++summary->videoUnits;
            summary->videoBytes += t.inData.size();
            if (t.status != 0 && t.status != -EREMOTEIO) ++summary->packetErrors;
            frames.Unit(t.inData, t.status != 0 && t.status != -EREMOTEIO, t.completeIndex);
            continue;
        }
        // Previous transfer started at bus frame 100 with 8 packets, so 108 is expected; a start
        // at 110 records a gap of 2 frames.
        if (nextBusFrame >= 0 && t.hasIsoDescriptors && t.startFrame > nextBusFrame) {
            ++summary->gapCount;
            Keep(summary->gaps, GapSeen{t.completeIndex, 0, t.startFrame - nextBusFrame});
        }
        nextBusFrame = static_cast<int64_t>(t.startFrame) + t.packetCount;
        bool guessed = false;
        PacketsOf(t, slotSize, &packets, &guessed);
        for (size_t i = 0; i < packets.size(); ++i) {
            const PacketView& p = packets[i];
            ++summary->videoUnits;
            summary->videoBytes += p.bytes.size();
            if (guessed) ++summary->guessedPackets;
            // Lost packets count apart from packetErrors but still enter the error list.
            const bool lost = p.status == -EXDEV && p.bytes.empty();
            if (lost) ++summary->packetsLost;
            if (p.status != 0 && !lost) ++summary->packetErrors;
            if (p.status != 0) {
                Keep(summary->errors, PacketErrorSeen{t.completeIndex, static_cast<uint32_t>(i), p.status,
                                                      static_cast<uint32_t>(p.bytes.size())});
            }
            // Any nonzero status, lost included, marks the unit damaged for its frame.
            frames.Unit(p.bytes, p.status != 0, t.completeIndex);
        }
    }
    frames.Finish();
    // The survey's own cut reason, when present, takes precedence over the reader's.
    if (!reader.CutReason().empty() && summary->survey.cutReason.empty()) summary->survey.cutReason = reader.CutReason();
    return true;
}

}  // namespace nimbra::replay
