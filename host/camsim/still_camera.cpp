// Still pictures, commands, memory and data port.
#include "host/camsim/still_camera.h"

#include <algorithm>
#include <cstring>

#include "host/camsim/jpeg_codec.h"

namespace nimbra::camsim {
namespace {

uint32_t Length24(const std::vector<uint8_t>& command)
{
    return command[5] | (command[6] << 8) | (static_cast<uint32_t>(command[7]) << 16);
}

size_t RoundUpToBlock(size_t n) { return (n + kStillBlockSize - 1) / kStillBlockSize * kStillBlockSize; }

}  // namespace

StillCamera::StillCamera(size_t memorySize, uint32_t busyQueries, uint32_t replyDelayQueries, TakePicture take)
    : take_(std::move(take)), busyQueries_(busyQueries), replyDelayQueries_(replyDelayQueries),
      memory_(memorySize, 0), port_(kPortSize, 0)
{
}

bool StillCamera::AddPicture(std::vector<uint8_t> jpeg)
{
    if (pictures_.size() >= kMaxStoredPictures) return false;
    RgbImage image;
    if (!DecodeJpeg(jpeg, image)) return false;
    StoredPicture picture;
    picture.jpeg = std::move(jpeg);
    picture.width = static_cast<uint16_t>(image.width);
    picture.height = static_cast<uint16_t>(image.height);
    pictures_.push_back(std::move(picture));
    return true;
}

// Commands are 8 bytes long and run when the eighth byte arrives. The abort value counts as an
// abort only in first position, where it drops any pending reply and queued data without starting
// a command; the same value later in a command is an ordinary byte.
void StillCamera::TakeCommandByte(uint8_t byte)
{
    if (command_.empty() && byte == kCmdAbort) {
        replyPending_ = false;
        data_.clear();
        dataPos_ = 0;
        return;
    }
    if (command_.empty()) replyPending_ = false;  // a new command drops an unread reply
    command_.push_back(byte);
    // Every accepted byte restarts the busy count, so status reads busy for busyQueries queries
    // after the last byte.
    busyLeft_ = busyQueries_;
    if (command_.size() == 8) {
        // A copy is kept because command_ is cleared as soon as Execute returns.
        lastCommand_ = command_;
        Execute();
        command_.clear();
    }
}

// Has no side effects, unlike QueryStatus. Busy holds while busyLeft_ counts down; no-reply holds
// while no reply is pending or its delay has not run out.
uint8_t StillCamera::PeekStatus() const
{
    uint8_t status = 0;
    if (busyLeft_ > 0) status |= kStatusBusy;
    if (!replyPending_ || replyDelayLeft_ > 0) status |= kStatusNoReply;
    return status;
}

// Each query uses up one step, the busy count first, and the reply delay only counts down once
// busy is over. With busyQueries 2 and replyDelayQueries 1, the queries after the eighth byte read
// busy, busy, no-reply, and then ready.
uint8_t StillCamera::QueryStatus()
{
    const uint8_t status = PeekStatus();
    if (busyLeft_ > 0) --busyLeft_;
    else if (replyPending_ && replyDelayLeft_ > 0) --replyDelayLeft_;
    return status;
}

// Returns 0 and changes nothing while no reply is ready; a ready reply is handed out once.
uint8_t StillCamera::ReadReply()
{
    if (!replyPending_ || replyDelayLeft_ > 0) return 0;
    replyPending_ = false;
    return reply_;
}

// Each new reply restarts the delay, so it becomes readable only after replyDelayQueries status
// queries that find the camera not busy.
void StillCamera::SetReply(uint8_t reply)
{
    reply_ = reply;
    replyPending_ = true;
    replyDelayLeft_ = replyDelayQueries_;
}

void StillCamera::QueueData(std::vector<uint8_t> data)
{
    data_ = std::move(data);
    dataPos_ = 0;
}

// Reads may be split over several calls, with dataPos_ marking how far the queue has been taken.
size_t StillCamera::TakeData(std::span<uint8_t> out)
{
    const size_t n = std::min(out.size(), PendingData());
    std::memcpy(out.data(), data_.data() + dataPos_, n);
    dataPos_ += n;
    if (dataPos_ == data_.size()) {
        data_.clear();
        dataPos_ = 0;
    }
    return n;
}

// A command is laid out as read here: byte 1 selects the operation, byte 2 a picture index, and
// bytes 5 to 7 a length. Every case ends in one SetReply.
void StillCamera::Execute()
{
    const std::vector<uint8_t>& c = command_;
    data_.clear();  // a new command replaces unread data
    dataPos_ = 0;
    const uint8_t index = c[2];
    switch (c[1]) {
    case kCmdPictureCount:
        SetReply(static_cast<uint8_t>(pictures_.size()));
        break;
    case kCmdPictureInfo: {
        if (index >= pictures_.size()) {
            SetReply(kReplyNoPicture);
            break;
        }
        const StoredPicture& p = pictures_[index];
        // The info block is one zero-filled block: the JPEG size as 4 little-endian bytes, then
        // width and height as 2 bytes each. A 1000-byte 640x480 picture gives E8 03 00 00 80 02 E0
        // 01.
        std::vector<uint8_t> block(kStillBlockSize, 0);
        const auto size = static_cast<uint32_t>(p.jpeg.size());
        block[0] = size & 0xFF;
        block[1] = (size >> 8) & 0xFF;
        block[2] = (size >> 16) & 0xFF;
        block[3] = (size >> 24) & 0xFF;
        block[4] = p.width & 0xFF;
        block[5] = p.width >> 8;
        block[6] = p.height & 0xFF;
        block[7] = p.height >> 8;
        QueueData(std::move(block));
        SetReply(kReplyData);
        break;
    }
    case kCmdReadPicture: {
        if (index >= pictures_.size()) {
            SetReply(kReplyNoPicture);
            break;
        }
        const StoredPicture& p = pictures_[index];
        const uint32_t asked = Length24(c);
        // A zero length asks for the whole picture. The copy is zero-padded up to a whole block,
        // and a length shorter than the picture cuts it short.
        std::vector<uint8_t> data(RoundUpToBlock(asked ? asked : p.jpeg.size()), 0);
        std::memcpy(data.data(), p.jpeg.data(), std::min(data.size(), p.jpeg.size()));
        QueueData(std::move(data));
        SetReply(kReplyData);
        break;
    }
    case kCmdDeleteAll:
        pictures_.clear();
        // Commands that succeed echo their own command code as the reply.
        SetReply(kCmdDeleteAll);
        break;
    case kCmdStoreMemory: {
        // A picture longer than the memory never arrived whole: it does not fit.
        const uint32_t length = Length24(c);
        if (pictures_.size() >= kMaxStoredPictures || length > memory_.size()) {
            SetReply(kReplyMemoryFull);
            break;
        }
        // Only the first length bytes of memory are taken, wherever the last memory write started.
        std::vector<uint8_t> jpeg(memory_.begin(), memory_.begin() + length);
        SetReply(AddPicture(std::move(jpeg)) ? static_cast<uint8_t>(kCmdStoreMemory) : kReplyBadPicture);
        break;
    }
    case kCmdTakePicture: {
        std::vector<uint8_t> jpeg;
        // take_ may be unset. A missing callback, a failed capture and a picture that does not
        // decode all give the bad-picture reply.
        if (pictures_.size() >= kMaxStoredPictures) SetReply(kReplyMemoryFull);
        else if (!take_ || !take_(jpeg) || !AddPicture(std::move(jpeg))) SetReply(kReplyBadPicture);
        else SetReply(kCmdTakePicture);
        break;
    }
    case kCmdStillMode:
    case kCmdVideoMode:
        // Mode commands only echo their code; no mode is kept.
        SetReply(c[1]);
        break;
    default:
        SetReply(kReplyUnknownCommand);
        break;
    }
}

// A zero length finishes at once: nothing becomes active, so later WriteMemory calls return false.
void StillCamera::BeginMemoryWrite(uint32_t address, uint32_t length)
{
    memoryAddress_ = address;
    memoryLeft_ = length;
    memoryActive_ = length > 0;
    memoryDone_ = length == 0;
}

bool StillCamera::WriteMemory(std::span<const uint8_t> data)
{
    if (!memoryActive_) return false;
    // Bytes past the announced length are ignored, yet the call still returns true.
    const size_t n = std::min<size_t>(data.size(), memoryLeft_);
    for (size_t i = 0; i < n; ++i) {
        const size_t at = static_cast<size_t>(memoryAddress_) + i;
        if (at < memory_.size()) memory_[at] = data[i];  // beyond the memory: dropped
    }
    // The address advances over dropped bytes too, so it always points past the last byte offered.
    memoryAddress_ += static_cast<uint32_t>(n);
    memoryLeft_ -= static_cast<uint32_t>(n);
    if (memoryLeft_ == 0) {
        memoryActive_ = false;
        memoryDone_ = true;
    }
    return true;
}

uint8_t StillCamera::ReadPort()
{
    // Reads and writes share one cursor that wraps after kPortSize, so a read right after a write
    // sees the byte after the one written.
    const uint8_t v = port_[portCursor_];
    portCursor_ = (portCursor_ + 1) % kPortSize;
    return v;
}

void StillCamera::WritePort(uint8_t value)
{
    port_[portCursor_] = value;
    portCursor_ = (portCursor_ + 1) % kPortSize;
}

}  // namespace nimbra::camsim
