// One pass over a trace before it is replayed or summarised: which devices it holds, which one
// is the camera, the camera's descriptors as recorded, where its video is and where it starts,
// and what in the trace cannot be replayed. Streams the file; keeps only the descriptors and a
// bounded table of devices.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/replay/usb_trace_reader.h"

namespace nimbra::replay {

struct DeviceAddress {
    uint16_t bus = 0;
    uint16_t device = 0;
};
// "BUS.DEVICE", e.g. "1.2"; nothing for anything else.
std::optional<DeviceAddress> ParseDeviceAddress(const std::string& text);

struct SurveyedDevice {
    DeviceAddress address;
    uint64_t records = 0;
    std::vector<uint8_t> deviceDescriptor;  // 18 bytes as the device returned them, or empty
    std::vector<uint8_t> configDescriptor;  // the longest configuration descriptor returned
    bool setConfiguration = false;          // a SET_CONFIGURATION is recorded
    uint8_t videoEndpoint = 0;              // 0: no frame marker seen in its IN data
    uint8_t videoTransferType = kTransferIsochronous;
    uint64_t videoStart = 0;                // completion record of the first transfer with a marker
    uint64_t inFlightAtEnd = 0;             // submissions the trace never completes
};

struct TraceSurvey {
    TraceFormat format = TraceFormat::UsbmonMmapped;
    uint64_t records = 0;
    std::vector<SurveyedDevice> devices;  // in order of first appearance
    std::optional<size_t> camera;         // index into devices
    std::string cutReason;                // the file ends inside a record: where and why
    // Why the camera's traffic cannot be replayed (empty when it can).
    std::vector<std::string> unreplayable;
    // What a replay cannot reproduce exactly, although it runs.
    std::vector<std::string> caveats;

    const SurveyedDevice* Camera() const { return camera ? &devices[*camera] : nullptr; }
};

// Surveys the trace. The camera is `device` when given, else the device whose descriptors are
// recorded with the most records. False with *error when the file cannot be read at all.
bool SurveyTrace(const TraceSource& source, std::optional<DeviceAddress> device, TraceSurvey* survey,
                 std::string* error);

// The isochronous packets of a completed transfer as (status, bytes) views into its data.
// Without recorded descriptors (189), packets are taken as `slotSize` bytes at i × slotSize:
// exact when the data holds no gap (its captured length equals the transfer's length), a guess
// otherwise (`*guessed` set).
struct PacketView {
    int32_t status = 0;
    std::span<const uint8_t> bytes;
    bool cut = false;  // the recorded data ends before the packet's length
};
struct RecordedTransfer;
void PacketsOf(const RecordedTransfer& transfer, uint32_t slotSize, std::vector<PacketView>* packets,
               bool* guessed);

// The wMaxPacketSize of `endpoint` in alternate setting `alternate` of interface `interface`,
// read from a configuration descriptor; 0 when it has none.
uint32_t EndpointPacketSize(const std::vector<uint8_t>& config, uint8_t interface, uint8_t alternate,
                            uint8_t endpoint);

}  // namespace nimbra::replay
