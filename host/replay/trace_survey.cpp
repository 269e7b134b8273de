/*
 * Walks a USB trace once with UsbTraceReader and builds a table of devices by bus and device
 * address. For each device it counts records, tracks submissions that never complete, and keeps
 * the first device descriptor, the longest configuration descriptor, whether a SET_CONFIGURATION
 * was sent, and the first IN endpoint whose completed data holds a frame marker. After the pass it
 * picks the camera and records in the survey why a replay cannot start or cannot be exact.
 * PacketsOf splits a recorded isochronous transfer into packet views, and EndpointPacketSize reads
 * wMaxPacketSize from a configuration descriptor; both are standalone helpers.
 */
#include "host/replay/trace_survey.h"

#include <algorithm>
#include <cstdio>
#include <unordered_set>

#include "host/camsim/frame_format.h"
#include "host/replay/recorded_transfer.h"
#include "platform/usb_bus.h"

namespace nimbra::replay {

namespace {

// Once this many distinct addresses are tabled, records of any new address are skipped by
// SurveyTrace.
constexpr size_t kMaxDevices = 256;        // more than a bus can hold
// Submissions tracked while waiting for their completion; beyond this, further ones are not
// tracked and the end-of-trace caveat is raised anyway.
constexpr size_t kMaxTrackedInFlight = 4096;

// Returns the entry for an address, appending a zeroed one on first sight so devices stay in order
// of first appearance; nullptr when the address is new and the table is full. A later append may
// reallocate the vector, so the pointer should not be held across calls.
SurveyedDevice* Find(std::vector<SurveyedDevice>& devices, uint16_t bus, uint16_t device)
{
    for (SurveyedDevice& d : devices) {
        if (d.address.bus == bus && d.address.device == device) return &d;
    }
    if (devices.size() >= kMaxDevices) return nullptr;
    devices.push_back({});
    devices.back().address = {bus, device};
    return &devices.back();
}

// A control IN completion's data tells what it is: descriptors start with their length and type.
void NoteDescriptor(const UsbRecord& record, SurveyedDevice* device)
{
    // Rejects data whose first byte, the descriptor's own length, claims more than was returned.
    if (record.data.size() < 2 || record.data[0] > record.data.size()) return;
    // Only the first complete 18-byte device descriptor is kept; a later one does not replace it.
    if (record.data[1] == USB_DEVICE_DESCRIPTOR_TYPE && record.data[0] == 18 && record.data.size() == 18 &&
        device->deviceDescriptor.empty()) {
        device->deviceDescriptor.assign(record.data.begin(), record.data.end());
    } else if (record.data[1] == USB_CONFIGURATION_DESCRIPTOR_TYPE && record.data[0] >= 9 &&
               record.data.size() > device->configDescriptor.size()) {
        // A longer configuration read replaces a shorter one, so a 9-byte header read followed by
        // a 34-byte full read leaves the 34 bytes.
        device->configDescriptor.assign(record.data.begin(), record.data.end());
    }
}

void NoteVideo(const UsbRecord& record, SurveyedDevice* device)
{
    // Only the first qualifying transfer counts: once videoEndpoint is set, every later call
    // returns here. It also needs an IN completion with at least 6 bytes.
    if (device->videoEndpoint != 0 || record.kind != 'C' || !(record.endpoint & 0x80) || record.data.size() < 6) return;
    const bool bulk = record.transferType == kTransferBulk;
    if (!bulk && record.transferType != kTransferIsochronous) return;
    // FindFrameMarker answers a position at or past the end when the data holds no marker; such
    // transfers are not taken as video.
    if (camsim::FindFrameMarker(record.data, 0, bulk) >= record.data.size()) return;
    device->videoEndpoint = record.endpoint;
    device->videoTransferType = record.transferType;
    // Index of that completion record, so the video start refers back into the trace by position.
    device->videoStart = record.index;
}

}  // namespace

std::optional<DeviceAddress> ParseDeviceAddress(const std::string& text)
{
    unsigned bus = 0;
    unsigned device = 0;
    char extra = 0;
    // The trailing %c catches anything after the device number, so "1.2x" yields 3 conversions and
    // is refused, as are values above 16 bits.
    if (std::sscanf(text.c_str(), "%u.%u%c", &bus, &device, &extra) != 2 || bus > 0xFFFF || device > 0xFFFF) {
        return std::nullopt;
    }
    return DeviceAddress{static_cast<uint16_t>(bus), static_cast<uint16_t>(device)};
}

bool SurveyTrace(const TraceSource& source, std::optional<DeviceAddress> wanted, TraceSurvey* survey,
                 std::string* error)
{
    UsbTraceReader reader;
    if (!reader.Open(source, error)) return false;
    *survey = TraceSurvey{};
    survey->format = reader.Format();

    // Outstanding submissions, keyed by the whole triple so that a completion with the same id on
    // another device does not clear them.
    struct Flight {
        uint64_t id;
        uint16_t bus;
        uint16_t device;
        bool operator==(const Flight& o) const { return id == o.id && bus == o.bus && device == o.device; }
    };
    struct FlightHash {
        size_t operator()(const Flight& f) const { return std::hash<uint64_t>()(f.id ^ (uint64_t(f.bus) << 48) ^ f.device); }
    };
    std::unordered_set<Flight, FlightHash> inFlight;
    bool inFlightOverflow = false;

    UsbRecord record;
    for (;;) {
        const UsbTraceReader::Step step = reader.Next(&record);
        // A cut file ends the loop like a normal end, but its reason is kept for the caveat below.
        if (step == UsbTraceReader::Step::Cut) survey->cutReason = reader.Error();
        if (step != UsbTraceReader::Step::Record) break;
        SurveyedDevice* device = Find(survey->devices, record.bus, record.device);
        // Records of devices beyond the table's limit are skipped entirely.
        if (device == nullptr) continue;
        ++device->records;
        const Flight flight{record.id, record.bus, record.device};
        if (record.kind == 'S') {
            if (inFlight.size() < kMaxTrackedInFlight) {
                inFlight.insert(flight);
            } else {
                inFlightOverflow = true;
            }
            if (record.hasSetup && record.setup[0] == 0 && record.setup[1] == USB_REQUEST_SET_CONFIGURATION) {
                device->setConfiguration = true;
            }
        } else {
            // Every non-submission record, completion or error event, clears its submission; an
            // untracked id erases nothing.
            inFlight.erase(flight);
            // Descriptors are taken only from successful control completions.
            if (record.kind == 'C' && record.transferType == kTransferControl && record.status == 0) {
                NoteDescriptor(record, device);
            }
            // Called for every non-submission record; NoteVideo itself keeps only IN completions.
            NoteVideo(record, device);
        }
    }
    survey->records = reader.RecordsRead();
    // Leftover submissions are charged to their device. Untracked ones after an overflow are not
    // counted, which is why the caveat below also tests inFlightOverflow.
    for (const Flight& flight : inFlight) {
        if (SurveyedDevice* device = Find(survey->devices, flight.bus, flight.device)) ++device->inFlightAtEnd;
    }

    // The camera: the device asked for, else the busiest device whose descriptors are recorded.
    for (size_t i = 0; i < survey->devices.size(); ++i) {
        const SurveyedDevice& d = survey->devices[i];
        // With an address given, only an exact match is chosen, even one without descriptors; no
        // match leaves camera empty.
        if (wanted) {
            if (d.address.bus == wanted->bus && d.address.device == wanted->device) survey->camera = i;
            continue;
        }
        const bool described = !d.deviceDescriptor.empty();
        // Without one, the first device starts as best. A described device beats an undescribed
        // one, and between equals the one with more records wins, with ties keeping the earlier.
        // For example, A undescribed with 500 records against B described with 50 picks B.
        if (!survey->camera) {
            survey->camera = i;
            continue;
        }
        const SurveyedDevice& best = survey->devices[*survey->camera];
        const bool bestDescribed = !best.deviceDescriptor.empty();
        if ((described && !bestDescribed) || (described == bestDescribed && d.records > best.records)) survey->camera = i;
    }

    const SurveyedDevice* camera = survey->Camera();
    // No camera leaves nothing further to examine, yet the survey still succeeds.
    if (camera == nullptr) {
        survey->unreplayable.push_back(wanted ? "the trace holds no traffic of device " + std::to_string(wanted->bus) +
                                                    "." + std::to_string(wanted->device)
                                              : "the trace holds no USB transfer");
        return true;
    }
    // The message names the first missing item, checked in order: device descriptor, configuration
    // descriptor, then SET_CONFIGURATION.
    if (camera->deviceDescriptor.empty() || camera->configDescriptor.empty() || !camera->setConfiguration) {
        survey->unreplayable.push_back(
            "the trace starts after the device was configured: its " +
            std::string(camera->deviceDescriptor.empty() ? "device descriptor"
                        : camera->configDescriptor.empty() ? "configuration descriptor"
                                                           : "SET_CONFIGURATION") +
            " is not recorded, so the driver's start cannot be answered");
    }
    if (!survey->cutReason.empty()) {
        survey->caveats.push_back(survey->cutReason + "; the replay ends there");
    }
    // The overflow flag raises this even when no tracked submission of the camera remains, so the
    // count shown can be 0.
    if (camera->inFlightAtEnd != 0 || inFlightOverflow) {
        survey->caveats.push_back("the trace ends mid-transfer: " + std::to_string(camera->inFlightAtEnd) +
                                  " submission(s) of the device have no completion; a request reaching one of "
                                  "them is not answered");
    }
    // Only the 48-byte usbmon layout lacks packet descriptors, so only there are isochronous
    // packets split by guesswork.
    if (survey->format == TraceFormat::Usbmon && camera->videoTransferType == kTransferIsochronous &&
        camera->videoEndpoint != 0) {
        survey->caveats.push_back("isochronous packet lengths and statuses are not recorded in this format: packets "
                                  "are cut at the endpoint's packet size, exact only where a transfer's data has no gap");
    }
    return true;
}

// The views are spans into transfer.inData, so they are valid only while the transfer's data is.
void PacketsOf(const RecordedTransfer& transfer, uint32_t slotSize, std::vector<PacketView>* packets, bool* guessed)
{
    packets->clear();
    *guessed = false;
    const std::span<const uint8_t> data(transfer.inData);
    if (transfer.hasIsoDescriptors) {
        for (const IsoPacketRecord& p : transfer.packets) {
            PacketView view;
            view.status = p.status;
            // A packet is clipped to the data present: with 1000 captured bytes, a packet at
            // offset 900 of length 200 gets 100 bytes and cut set. A packet starting past the end
            // gets no bytes, and is cut unless its length is 0.
            if (p.offset < data.size()) {
                const size_t room = data.size() - p.offset;
                view.bytes = data.subspan(p.offset, std::min<size_t>(p.length, room));
                view.cut = p.length > room;
            } else {
                view.cut = p.length != 0;
            }
            packets->push_back(view);
        }
        return;
    }
    // Without descriptors or a slot size nothing can be split, so packets stays empty.
    if (slotSize == 0) return;
    // No descriptors: slots of the endpoint's packet size.
    size_t count = transfer.packetCount != 0 ? transfer.packetCount : (data.size() + slotSize - 1) / slotSize;
    count = std::min<size_t>(count, 1024);
    *guessed = data.size() != transfer.actualLength;
    for (size_t i = 0; i < count; ++i) {
        PacketView view;
        const size_t offset = i * slotSize;
        // Slots past the data stay empty, as when the packet count exceeds what the captured bytes
        // cover.
        if (offset < data.size()) view.bytes = data.subspan(offset, std::min<size_t>(slotSize, data.size() - offset));
        packets->push_back(view);
    }
}

uint32_t EndpointPacketSize(const std::vector<uint8_t>& config, uint8_t interface, uint8_t alternate, uint8_t endpoint)
{
    bool inside = false;
    // Walks descriptors by their own length byte; a length under 2 or one running past the buffer
    // stops the walk and gives 0.
    for (size_t at = 0; at + 2 <= config.size();) {
        const uint8_t length = config[at];
        if (length < 2 || at + length > config.size()) break;
        const uint8_t type = config[at + 1];
        if (type == USB_INTERFACE_DESCRIPTOR_TYPE && length >= 9) {
            // Each interface descriptor resets the match, so only endpoints following the wanted
            // interface and alternate are considered.
            inside = config[at + 2] == interface && config[at + 3] == alternate;
        } else if (type == USB_ENDPOINT_DESCRIPTOR_TYPE && length >= 7 && inside && config[at + 2] == endpoint) {
            // Bits 11 and up of wMaxPacketSize are dropped: 0x1400 gives 0x400, which is 1024
            // bytes.
            return static_cast<uint32_t>(config[at + 4] | config[at + 5] << 8) & 0x7FF;
        }
        at += length;
    }
    return 0;
}

}  // namespace nimbra::replay
