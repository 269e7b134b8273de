// The still-camera application of `nimbra still`: private device-control requests on the open
// device, as a still-camera application sends them, and the snapshot of a running video pin.
#include "tools/nimbra/still_client.h"

#include <atomic>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "driver/driver_entry.h"
#include "host/camsim/still_camera.h"
#include "host/kernel/host_kernel.h"
#include "interface/nimbra_interface.h"
#include "tools/nimbra/settings_registry.h"
#include "tools/nimbra/video_pin.h"

namespace nimbra::tool {
namespace {


// Local names for the driver's still-camera request codes from the interface header; the error
// lines print them in hex.
constexpr ULONG kReadCommand = IOCTL_STILL_READ_COMMAND;
constexpr ULONG kMatchCommand = IOCTL_STILL_MATCH_COMMAND;
constexpr ULONG kMemoryWrite = IOCTL_STILL_MEMORY_WRITE;
constexpr ULONG kCommand = IOCTL_STILL_COMMAND;
constexpr ULONG kReadReply = IOCTL_STILL_READ_REPLY;
constexpr ULONG kSnapshot = IOCTL_STILL_SNAPSHOT;

constexpr uint32_t kBlockBytes = STILL_DATA_BLOCK_BYTES;  // data reads move whole blocks
constexpr uint32_t kMemoryUnitBytes = STILL_MEMORY_UNIT_BYTES;
constexpr uint32_t kMaxLength = 0xFFFFFF;  // 24-bit length of a command
// The memory write carries its unit count in two bytes, so it can name at most this many units.
constexpr uint32_t kMaxMemoryUnits = 0xFFFF;
// Each read reply byte request asks the camera once; it needs a few queries after a command, and
// longer for a command that does work (taking or storing a picture).
constexpr int kReplyQueries = 200;
// With two reads queued, the driver still holds one while the reader thread handles and resubmits
// the other.
constexpr size_t kReadsPending = 2;
constexpr LONGLONG kReadPoll = 1000000;                         // 100 ms: how often the reader looks at its stop flag
constexpr std::chrono::seconds kFirstPictureLimit{10};          // the stream must deliver by then

// Turns a reply byte that is not the expected answer into words for RefusedBy's error line; any
// code it does not list reads as an unexpected reply.
const char* ReplyMeaning(uint8_t reply)
{
    switch (reply) {
    case camsim::kReplyUnknownCommand:
        return "unknown command";
    case camsim::kReplyNoPicture:
        return "no such picture";
    case camsim::kReplyBadPicture:
        return "not a decodable JPEG";
    case camsim::kReplyMemoryFull:
        return "the picture does not fit: the camera's memory or picture store is full";
    default:
        return "unexpected reply";
    }
}

// The video pin of a snapshot, with a reader thread that keeps reads pending until told to stop.
class SnapshotReader {
public:
    // The thread starts at once and queues its reads; imageBytes sizes each read buffer. The pin
    // is held by reference, so it must outlive the reader.
    SnapshotReader(host::KsHandle& pin, ULONG imageBytes) : pin_(pin), imageBytes_(imageBytes)
    {
        thread_ = std::thread([this] { Run(); });
    }
    ~SnapshotReader() { Stop(); }

    // Waits (real time) until the stream has delivered a picture; false when it failed or did not.
    bool AwaitFirstPicture()
    {
        std::unique_lock lock(mutex_);
        // The predicate ends the wait early once the thread has ended, after a failed read or a
        // stop; otherwise the wait gives up after ten seconds of real time.
        changed_.wait_for(lock, kFirstPictureLimit, [this] { return delivered_ > 0 || ended_; });
        return delivered_ > 0;
    }
    // Cancels the pending reads, collects them and ends the thread.
    void Stop()
    {
        // Relaxed order is enough: the thread polls the flag between waits of at most kReadPoll,
        // and the join orders everything else. A second call finds the thread joined and does
        // nothing.
        stop_.store(true, std::memory_order_relaxed);
        if (thread_.joinable()) thread_.join();
    }
    NTSTATUS Failure() const
    {
        std::lock_guard lock(mutex_);
        return failure_;
    }

private:
    struct Slot {
        std::vector<unsigned char> buffer;
        std::unique_ptr<host::PendingRead> read;
    };

    // Sizes the buffer to one image, queues the read and puts the slot at the back, so slots_
    // stays in submission order.
    void Submit(Slot slot)
    {
        slot.buffer.resize(imageBytes_);
        slot.read = host::SubmitRead(pin_, slot.buffer.data(), imageBytes_);
        slots_.push_back(std::move(slot));
    }

    // Reads complete in the order queued, so the thread waits only on the oldest; each completed
    // slot is reused for a new read at the back.
    void Run()
    {
        for (size_t i = 0; i < kReadsPending; ++i) Submit(Slot{});
        while (!stop_.load(std::memory_order_relaxed)) {
            KSSTREAM_HEADER header{};
            // The wait times out every kReadPoll, so the stop flag is looked at even when no
            // picture arrives.
            const NTSTATUS status = host::AwaitRead(*slots_.front().read, &header, nullptr, kReadPoll);
            if (status == STATUS_TIMEOUT) continue;
            Slot done = std::move(slots_.front());
            slots_.pop_front();
            // A failed read ends the loop; its slot has already left the queue, so only the reads
            // still pending are cancelled below.
            if (!NT_SUCCESS(status)) {
                std::lock_guard lock(mutex_);
                failure_ = status;
                break;
            }
            // Only a read that carried data counts as a delivered picture; an empty completion is
            // just resubmitted.
            if (header.DataUsed != 0) {
                std::lock_guard lock(mutex_);
                ++delivered_;
                changed_.notify_all();
            }
            done.read.reset();
            Submit(std::move(done));
        }
        // Every pending read is cancelled, then awaited without limit, so no read still points
        // into a buffer when slots_ is cleared.
        for (Slot& slot : slots_) host::CancelRead(*slot.read);
        for (Slot& slot : slots_) host::AwaitRead(*slot.read, nullptr, nullptr, host::kWaitForever);
        slots_.clear();
        std::lock_guard lock(mutex_);
        // Setting ended_ wakes an AwaitFirstPicture that would otherwise wait out its limit.
        ended_ = true;
        changed_.notify_all();
    }

    host::KsHandle& pin_;
    const ULONG imageBytes_;
    std::deque<Slot> slots_;  // the reader thread's own
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;  // guards delivered_, ended_, failure_
    std::condition_variable changed_;
    uint64_t delivered_ = 0;
    bool ended_ = false;
    NTSTATUS failure_ = STATUS_SUCCESS;
    std::thread thread_;
};

}  // namespace

StillClient::~StillClient()
{
    Stop();
}

bool StillClient::Start(const StillStackOptions& options, bool* usage)
{
    *usage = false;
    // An empty path clears the registry and creates the settings keys without loading a file.
    if (!PrepareRegistry("", &error_)) return false;
    host::SetClockRate(1.0);
    host::SetDebugEcho(options.debug);

    host::DeviceStackOptions stackOptions;
    stackOptions.camera = options.camera;
    stackOptions.paced = options.paced;
    stackOptions.tracePath = options.tracePath;
    stackOptions.replay = options.replay;
    // A camera or trace that the stack's constructor rejects throws; the caller treats that as a
    // usage fault.
    try {
        stack_ = std::make_unique<host::DeviceStack>(stackOptions);
    } catch (const std::exception& e) {
        error_ = e.what();
        *usage = true;
        return false;
    }
    // Only a replay has a survey; its caveats go to stderr before the device starts.
    if (stack_->Replay()) {
        for (const std::string& caveat : stack_->Replay()->Survey().caveats) {
            std::fprintf(stderr, "nimbra still: replay note: %s\n", caveat.c_str());
        }
    }
    std::string error;
    if (!NT_SUCCESS(stack_->Start(DriverEntry, &error))) {
        error_ = error;
        return false;
    }
    const NTSTATUS status = host::OpenFilter(stack_->Host(), &filter_);
    if (!NT_SUCCESS(status)) {
        error_ = "opening the device failed: " + host::StatusText(status);
        return false;
    }
    return true;
}

void StillClient::Stop()
{
    // A replay's recording may have gone on elsewhere: the close is not matched against it.
    if (stack_ && stack_->Replay()) stack_->Replay()->BeginStop();
    // The handle is closed before the stack stops, so the driver sees the close while it still
    // runs.
    if (filter_.IsOpen()) host::Close(filter_);
    if (stack_) {
        stack_->Stop();
        // The list is refilled only from the simulated camera; after a replay it stays empty and
        // held_ stays false.
        heldPictures_.clear();
        if (stack_->Replay()) {
            if (const auto divergence = stack_->Replay()->FirstDivergence()) divergence_ = divergence->text;
        } else {
            // The camera is read after the stack stopped, so the list holds what it stored over
            // the whole run.
            for (const camsim::StoredPicture& picture : stack_->Camera().StoredPictures()) {
                heldPictures_.push_back(picture.jpeg);
            }
            held_ = true;
        }
    }
    // A second call finds stack_ empty and the handle closed, so it changes nothing and keeps what
    // the first call saved.
    stack_.reset();  // ends the trace
}

// *jpegs is left untouched when no pictures were held: before Stop, or after a replay.
bool StillClient::HeldPictures(std::vector<std::vector<uint8_t>>* jpegs) const
{
    if (held_) *jpegs = heldPictures_;
    return held_;
}

// Byte 1 is the command code, byte 2 the picture index, bytes 5 to 7 the length with the low byte
// first; the rest are zero. Length 0x012345 gives 45 23 01.
std::vector<uint8_t> StillClient::CommandBlock(uint8_t code, uint8_t index, uint32_t length)
{
    return {0x00, code, index, 0x00, 0x00, static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
            static_cast<uint8_t>(length >> 16)};
}

// Always false, so a caller can return it directly; the request code prints as six hex digits.
bool StillClient::Failed(const std::string& what, ULONG code, NTSTATUS status)
{
    error_ = fmt::format("{} (request 0x{:06X}) failed: {}", what, code, host::StatusText(status));
    return false;
}

bool StillClient::RefusedBy(const char* what, uint8_t code, uint8_t reply)
{
    error_ = fmt::format("{} (command 0x{:02X}): the camera answered 0x{:02X} ({})", what, code, reply,
                         ReplyMeaning(reply));
    return false;
}

// Two steps: the command goes out with no output buffer, then single reply bytes are asked for
// until one arrives.
bool StillClient::CommandReply(const char* what, uint8_t code, uint8_t index, uint32_t length, uint8_t* reply)
{
    const std::vector<uint8_t> command = CommandBlock(code, index, length);
    NTSTATUS status = host::DeviceControl(filter_, kCommand, command.data(), static_cast<ULONG>(command.size()),
                                          nullptr, 0);
    if (!NT_SUCCESS(status)) return Failed(what, kCommand, status);
    for (int query = 0; query < kReplyQueries; ++query) {
        uint8_t byte = 0;
        ULONG returned = 0;
        status = host::DeviceControl(filter_, kReadReply, nullptr, 0, &byte, 1, &returned);
        if (!NT_SUCCESS(status)) return Failed(std::string(what) + ": reading the reply", kReadReply, status);
        // A successful request that returned no byte means the camera has not answered yet, so the
        // loop asks again, up to kReplyQueries times.
        if (returned == 1) {
            *reply = byte;
            return true;
        }
    }
    error_ = fmt::format("{} (command 0x{:02X}): the camera gave no reply to {} read reply byte requests", what, code,
                         kReplyQueries);
    return false;
}

bool StillClient::ReadCommand(const char* what, uint8_t code, uint8_t index, uint32_t length,
                              std::vector<uint8_t>* out)
{
    std::vector<uint8_t> input = CommandBlock(code, index, length);
    input.push_back(1);  // one block of `length` bytes
    out->assign(length, 0);
    ULONG returned = 0;
    const NTSTATUS status = host::DeviceControl(filter_, kReadCommand, input.data(), static_cast<ULONG>(input.size()),
                                                out->data(), length, &returned);
    // A busy status gets its own line, naming the data reply the camera was expected to give.
    if (status == STATUS_DEVICE_BUSY) {
        error_ = fmt::format("{} (request 0x{:06X}) failed: {} (the camera did not answer 0x{:02X})", what,
                             kReadCommand, host::StatusText(status), camsim::kReplyData);
        return false;
    }
    if (!NT_SUCCESS(status)) return Failed(what, kReadCommand, status);
    if (returned != length) {
        error_ = fmt::format("{} (request 0x{:06X}) returned {} of {} bytes", what, kReadCommand, returned, length);
        return false;
    }
    return true;
}

bool StillClient::PictureCount(int* count)
{
    uint8_t reply = 0;
    if (!CommandReply("picture count", camsim::kCmdPictureCount, 0, 0, &reply)) return false;
    // A count above kMaxStoredPictures is taken as an error reply, not as a count.
    if (reply > camsim::kMaxStoredPictures) return RefusedBy("picture count", camsim::kCmdPictureCount, reply);
    *count = reply;
    return true;
}

bool StillClient::PictureInfo(int index, StillPictureInfo* info)
{
    const std::string what = fmt::format("info of picture {}", index);
    std::vector<uint8_t> block;
    if (!ReadCommand(what.c_str(), camsim::kCmdPictureInfo, static_cast<uint8_t>(index), kBlockBytes, &block)) {
        return false;
    }
    // The fields are little-endian: bytes 0 to 3 the JPEG size, 4 to 5 the width, 6 to 7 the
    // height. Bytes 10 27 00 00 40 01 F0 00 give 10,000 bytes at 320x240. ReadCommand has already
    // checked that the block came back full.
    info->jpegBytes = block[0] | (block[1] << 8) | (block[2] << 16) | (static_cast<uint32_t>(block[3]) << 24);
    info->width = static_cast<uint16_t>(block[4] | (block[5] << 8));
    info->height = static_cast<uint16_t>(block[6] | (block[7] << 8));
    return true;
}

bool StillClient::ReadPicture(int index, uint32_t jpegBytes, std::vector<uint8_t>* jpeg)
{
    const std::string what = fmt::format("reading picture {}", index);
    // The bound leaves room to round up to whole blocks within the 24-bit length; zero bytes are
    // refused since there would be nothing to read.
    if (jpegBytes == 0 || jpegBytes > kMaxLength - (kBlockBytes - 1)) {
        error_ = fmt::format("{}: its info block gives {} bytes, which one read cannot fetch", what, jpegBytes);
        return false;
    }
    // Rounded up to whole blocks: with 8,192-byte blocks, 10,000 bytes ask for 16,384.
    const uint32_t length = (jpegBytes + kBlockBytes - 1) / kBlockBytes * kBlockBytes;
    if (!ReadCommand(what.c_str(), camsim::kCmdReadPicture, static_cast<uint8_t>(index), length, jpeg)) return false;
    jpeg->resize(jpegBytes);  // the padding goes
    return true;
}

bool StillClient::TakePicture()
{
    uint8_t reply = 0;
    if (!CommandReply("taking a picture", camsim::kCmdTakePicture, 0, 0, &reply)) return false;
    // Success is the camera echoing the command's own code; any other byte becomes a refusal.
    return reply == camsim::kCmdTakePicture || RefusedBy("taking a picture", camsim::kCmdTakePicture, reply);
}

bool StillClient::StorePicture(const std::vector<uint8_t>& jpeg)
{
    // Units round up: with 1,024-byte units, 2,500 bytes take 3 units.
    const size_t units = (jpeg.size() + kMemoryUnitBytes - 1) / kMemoryUnitBytes;
    // An empty picture, or one whose byte or unit count overflows its field, is refused before
    // anything is sent.
    if (jpeg.empty() || jpeg.size() > kMaxLength || units > kMaxMemoryUnits) {
        error_ = fmt::format("a picture of {} bytes cannot be stored (1 to {} bytes)", jpeg.size(), kMaxLength);
        return false;
    }
    // Address 0 (24 bits), the size in units, the data padded with zeros to whole units.
    std::vector<uint8_t> input = {0, 0, 0, static_cast<uint8_t>(units), static_cast<uint8_t>(units >> 8)};
    input.insert(input.end(), jpeg.begin(), jpeg.end());
    // The 5-byte header plus whole units; zeros fill the JPEG's last unit. A 2,500-byte JPEG makes
    // a 3,077-byte request.
    input.resize(5 + units * kMemoryUnitBytes, 0);
    // The request reports the bytes it moved as its output count, which never exceeds the output
    // buffer: the one buffer serves as input and output, as the still-image application uses it.
    ULONG returned = 0;
    const NTSTATUS status = host::DeviceControl(filter_, kMemoryWrite, input.data(), static_cast<ULONG>(input.size()),
                                                input.data(), static_cast<ULONG>(input.size()), &returned);
    if (!NT_SUCCESS(status)) return Failed("memory write", kMemoryWrite, status);
    // The moved count leaves out the 5-byte header: it must equal the padded data.
    if (returned != units * kMemoryUnitBytes) {
        error_ = fmt::format("memory write (request 0x{:06X}) moved {} of {} bytes", kMemoryWrite, returned,
                             units * kMemoryUnitBytes);
        return false;
    }
    uint8_t reply = 0;
    // The store command carries the exact JPEG size, not the padded size written above.
    if (!CommandReply("storing the picture", camsim::kCmdStoreMemory, 0, static_cast<uint32_t>(jpeg.size()), &reply)) {
        return false;
    }
    return reply == camsim::kCmdStoreMemory || RefusedBy("storing the picture", camsim::kCmdStoreMemory, reply);
}

bool StillClient::DeleteAll()
{
    // The camera answers this command with its own code, which the request checks.
    const std::vector<uint8_t> command = CommandBlock(camsim::kCmdDeleteAll, 0, 0);
    const NTSTATUS status =
        host::DeviceControl(filter_, kMatchCommand, command.data(), static_cast<ULONG>(command.size()), nullptr, 0);
    return NT_SUCCESS(status) || Failed("deleting all pictures", kMatchCommand, status);
}

// Order matters: the pin is opened and run, a reader keeps reads pending, the first picture is
// awaited so the stream is known to flow, and only then is the snapshot asked for.
bool StillClient::Snapshot(int width, int height, std::vector<uint8_t>* picture, bool* sizeNotOffered)
{
    VideoPin pin;
    bool ok = false;
    std::unique_ptr<SnapshotReader> reader;
    NTSTATUS status = pin.Open(stack_->Host(), filter_, width, height, sizeNotOffered);
    if (NT_SUCCESS(status)) status = pin.Run();
    if (!NT_SUCCESS(status)) {
        error_ = pin.Error();
    } else {
        const ULONG imageBytes = pin.ImageBytes();
        reader = std::make_unique<SnapshotReader>(pin.Handle(), imageBytes);
        if (!reader->AwaitFirstPicture()) {
            const NTSTATUS failure = reader->Failure();
            error_ = NT_SUCCESS(failure) ? std::string("the stream delivered no picture within 10 s")
                                         : "a read of the stream failed: " + host::StatusText(failure);
        } else {
            // The output buffer holds one whole image; the returned count says how much of it is
            // the picture.
            picture->assign(imageBytes, 0);
            ULONG returned = 0;
            status = host::DeviceControl(filter_, kSnapshot, nullptr, 0, picture->data(), imageBytes, &returned);
            if (!NT_SUCCESS(status)) {
                Failed("snapshot", kSnapshot, status);
            } else if (returned == 0) {
                error_ = fmt::format("snapshot (request 0x{:06X}): no picture within 1 s", kSnapshot);
            } else {
                picture->resize(returned);
                ok = true;
            }
        }
        // Stopping cancels and collects the reads before the pin is closed below.
        reader->Stop();
    }
    // The orderly end, whatever was reached: reads collected, stopped, clock dropped, closed.
    reader.reset();
    // A close failure replaces the result only when the snapshot had succeeded, so an earlier
    // error line is kept.
    if (!NT_SUCCESS(pin.Close()) && ok) {
        error_ = pin.Error();
        ok = false;
    }
    return ok;
}

}  // namespace nimbra::tool
