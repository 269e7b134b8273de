/*
 * Pairs a trace's submission and completion records for one device into transfers. Next pulls
 * records from the trace reader, drops those of other devices or unwanted types, and hands each
 * submission to Submit, which parks it in inFlight_ under its record id. A completion goes to
 * Complete, which takes the matching parked entry out or builds one from the completion alone.
 * Direction decides which record's bytes are kept: submissions keep OUT and control data,
 * completions keep IN and isochronous data.
 */
#include "host/replay/recorded_transfer.h"

#include <algorithm>
#include <cstring>

namespace nimbra::replay {

namespace {

void CopyCommon(const UsbRecord& record, RecordedTransfer* transfer)
{
    transfer->transferType = record.transferType;
    transfer->endpoint = record.endpoint;
    if (record.hasSetup) {
        transfer->hasSetup = true;
        // For control transfers the endpoint becomes only the direction bit of bmRequestType, so a
        // device-to-host request reads as 0x80 and In() holds.
        std::memcpy(transfer->setup, record.setup, 8);
        transfer->endpoint = record.setup[0] & 0x80;
    }
}

}  // namespace

TransferReader::TransferReader(uint16_t bus, uint16_t device, Wanted wanted)
    : bus_(bus), device_(device), wanted_(std::move(wanted))
{
}

bool TransferReader::Open(const TraceSource& source, std::string* error)
{
    return reader_.Open(source, error);
}

bool TransferReader::Next(RecordedTransfer* transfer)
{
    UsbRecord record;
    while (!ended_) {
        const UsbTraceReader::Step step = reader_.Next(&record);
        // Any step other than a record ends reading for good; only a cut trace leaves a reason.
        if (step != UsbTraceReader::Step::Record) {
            if (step == UsbTraceReader::Step::Cut) cutReason_ = reader_.Error();
            ended_ = true;
            break;
        }
        if (record.bus != bus_ || record.device != device_) continue;
        // Filtering uses the same endpoint CopyCommon will store, so a control IN is offered to
        // wanted as 0x80.
        const uint8_t endpoint = record.hasSetup ? static_cast<uint8_t>(record.setup[0] & 0x80) : record.endpoint;
        if (!wanted_(record.transferType, endpoint)) continue;
        if (record.kind == 'S') {
            Submit(record);
            // With kMaxInFlight 64, the 65th unmatched submission pushes the size to 65 and the
            // oldest leaves with completeIndex 0.
            if (inFlight_.size() <= kMaxInFlight) continue;
            // Far more in flight than any driver keeps: the oldest is taken as never completed.
            *transfer = std::move(inFlight_.front().transfer);
            inFlight_.erase(inFlight_.begin());
            return true;
        }
        Complete(record, transfer);
        return true;
    }
    // After the trace ends, each call returns one leftover, oldest submission first.
    if (inFlight_.empty()) return false;
    *transfer = std::move(inFlight_.front().transfer);
    inFlight_.erase(inFlight_.begin());
    return true;
}

void TransferReader::Submit(const UsbRecord& record)
{
    InFlight entry{record.id, {}};
    RecordedTransfer& transfer = entry.transfer;
    transfer.submitIndex = record.index;
    transfer.submitTime = record.timeMicroseconds;
    CopyCommon(record, &transfer);
    transfer.requestedLength = record.length;
    transfer.requestedLengthKnown = record.lengthKnown;
    if (!transfer.In() || record.transferType == kTransferControl) {
        transfer.outData.assign(record.data.begin(), record.data.end());
    }
    transfer.packetCount = record.packetCount;
    transfer.dataCut = record.dataCut;
    inFlight_.push_back(std::move(entry));
}

// The transfer the completion (or refusal) ends: its submission when one is in flight with the
// same id, else a transfer whose submission the trace does not hold.
void TransferReader::Complete(const UsbRecord& record, RecordedTransfer* transfer)
{
    auto match = std::find_if(inFlight_.begin(), inFlight_.end(), [&](const InFlight& f) { return f.id == record.id; });
    if (match != inFlight_.end()) {
        *transfer = std::move(match->transfer);
        inFlight_.erase(match);
    } else {
        *transfer = RecordedTransfer{};
        CopyCommon(record, transfer);
    }
    transfer->completeIndex = record.index;
    transfer->completeTime = record.timeMicroseconds;
    transfer->refused = record.kind == 'E';
    transfer->status = record.status;
    transfer->actualLength = record.length;
    if (transfer->In() || record.transferType == kTransferIsochronous) {
        transfer->inData.assign(record.data.begin(), record.data.end());
    }
    transfer->packets.assign(record.iso.begin(), record.iso.end());
    transfer->hasIsoDescriptors = record.hasIsoDescriptors;
    // A completion reporting no packet count keeps the count the submission gave.
    if (record.packetCount != 0) transfer->packetCount = record.packetCount;
    transfer->errorCount = record.errorCount;
    transfer->startFrame = record.startFrame;
    transfer->dataCut = transfer->dataCut || record.dataCut;
}

}  // namespace nimbra::replay
