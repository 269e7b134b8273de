// Transfers of one device, each its submission and completion records paired, read from a
// trace in the order they completed. A reader keeps only the transfers in flight (at most
// kMaxInFlight); memory does not grow with the trace.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/replay/usb_trace_reader.h"

namespace nimbra::replay {

struct RecordedTransfer {
    uint64_t submitIndex = 0;    // record of the submission; 0 when the trace began after it
    uint64_t completeIndex = 0;  // record of the completion; 0 when the trace ends before it
    int64_t submitTime = 0;      // microseconds
    int64_t completeTime = 0;
    uint8_t transferType = kTransferBulk;
    uint8_t endpoint = 0;  // address with the direction bit
    bool hasSetup = false;
    uint8_t setup[8] = {};
    uint32_t requestedLength = 0;
    bool requestedLengthKnown = false;
    std::vector<uint8_t> outData;  // host to device: the data of the submission
    bool refused = false;          // refused at submission ('E'): it never reached the device
    int32_t status = 0;            // of the completion: negative errno, 0 for success
    uint32_t actualLength = 0;
    std::vector<uint8_t> inData;   // device to host: the data of the completion
    // Isochronous: the packets as the completion reports them (offsets into inData).
    std::vector<IsoPacketRecord> packets;
    bool hasIsoDescriptors = false;
    uint32_t packetCount = 0;
    int32_t errorCount = 0;
    int32_t startFrame = 0;
    bool dataCut = false;  // a record of it holds fewer data bytes than it carried

    bool In() const { return (endpoint & 0x80) != 0; }
    bool Completed() const { return completeIndex != 0; }
};

// The transfers of one device (bus and device number) for which `wanted(transferType,
// endpoint)` holds; the others are passed over without copying their data.
class TransferReader {
public:
    using Wanted = std::function<bool(uint8_t transferType, uint8_t endpoint)>;

    TransferReader(uint16_t bus, uint16_t device, Wanted wanted);

    bool Open(const TraceSource& source, std::string* error);
    // The next transfer in completion order; refused submissions come as they appear. At the
    // end of the trace, the transfers still in flight come in submission order with
    // completeIndex 0. False when nothing is left.
    bool Next(RecordedTransfer* transfer);

    TraceFormat Format() const { return reader_.Format(); }
    // Set once the trace ended inside a record: why.
    const std::string& CutReason() const { return cutReason_; }
    uint64_t RecordsRead() const { return reader_.RecordsRead(); }

    static constexpr size_t kMaxInFlight = 64;

private:
    void Submit(const UsbRecord& record);
    void Complete(const UsbRecord& record, RecordedTransfer* transfer);

    UsbTraceReader reader_;
    uint16_t bus_;
    uint16_t device_;
    Wanted wanted_;
    struct InFlight {
        uint64_t id;
        RecordedTransfer transfer;
    };
    std::vector<InFlight> inFlight_;  // in submission order
    bool ended_ = false;
    std::string cutReason_;
};

}  // namespace nimbra::replay
