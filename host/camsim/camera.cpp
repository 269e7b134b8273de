// The simulated camera: USB requests, the bridge register file, video frames and faults.
#include "host/camsim/camera.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "host/camsim/descriptors.h"
#include "host/camsim/frame_format.h"
#include "platform/usb_bus.h"

namespace nimbra::camsim {

using host::UsbHandshake;
using host::UsbIsoOutcome;
using host::UsbSetupPacket;

namespace {

// The Oversize fault pads a frame with zeros up to this size; a frame already this long stays as
// it is.
constexpr size_t kOversizeFrame = 320000;
// One bus frame is 1 ms; bus frame number times this is the time the sensor grid is measured in.
constexpr uint64_t kBusFrameNs = 1000000;
// Table bytes past this count are dropped.
constexpr size_t kMaxTableBytes = 4096;
constexpr size_t kMaxLoggedMessages = 65536;

// Fills in what the camera cannot run without: a clock in 100 ns ticks of the steady clock, one
// packet size so that alternate 0 exists, and at least one interface.
CameraConfig WithDefaults(CameraConfig config)
{
    if (!config.clock) {
        config.clock = [] {
            using Tick = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;
            return std::chrono::duration_cast<Tick>(std::chrono::steady_clock::now().time_since_epoch()).count();
        };
    }
    if (config.isoPacketSizes.empty()) config.isoPacketSizes.push_back(0);
    if (config.interfaceCount == 0) config.interfaceCount = 1;
    return config;
}

std::unique_ptr<Scene> MakeScene(const std::string& name)
{
    std::string error;
    auto scene = Scene::Create(name, error);
    if (!scene) throw std::runtime_error("camsim: " + error);
    return scene;
}

// Copies at most the destination's size and returns the count, e.g. a 16-byte buffer takes 16 of
// 50 bytes; a zero count touches neither pointer.
size_t CopyOut(std::span<uint8_t> to, const uint8_t* from, size_t n)
{
    n = std::min(n, to.size());
    if (n) std::memcpy(to.data(), from, n);
    return n;
}

}  // namespace

// The descriptors are built from config_, the copy with defaults filled in. frameIntervalNs_
// rounds to the nearest nanosecond, e.g. 30 fps gives 33333333. With no rate it is 0, and a new
// frame may start as soon as the last is sent.
Camera::Camera(CameraConfig config)
    : config_(WithDefaults(std::move(config))), deviceDescriptor_(BuildDeviceDescriptor(config_)),
      configDescriptor_(BuildConfigurationDescriptor(config_)),
      frameIntervalNs_(config_.framesPerSecond > 0 ? static_cast<uint64_t>(1e9 / config_.framesPerSecond + 0.5) : 0)
{
    frames_ = std::make_unique<FrameSource>(MakeScene(config_.scene));
    // The still camera's "take picture" runs inside a locked call; it reads the registers as
    // they stand.
    still_ = std::make_unique<StillCamera>(
        config_.memorySize, config_.commandBusyQueries, config_.replyDelayQueries, [this](std::vector<uint8_t>& jpeg) {
            const PictureSettings settings = SettingsFromRegisters(regs_.data(), sensor_.data(), config_.unityExposure);
            return frames_->MakeStillPicture(framesStarted_, settings, jpeg);
        });
    // Sets the power-up bridge state before any request can arrive.
    ResetBridgeLocked();
    // Each picture file is read whole in 64 KiB pieces. A file that cannot be opened, or that
    // AddPicture refuses, throws and fails construction.
    for (const std::string& path : config_.pictureFiles) {
        std::vector<uint8_t> bytes;
        {
            FILE* file = std::fopen(path.c_str(), "rb");
            if (!file) throw std::runtime_error("camsim: cannot open " + path);
            uint8_t chunk[65536];
            size_t n;
            while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
            std::fclose(file);
        }
        if (!still_->AddPicture(std::move(bytes))) throw std::runtime_error("camsim: not a usable JPEG picture: " + path);
    }
    const std::vector<std::string> names = Scene::BuiltInNames();
    // Made pictures cycle through the built-in scenes, e.g. with three scenes pictures 0 to 4 use
    // scenes 0, 1, 2, 0, 1. Each is made at frame number i × 16 with the exposure at unity. A
    // picture that cannot be made is skipped without error.
    for (int i = 0; i < config_.madePictures; ++i) {
        FrameSource source(MakeScene(names[static_cast<size_t>(i) % names.size()]));
        std::vector<uint8_t> jpeg;
        PictureSettings neutral;
        neutral.unityExposure = neutral.exposure = config_.unityExposure;
        if (source.MakeStillPicture(static_cast<uint64_t>(i) * 16, neutral, jpeg)) still_->AddPicture(std::move(jpeg));
    }
}

Camera::~Camera() = default;

// ---- Bridge -------------------------------------------------------------------------------

void Camera::ResetBridgeLocked()
{
    // Zeroes registers, sensor and tables before setting power-up values; it also selects register
    // 0 for replies and leaves no frame in progress.
    regs_.fill(0);
    sensor_.fill(0);
    for (auto& table : tables_) table.clear();
    // Power-up values: a 640 × 480 picture with neutral controls, the exposure at unity.
    regs_[kRegWidth8] = 640 / 8;
    regs_[kRegHeight8] = 480 / 8;
    regs_[kRegGamma] = 0x40;            // gamma 1
    regs_[kRegSaturationLow] = 0x40;    // saturation 200
    regs_[kRegSaturationHigh] = 0x34;
    regs_[kRegBrightness] = 15;         // brightness 15
    regs_[kRegSharpness] = 0x07;        // sharpness 1
    // The exposure is stored with its high byte in sensor register 3 and its low byte in 4, the
    // order Exposure reads back.
    sensor_[3] = static_cast<uint8_t>(config_.unityExposure >> 8);
    sensor_[4] = static_cast<uint8_t>(config_.unityExposure & 0xFF);
    selected_ = 0;
    AbandonFrameLocked();
}

// Most registers only store the byte. A mode switch reads the memory address, length and port
// registers as they stand, so those must be written before it.
void Camera::WriteRegisterLocked(uint8_t reg, uint8_t value)
{
    switch (reg) {
    case kRegMode:
        regs_[reg] = value;
        if (value != kModeStream) AbandonFrameLocked();
        if (value == kModeMemorySetup) still_->ResetMemoryWrite();
        if (value == kModeMemoryData) {
            // Both address and length are 24-bit little-endian. The address counts 8-byte units,
            // e.g. 0x0C = 0x10 with 0x0D and 0x0E zero gives byte 128.
            const uint32_t address = (regs_[0x0C] | (regs_[0x0D] << 8) | (static_cast<uint32_t>(regs_[0x0E]) << 16)) * 8u;
            const uint32_t length = regs_[0x24] | (regs_[0x25] << 8) | (static_cast<uint32_t>(regs_[0x26]) << 16);
            still_->BeginMemoryWrite(address, length);
        }
        // The port address counts 4-byte units, e.g. value 3 means byte 12.
        if (value == kModePortRead || value == kModePortWrite) still_->SetPortAddress(regs_[kRegPortAddress] * 4u);
        break;
    case kRegEnable:
        regs_[reg] = value;
        if (!(value & 1)) AbandonFrameLocked();
        break;
    case kRegPortAddress:
        regs_[reg] = value;
        still_->SetPortAddress(value * 4u);
        break;
    // The command byte goes to the still camera only and is never stored in regs_.
    case kRegCommand:
        still_->TakeCommandByte(value);
        break;
    case kRegMemDone:
    case kRegStatus:
        break;  // read-only
    // Selecting a table empties it, so reselecting starts it over; table-port bytes then append up
    // to kMaxTableBytes.
    case kRegTableSelect:
        regs_[reg] = value;
        tables_[value].clear();
        break;
    case kRegTablePort:
        regs_[reg] = value;
        if (tables_[regs_[kRegTableSelect]].size() < kMaxTableBytes) tables_[regs_[kRegTableSelect]].push_back(value);
        break;
    default:
        regs_[reg] = value;
        break;
    }
}

// Device reads: command gives the still camera's reply, status and memory-done come from the still
// camera, and the port reads the still camera's port only in port-read mode.
uint8_t Camera::ReadRegisterLocked(uint8_t reg)
{
    switch (reg) {
    case kRegCommand: return still_->ReadReply();
    case kRegMemDone: return still_->MemoryWriteDone() ? 1 : 0;
    case kRegStatus: return still_->QueryStatus();
    case kRegPort: return regs_[kRegMode] == kModePortRead ? still_->ReadPort() : regs_[reg];
    default: return regs_[reg];
    }
}

// Messages on pipe 3. One byte selects the register the next reply carries. Two or more
// bytes write consecutive registers from the first byte on, except for register 0x1F: in
// port-write mode (0x28) the bytes after it go to the data port; otherwise 1F 00 reg value
// (exactly four bytes) writes a sensor register.
void Camera::HandleMessageLocked(std::span<const uint8_t> message)
{
    if (log_.size() == kMaxLoggedMessages) log_.pop_front();  // a long run keeps its latest messages
    // Every message is logged before it acts, empty ones included.
    log_.push_back({config_.clock(), std::vector<uint8_t>(message.begin(), message.end())});
    if (message.empty()) return;
    if (message.size() == 1) {
        selected_ = message[0];
        return;
    }
    if (message[0] == kRegPort) {
        if (regs_[kRegMode] == kModePortWrite) {
            for (size_t i = 1; i < message.size(); ++i) still_->WritePort(message[i]);
            return;
        }
        if (message.size() == 4 && message[1] == 0x00) {
            sensor_[message[2]] = message[3];
            return;
        }
    }
    // Register numbers wrap through the uint8_t cast, e.g. FF 01 02 writes 01 to 0xFF and 02 to
    // 0x00. A kRegPort message that is neither port data nor a sensor write lands here, e.g.
    // kRegPort 05 07 stores 05 there and 07 in the next register.
    for (size_t i = 1; i < message.size(); ++i)
        WriteRegisterLocked(static_cast<uint8_t>(message[0] + i - 1), message[i]);
}

// ---- Video --------------------------------------------------------------------------------

bool Camera::VideoOnLocked() const
{
    return plugged_ && configured_ && (regs_[kRegEnable] & 1) && regs_[kRegMode] == kModeStream;
}

// An empty wire at position 0 means no frame in progress; the next video read starts one once the
// sensor is ready.
void Camera::AbandonFrameLocked()
{
    wire_.clear();
    wirePos_ = 0;
}

// The sensor delivers a frame at each tick of its grid; a frame the bus could not start by the
// next tick is skipped, and after a pause in video the grid starts again at the frame that
// ends it.
bool Camera::SensorReadyLocked(uint64_t busFrame) const
{
    // With nextFrameNs_ at 33333333, bus frame 33 is not ready and bus frame 34 is.
    return busFrame * kBusFrameNs >= nextFrameNs_;
}

void Camera::StartFrameLocked(bool bulk, uint64_t busFrame)
{
    const uint64_t now = busFrame * kBusFrameNs;
    // Stays on the grid unless this start is a whole interval past the last tick. With 33.3 ms and
    // a tick at 100 ms, a start at 110 ms sets 133.3 ms; a start at 150 ms restarts at 183.3 ms.
    nextFrameNs_ = now >= nextFrameNs_ + frameIntervalNs_ ? now + frameIntervalNs_ : nextFrameNs_ + frameIntervalNs_;

    // The number is the count of frames started before this one, cut to 32 bits.
    const auto number = static_cast<uint32_t>(framesStarted_);
    const PictureSettings settings = SettingsFromRegisters(regs_.data(), sensor_.data(), config_.unityExposure);
    const std::vector<uint8_t>& frame = frames_->MakeFrame(number, settings);
    lastFrame_.assign(frame.begin(), frame.end());
    // Each queued fault spoils one frame, oldest first; dataLength is the frame less its header.
    if (!frameFaults_.empty()) {
        const FrameFault fault = frameFaults_.front();
        frameFaults_.erase(frameFaults_.begin());
        const size_t dataLength = lastFrame_.size() - kFrameHeaderSize;
        switch (fault) {
        case FrameFault::CutShort:
            lastFrame_.resize(kFrameHeaderSize + dataLength / 2);
            break;
        case FrameFault::Corrupt:
            // Bytes below 0x80 only: the frame can lose its structure but never gain a marker.
            for (size_t i = kFrameHeaderSize + dataLength / 4; i < kFrameHeaderSize + dataLength * 3 / 4; i += 61)
                lastFrame_[i] = static_cast<uint8_t>((i * 37) & 0x7F);
            break;
        case FrameFault::Oversize:
            if (lastFrame_.size() < kOversizeFrame) lastFrame_.resize(kOversizeFrame, 0x00);
            break;
        }
    }
    wire_.assign(kFrameMarker.begin(), kFrameMarker.end());
    if (bulk) wire_[5] = static_cast<uint8_t>(0x64 + (number & 3));
    wire_.insert(wire_.end(), lastFrame_.begin(), lastFrame_.end());
    wirePos_ = 0;
    ++framesStarted_;
}

// ---- USB ----------------------------------------------------------------------------------

bool Camera::EndpointExists(uint8_t endpoint) const
{
    // Only kPipeEndpoints count; the halt feature in HandleControl treats endpoint 0 apart.
    return std::find(std::begin(kPipeEndpoints), std::end(kPipeEndpoints), endpoint) != std::end(kPipeEndpoints);
}

std::optional<UsbHandshake> Camera::EndpointFaultLocked(uint8_t endpoint) const
{
    // Unplugged or silent endpoints NAK even when stalled, so silence hides a stall.
    if (!plugged_ || silent_[endpoint]) return UsbHandshake::Nak;
    if (stalled_[endpoint]) return UsbHandshake::Stall;
    return std::nullopt;
}

// *actual starts at 0, so every refusal reports no data. want caps copies at both wLength and the
// buffer, so asking 18 configuration bytes returns only those 18.
UsbHandshake Camera::HandleControl(const UsbSetupPacket& setup, std::span<uint8_t> data, size_t* actual)
{
    std::lock_guard lock(mutex_);
    *actual = 0;
    if (auto fault = EndpointFaultLocked(0)) return *fault;
    if (setup.bmRequestType & 0x60) return UsbHandshake::Stall;  // no class or vendor requests
    const uint8_t recipient = setup.bmRequestType & 0x1F;
    const size_t want = std::min<size_t>(setup.wLength, data.size());
    switch (setup.bRequest) {
    case USB_REQUEST_GET_DESCRIPTOR: {
        const uint8_t type = setup.wValue >> 8;
        const uint8_t index = setup.wValue & 0xFF;
        if (type == USB_DEVICE_DESCRIPTOR_TYPE && index == 0) {
            *actual = CopyOut(data, deviceDescriptor_.data(), std::min(want, deviceDescriptor_.size()));
            return UsbHandshake::Ack;
        }
        if (type == USB_CONFIGURATION_DESCRIPTOR_TYPE && index == 0) {
            *actual = CopyOut(data, configDescriptor_.data(), std::min(want, configDescriptor_.size()));
            return UsbHandshake::Ack;
        }
        return UsbHandshake::Stall;  // no strings, no other descriptors
    }
    case USB_REQUEST_SET_CONFIGURATION:
        // Configuration 0 unconfigures and 1 configures; either one resets the alternate and drops
        // the frame in progress.
        if (setup.wValue > 1) return UsbHandshake::Stall;
        configured_ = setup.wValue == 1;
        alternate_ = 0;
        AbandonFrameLocked();
        return UsbHandshake::Ack;
    case USB_REQUEST_SET_INTERFACE: {
        // Interfaces other than 0 accept only alternate 0. On interface 0 an alternate needs an
        // isoPacketSizes entry and must not be refused; changing it drops the frame in progress.
        if (!configured_ || setup.wIndex >= config_.interfaceCount) return UsbHandshake::Stall;
        const uint16_t alt = setup.wValue;
        if (setup.wIndex != 0) return alt == 0 ? UsbHandshake::Ack : UsbHandshake::Stall;
        if (alt >= config_.isoPacketSizes.size()) return UsbHandshake::Stall;
        if (std::find(config_.refusedAlternates.begin(), config_.refusedAlternates.end(), alt) !=
            config_.refusedAlternates.end())
            return UsbHandshake::Stall;
        if (alt != alternate_) AbandonFrameLocked();
        alternate_ = static_cast<uint8_t>(alt);
        return UsbHandshake::Ack;
    }
    case 0x08:  // GET_CONFIGURATION
        if (want < 1) return UsbHandshake::Stall;
        data[0] = configured_ ? 1 : 0;
        *actual = 1;
        return UsbHandshake::Ack;
    case 0x0A:  // GET_INTERFACE
        if (want < 1 || !configured_) return UsbHandshake::Stall;
        data[0] = setup.wIndex == 0 ? alternate_ : 0;
        *actual = 1;
        return UsbHandshake::Ack;
    case 0x00:  // GET_STATUS
        if (want < 2) return UsbHandshake::Stall;
        // Only an endpoint recipient reports a halt, from the stall flag of the endpoint in
        // wIndex's low byte.
        data[0] = recipient == 2 && stalled_[setup.wIndex & 0xFF] ? 1 : 0;
        data[1] = 0;
        *actual = 2;
        return UsbHandshake::Ack;
    case USB_REQUEST_CLEAR_FEATURE:
    case 0x03:  // SET_FEATURE
        // SET_FEATURE halts an endpoint and CLEAR_FEATURE releases it; endpoint 0 is acknowledged
        // but never halted. Other features are acknowledged for the device and stalled otherwise.
        if (recipient == 2 && setup.wValue == 0) {  // ENDPOINT_HALT
            const uint8_t endpoint = setup.wIndex & 0xFF;
            if (endpoint != 0 && !EndpointExists(endpoint)) return UsbHandshake::Stall;
            if (endpoint != 0) stalled_[endpoint] = setup.bRequest == 0x03;
            return UsbHandshake::Ack;
        }
        return recipient == 0 ? UsbHandshake::Ack : UsbHandshake::Stall;
    default:
        return UsbHandshake::Stall;
    }
}

UsbHandshake Camera::HandleDataOut(uint8_t endpoint, std::span<const uint8_t> data)
{
    std::lock_guard lock(mutex_);
    if (auto fault = EndpointFaultLocked(endpoint)) return *fault;
    if (!configured_ || !EndpointExists(endpoint)) return UsbHandshake::Stall;
    switch (endpoint) {
    case kEpMessages:
        // The stall prefix fires once: the first matching message stalls, is neither handled nor
        // logged, and disarms it.
        if (!stalledMessage_.empty() && data.size() >= stalledMessage_.size() &&
            std::equal(stalledMessage_.begin(), stalledMessage_.end(), data.begin())) {
            stalledMessage_.clear();
            return UsbHandshake::Stall;
        }
        HandleMessageLocked(data);
        return UsbHandshake::Ack;
    case kEpMemoryWrite:
        // Memory data is accepted only in memory-data mode; memoryBytes_ counts accepted bytes.
        if (regs_[kRegMode] != kModeMemoryData || !still_->WriteMemory(data)) return UsbHandshake::Stall;
        memoryBytes_ += data.size();
        return UsbHandshake::Ack;
    case kEpSpareOut:
        return UsbHandshake::Ack;
    default:
        return UsbHandshake::Stall;
    }
}

UsbHandshake Camera::HandleDataIn(uint8_t endpoint, std::span<uint8_t> buffer, size_t* actual)
{
    std::lock_guard lock(mutex_);
    *actual = 0;
    if (auto fault = EndpointFaultLocked(endpoint)) return *fault;
    if (!configured_ || !EndpointExists(endpoint)) return UsbHandshake::Stall;
    // A shortened endpoint returns at most that many bytes whatever the buffer.
    if (shortReplies_[endpoint]) buffer = buffer.first(std::min(buffer.size(), *shortReplies_[endpoint]));
    switch (endpoint) {
    case kEpReply: {
        // The reply carries the selected register in byte 0 and zeros after it.
        uint8_t reply[16] = {};
        reply[0] = ReadRegisterLocked(selected_);
        *actual = CopyOut(buffer, reply, sizeof reply);
        return UsbHandshake::Ack;
    }
    case kEpVideoBulk:
        // Pending still-image data goes out before video, in any alternate or mode.
        if (still_->PendingData() > 0) {
            *actual = still_->TakeData(buffer);
            return UsbHandshake::Ack;
        }
        // A new frame starts only once the last is fully sent and the sensor is ready, else NAK;
        // each read takes what fits, so a frame spans reads.
        if (!VideoOnLocked() || alternate_ != 0) return UsbHandshake::Nak;
        if (wirePos_ >= wire_.size()) {
            if (!SensorReadyLocked(busFrame_)) return UsbHandshake::Nak;
            StartFrameLocked(true, busFrame_);
        }
        *actual = CopyOut(buffer, wire_.data() + wirePos_, wire_.size() - wirePos_);
        wirePos_ += *actual;
        return UsbHandshake::Ack;
    case kEpInterrupt:
        return UsbHandshake::Nak;
    default:
        return UsbHandshake::Stall;
    }
}

UsbIsoOutcome Camera::HandleIsoIn(uint8_t endpoint, uint64_t busFrame, std::span<uint8_t> packet, size_t* actual)
{
    std::lock_guard lock(mutex_);
    *actual = 0;
    if (!plugged_ || silent_[endpoint & 0xFF]) return UsbIsoOutcome::Lost;
    if (endpoint != kEpVideoIso || !configured_ || alternate_ == 0) return UsbIsoOutcome::Lost;
    if (stalled_[endpoint]) return UsbIsoOutcome::Error;
    UsbIsoOutcome outcome = UsbIsoOutcome::Data;
    // An injected outcome covers the next counted packets, but the wire still advances below. An
    // Error packet keeps its data; a Lost one uses up wire bytes while reporting 0.
    if (isoFaultPackets_ > 0) {
        outcome = isoFault_;
        --isoFaultPackets_;
    }
    if (VideoOnLocked()) {
        // A frame starts only at the start of a packet.
        if (wirePos_ >= wire_.size() && SensorReadyLocked(busFrame)) StartFrameLocked(false, busFrame);
        if (wirePos_ < wire_.size()) {
            *actual = CopyOut(packet, wire_.data() + wirePos_, wire_.size() - wirePos_);
            wirePos_ += *actual;
        }
    } else {
        // With video off no partial frame survives, so the next frame starts at a packet start.
        AbandonFrameLocked();
    }
    if (outcome == UsbIsoOutcome::Lost) *actual = 0;
    return outcome;
}

void Camera::OnBusFrame(uint64_t busFrame)
{
    std::lock_guard lock(mutex_);
    // Bulk reads carry no bus frame, so they are timed against the one recorded here.
    busFrame_ = busFrame;
}

// A bus reset clears configuration, alternate, stalls and bridge state, but keeps silence, short
// replies, injected faults and plugging.
void Camera::OnBusReset()
{
    std::lock_guard lock(mutex_);
    configured_ = false;
    alternate_ = 0;
    stalled_.fill(false);
    ResetBridgeLocked();
}

// ---- Inspection ---------------------------------------------------------------------------

std::vector<uint8_t> Camera::ConfigurationDescriptor() const { return configDescriptor_; }

// Status uses PeekStatus rather than a device read's QueryStatus, and command and port give their
// stored byte.
uint8_t Camera::Register(uint8_t reg) const
{
    std::lock_guard lock(mutex_);
    switch (reg) {
    case kRegStatus: return still_->PeekStatus();
    case kRegMemDone: return still_->MemoryWriteDone() ? 1 : 0;
    default: return regs_[reg];
    }
}

std::array<uint8_t, 256> Camera::Registers() const
{
    std::lock_guard lock(mutex_);
    return regs_;
}

uint8_t Camera::SensorRegister(uint8_t reg) const
{
    std::lock_guard lock(mutex_);
    return sensor_[reg];
}

uint16_t Camera::Exposure() const
{
    std::lock_guard lock(mutex_);
    return static_cast<uint16_t>((sensor_[3] << 8) | sensor_[4]);
}

PictureSettings Camera::Settings() const
{
    std::lock_guard lock(mutex_);
    return SettingsFromRegisters(regs_.data(), sensor_.data(), config_.unityExposure);
}

std::vector<uint8_t> Camera::Table(uint8_t select) const
{
    std::lock_guard lock(mutex_);
    return tables_[select];
}

std::vector<LoggedMessage> Camera::Messages() const
{
    std::lock_guard lock(mutex_);
    return {log_.begin(), log_.end()};
}

void Camera::ClearMessages()
{
    std::lock_guard lock(mutex_);
    log_.clear();
}

bool Camera::Configured() const
{
    std::lock_guard lock(mutex_);
    return configured_;
}

uint8_t Camera::AlternateSetting() const
{
    std::lock_guard lock(mutex_);
    return alternate_;
}

bool Camera::VideoOn() const
{
    std::lock_guard lock(mutex_);
    return VideoOnLocked();
}

uint64_t Camera::FramesStarted() const
{
    std::lock_guard lock(mutex_);
    return framesStarted_;
}

std::vector<uint8_t> Camera::LastFrame() const
{
    std::lock_guard lock(mutex_);
    return lastFrame_;
}

std::vector<uint8_t> Camera::LastFramePicture() const
{
    std::lock_guard lock(mutex_);
    return frames_->Picture();
}

std::vector<StoredPicture> Camera::StoredPictures() const
{
    std::lock_guard lock(mutex_);
    return still_->Pictures();
}

bool Camera::AddStoredPicture(std::vector<uint8_t> jpeg)
{
    std::lock_guard lock(mutex_);
    return still_->AddPicture(std::move(jpeg));
}

// An address past the end gives an empty result and a length past the end is cut.
std::vector<uint8_t> Camera::Memory(size_t address, size_t length) const
{
    std::lock_guard lock(mutex_);
    const auto memory = still_->Memory();
    if (address >= memory.size()) return {};
    length = std::min(length, memory.size() - address);
    return {memory.begin() + address, memory.begin() + address + length};
}

// Addresses wrap around the port, so a read past its end continues from byte 0.
std::vector<uint8_t> Camera::PortBytes(size_t address, size_t length) const
{
    std::lock_guard lock(mutex_);
    const auto port = still_->Port();
    std::vector<uint8_t> out(length);
    for (size_t i = 0; i < length; ++i) out[i] = port[(address + i) % port.size()];
    return out;
}

std::vector<uint8_t> Camera::LastCommand() const
{
    std::lock_guard lock(mutex_);
    return still_->LastCommand();
}

size_t Camera::MemoryBytesReceived() const
{
    std::lock_guard lock(mutex_);
    return memoryBytes_;
}

// ---- Faults -------------------------------------------------------------------------------

void Camera::StallEndpoint(uint8_t endpoint)
{
    std::lock_guard lock(mutex_);
    stalled_[endpoint] = true;
}

void Camera::SilenceEndpoint(uint8_t endpoint, bool silent)
{
    std::lock_guard lock(mutex_);
    silent_[endpoint] = silent;
}

void Camera::ShortenReplies(uint8_t endpoint, size_t bytes)
{
    std::lock_guard lock(mutex_);
    shortReplies_[endpoint] = bytes;
}

// Replaces any earlier iso fault and its remaining count; 0 packets turns it off.
void Camera::InjectIsoFault(UsbIsoOutcome outcome, uint32_t packets)
{
    std::lock_guard lock(mutex_);
    isoFault_ = outcome;
    isoFaultPackets_ = packets;
}

// Queues frames copies of the fault behind those already waiting.
void Camera::InjectFrameFault(FrameFault fault, uint32_t frames)
{
    std::lock_guard lock(mutex_);
    frameFaults_.insert(frameFaults_.end(), frames, fault);
}

void Camera::ClearFaults()
{
    std::lock_guard lock(mutex_);
    stalled_.fill(false);
    silent_.fill(false);
    shortReplies_.fill(std::nullopt);
    isoFaultPackets_ = 0;
    frameFaults_.clear();
    stalledMessage_.clear();
}

// Arms a one-shot stall for the next message starting with prefix; an empty prefix disarms it.
void Camera::StallMessage(std::vector<uint8_t> prefix)
{
    std::lock_guard lock(mutex_);
    stalledMessage_ = std::move(prefix);
}

// onUnplug runs after the lock is released, so it may call the camera's locking methods.
void Camera::Unplug()
{
    {
        std::lock_guard lock(mutex_);
        plugged_ = false;
        configured_ = false;
        AbandonFrameLocked();
    }
    if (config_.onUnplug) config_.onUnplug();
}

// A bus reset plus plugging in again; silence, short replies and injected faults stay.
void Camera::Replug()
{
    std::lock_guard lock(mutex_);
    plugged_ = true;
    configured_ = false;
    alternate_ = 0;
    stalled_.fill(false);
    ResetBridgeLocked();
}

bool Camera::Plugged() const
{
    std::lock_guard lock(mutex_);
    return plugged_;
}

}  // namespace nimbra::camsim
