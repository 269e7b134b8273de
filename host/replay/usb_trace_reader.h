// Reads a USB capture one record at a time, through libpcap, into one form for every format:
//   LINKTYPE_USB_LINUX_MMAPPED (220)  usbmon: 64-byte header, isochronous descriptors, data
//                                      (what `--trace` writes)
//   LINKTYPE_USB_LINUX (189)          older usbmon: 48-byte header and data, no isochronous
//                                      descriptors (packet lengths and statuses are not known)
//   LINKTYPE_USBPCAP (249)            the Windows capture tool: a packet header, per-packet
//                                      isochronous records, control transfers in stages
// Nothing is kept beyond the current record: memory does not grow with the trace. Every field
// is checked against the bytes the record holds before it is read.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

struct pcap;

namespace nimbra::replay {

enum class TraceFormat {
    UsbmonMmapped,  // 220
    Usbmon,         // 189
    UsbPcap,        // 249
};
const char* TraceFormatName(TraceFormat format);

// Linux usbmon transfer types, used for every format.
enum UsbTransferType : uint8_t {
    kTransferIsochronous = 0,
    kTransferInterrupt = 1,
    kTransferControl = 2,
    kTransferBulk = 3,
};

struct IsoPacketRecord {
    int32_t status = 0;  // negative errno, 0 for success
    uint32_t offset = 0;
    uint32_t length = 0;
};

// One event of the trace. `data` and `iso` are valid until the next call to Next().
struct UsbRecord {
    uint64_t index = 0;  // position in the file, from 1 (as tshark numbers frames)
    char kind = 'S';     // 'S' submission, 'C' completion, 'E' refused at submission
    uint64_t id = 0;     // the same for a transfer's submission and its completion
    uint16_t bus = 0;
    uint16_t device = 0;
    uint8_t transferType = kTransferBulk;
    uint8_t endpoint = 0;  // address with the direction bit
    bool hasSetup = false;
    uint8_t setup[8] = {};
    int32_t status = 0;         // negative errno; -EINPROGRESS on a submission
    uint32_t length = 0;        // requested (submission) or actual (completion) length
    bool lengthKnown = true;    // false where the format does not record it
    std::span<const uint8_t> data;  // the captured data
    bool dataCut = false;       // the record holds fewer data bytes than it says it carries
    int64_t timeMicroseconds = 0;
    int32_t startFrame = 0;
    int32_t errorCount = 0;
    uint32_t packetCount = 0;         // isochronous packets the transfer has
    bool hasIsoDescriptors = false;   // per-packet offset, length and status are recorded
    std::span<const IsoPacketRecord> iso;
};

// Where a trace comes from: a file, or bytes in memory (the fuzzer, tests).
struct TraceSource {
    std::string path;
    std::span<const uint8_t> bytes;
};

class UsbTraceReader {
public:
    UsbTraceReader() = default;
    ~UsbTraceReader();
    UsbTraceReader(const UsbTraceReader&) = delete;
    UsbTraceReader& operator=(const UsbTraceReader&) = delete;

    // Opens the trace; false with *error for a file that cannot be read, is not a capture, or
    // has a link type other than the three above.
    bool Open(const TraceSource& source, std::string* error);

    enum class Step {
        Record,  // *record holds the next record
        End,     // the file ended cleanly
        Cut,     // the file ends inside a record (Error() says where)
    };
    Step Next(UsbRecord* record);

    TraceFormat Format() const { return format_; }
    const std::string& Error() const { return error_; }
    // Records read so far, including ones of no USB meaning.
    uint64_t RecordsRead() const { return index_; }

private:
    bool Decode(std::span<const uint8_t> bytes, UsbRecord* record);
    bool DecodeUsbmon(std::span<const uint8_t> bytes, size_t headerSize, UsbRecord* record);
    bool DecodeUsbPcap(std::span<const uint8_t> bytes, UsbRecord* record);

    pcap* handle_ = nullptr;
    TraceFormat format_ = TraceFormat::UsbmonMmapped;
    uint64_t index_ = 0;
    std::string error_;
    std::vector<IsoPacketRecord> iso_;
};

}  // namespace nimbra::replay
