// Layouts, all little-endian (libpcap puts a usbmon header written on a big-endian machine
// into host order, and USBPcap is little-endian by definition):
//
// usbmon (189: the first 48 bytes only; 220: all 64, then 16 bytes per isochronous descriptor)
//   0 id u64 | 8 type 'S','C','E' | 9 transfer type | 10 endpoint | 11 device | 12 bus u16
//   14 setup flag (0: setup bytes present) | 15 data flag | 16 seconds s64 | 24 microseconds s32
//   28 status s32 | 32 length u32 | 36 captured data length u32
//   40 setup[8], or for isochronous: error count s32, descriptor count s32
//   48 interval s32 | 52 start frame s32 | 56 transfer flags u32 | 60 descriptor count u32
//   descriptor: status s32, offset u32, length u32, padding u32
//
// USBPcap (249): header length u16 | irp id u64 | USBD status u32 | URB function u16
//   | info u8 (bit 0: completion) | bus u16 | device u16 | endpoint u8 | transfer type u8
//   | data length u32 (27 bytes); isochronous adds start frame, packet count, error count (u32
//   each) and per packet offset, length, USBD status (u32 each); control adds the stage byte
//   (0 setup, 1 data, 2 status, 3 complete). The data follows at the header length.
#include "host/replay/usb_trace_reader.h"

#include <pcap/pcap.h>

#include <cerrno>
#include <cstring>

#include "host/usbbus/usbmon_trace.h"

namespace nimbra::replay {

namespace {

// Link-layer types this reader accepts; any other makes Open fail.
constexpr int kLinkTypeUsbLinux = 189;
constexpr int kLinkTypeUsbLinuxMmapped = 220;
constexpr int kLinkTypeUsbPcap = 249;

// The shorter usbmon layout lacks interval, start frame, transfer flags and the descriptor count.
constexpr size_t kUsbmonLegacyHeader = 48;
constexpr size_t kUsbmonMmappedHeader = 64;
constexpr size_t kUsbmonDescriptorSize = 16;

// Fixed USBPcap header; isochronous records add three u32 fields, and each packet entry is three
// u32.
constexpr size_t kUsbPcapHeader = 27;
constexpr size_t kUsbPcapIsoHeader = kUsbPcapHeader + 12;
constexpr size_t kUsbPcapIsoPacket = 12;
// Stage 2, status, has no constant because DecodeUsbPcap passes those records over.
constexpr uint8_t kUsbPcapStageSetup = 0;
constexpr uint8_t kUsbPcapStageData = 1;
constexpr uint8_t kUsbPcapStageComplete = 3;

// These read little-endian fields; the caller must have checked that at plus the field's width
// lies inside b.
uint16_t Le16(std::span<const uint8_t> b, size_t at)
{
    return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}
uint32_t Le32(std::span<const uint8_t> b, size_t at)
{
    return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
           static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
uint64_t Le64(std::span<const uint8_t> b, size_t at)
{
    return static_cast<uint64_t>(Le32(b, at)) | static_cast<uint64_t>(Le32(b, at + 4)) << 32;
}

}  // namespace

const char* TraceFormatName(TraceFormat format)
{
    switch (format) {
    case TraceFormat::UsbmonMmapped: return "usbmon (LINKTYPE_USB_LINUX_MMAPPED, 220)";
    case TraceFormat::Usbmon: return "usbmon without isochronous descriptors (LINKTYPE_USB_LINUX, 189)";
    case TraceFormat::UsbPcap: return "USBPcap (LINKTYPE_USBPCAP, 249)";
    }
    return "unknown";
}

UsbTraceReader::~UsbTraceReader()
{
    // Both failing paths of Open leave handle_ null, so only a fully opened handle is closed here.
    if (handle_ != nullptr) pcap_close(handle_);
}

bool UsbTraceReader::Open(const TraceSource& source, std::string* error)
{
    char message[PCAP_ERRBUF_SIZE] = {};
    // A path is read directly; otherwise the in-memory bytes are wrapped as a FILE so libpcap can
    // read them as a stream.
    if (!source.path.empty()) {
        handle_ = pcap_open_offline_with_tstamp_precision(source.path.c_str(), PCAP_TSTAMP_PRECISION_MICRO, message);
    } else {
        // libpcap reads a stream; the bytes are lent to it for the reader's life.
        FILE* file = fmemopen(const_cast<uint8_t*>(source.bytes.data()), source.bytes.size(), "rb");
        if (file == nullptr) {
            *error = "cannot read the trace from memory";
            return false;
        }
        handle_ = pcap_fopen_offline_with_tstamp_precision(file, PCAP_TSTAMP_PRECISION_MICRO, message);
        // Without a handle, the FILE is closed here so it does not outlive the failed open.
        if (handle_ == nullptr) std::fclose(file);
    }
    if (handle_ == nullptr) {
        *error = std::string(source.path.empty() ? "trace" : source.path) + ": " + message;
        return false;
    }
    // The link type fixes which decoder Decode uses for every record.
    switch (pcap_datalink(handle_)) {
    case kLinkTypeUsbLinuxMmapped: format_ = TraceFormat::UsbmonMmapped; break;
    case kLinkTypeUsbLinux: format_ = TraceFormat::Usbmon; break;
    case kLinkTypeUsbPcap: format_ = TraceFormat::UsbPcap; break;
    default:
        *error = std::string(source.path.empty() ? "trace" : source.path) + ": link type " +
                 std::to_string(pcap_datalink(handle_)) + " is not a USB capture (220, 189 or 249)";
        // Closing and nulling the handle keeps the destructor from closing it a second time and
        // makes Next report End.
        pcap_close(handle_);
        handle_ = nullptr;
        return false;
    }
    return true;
}

UsbTraceReader::Step UsbTraceReader::Next(UsbRecord* record)
{
    // A reader that never opened, or whose open failed, is simply at its end.
    if (handle_ == nullptr) return Step::End;
    for (;;) {
        pcap_pkthdr* header = nullptr;
        const u_char* bytes = nullptr;
        const int result = pcap_next_ex(handle_, &header, &bytes);
        // libpcap reports the end of a savefile with this value.
        if (result == PCAP_ERROR_BREAK) return Step::End;
        // Any other result other than 1 is a read error; the count in the message is of records
        // read so far, rejected ones included.
        if (result != 1) {
            error_ = "the trace is cut after record " + std::to_string(index_) + ": " + pcap_geterr(handle_);
            return Step::Cut;
        }
        // The index counts every pcap record, including those Decode rejects, so it is the
        // record's 1-based position in the file.
        ++index_;
        *record = UsbRecord{};
        record->index = index_;
        // Microsecond precision was requested at open, so tv_usec is in microseconds: 12 s and 345
        // µs give 12000345.
        record->timeMicroseconds = static_cast<int64_t>(header->ts.tv_sec) * 1000000 + header->ts.tv_usec;
        // record->data will point into libpcap's buffer for this packet, which the next
        // pcap_next_ex call may overwrite.
        if (Decode(std::span<const uint8_t>(bytes, header->caplen), record)) return Step::Record;
        // A record of no USB transfer (or too short for its header): passed over.
    }
}

bool UsbTraceReader::Decode(std::span<const uint8_t> bytes, UsbRecord* record)
{
    switch (format_) {
    case TraceFormat::UsbmonMmapped: return DecodeUsbmon(bytes, kUsbmonMmappedHeader, record);
    case TraceFormat::Usbmon: return DecodeUsbmon(bytes, kUsbmonLegacyHeader, record);
    case TraceFormat::UsbPcap: return DecodeUsbPcap(bytes, record);
    }
    return false;
}

// Rejects packets shorter than the layout's header or whose event byte is not a submission,
// completion or error.
bool UsbTraceReader::DecodeUsbmon(std::span<const uint8_t> bytes, size_t headerSize, UsbRecord* record)
{
    if (bytes.size() < headerSize) return false;
    const char kind = static_cast<char>(bytes[8]);
    if (kind != 'S' && kind != 'C' && kind != 'E') return false;
    record->kind = kind;
    record->id = Le64(bytes, 0);
    // Only the low two bits are kept as the transfer type.
    record->transferType = bytes[9] & 3;
    record->endpoint = bytes[10];
    record->device = bytes[11];
    record->bus = Le16(bytes, 12);
    // Setup bytes are taken only for control transfers whose setup flag byte is 0.
    record->hasSetup = bytes[14] == 0 && record->transferType == kTransferControl;
    record->status = static_cast<int32_t>(Le32(bytes, 28));
    record->length = Le32(bytes, 32);
    // Captured bounds how much data follows the header; it can differ from length.
    const uint32_t captured = Le32(bytes, 36);
    if (record->hasSetup) std::memcpy(record->setup, bytes.data() + 40, 8);

    // iso_ is cleared on each decode so a record never carries the previous record's packets.
    size_t at = headerSize;
    iso_.clear();
    if (record->transferType == kTransferIsochronous) {
        // For isochronous records, bytes 40 to 47 hold the error and descriptor counts instead of
        // setup bytes; a negative count is taken as 0.
        record->errorCount = static_cast<int32_t>(Le32(bytes, 40));
        const int32_t count = static_cast<int32_t>(Le32(bytes, 44));
        record->packetCount = count > 0 ? static_cast<uint32_t>(count) : 0;
    }
    if (headerSize == kUsbmonMmappedHeader) {
        record->startFrame = static_cast<int32_t>(Le32(bytes, 52));
        const uint32_t descriptors = Le32(bytes, 60);
        // Descriptors are read only as far as the captured bytes hold them: with 3 announced and
        // 40 bytes after the header, 2 are read and dataCut is set.
        const size_t room = (bytes.size() - at) / kUsbmonDescriptorSize;
        const size_t readable = descriptors < room ? descriptors : room;
        if (readable < descriptors) record->dataCut = true;
        if (record->transferType == kTransferIsochronous) {
            iso_.reserve(readable);
            for (size_t i = 0; i < readable; ++i) {
                const size_t d = at + i * kUsbmonDescriptorSize;
                iso_.push_back({static_cast<int32_t>(Le32(bytes, d)), Le32(bytes, d + 4), Le32(bytes, d + 8)});
            }
            // A partial descriptor table is not used as packet layout, so PacketsOf splits by slot
            // size instead.
            record->hasIsoDescriptors = descriptors != 0 && !record->dataCut;
            // In this layout the packet count is the descriptor count, replacing the value read
            // from byte 44.
            record->packetCount = static_cast<uint32_t>(descriptors);
        }
        at += readable * kUsbmonDescriptorSize;
        // When the table is cut, the data's start cannot be located, so the data span comes out
        // empty.
        if (readable < descriptors) at = bytes.size();
    }
    const size_t available = bytes.size() - at;
    // Data is clipped to what the pcap record actually holds.
    const size_t take = captured < available ? captured : available;
    if (take < captured) record->dataCut = true;
    record->data = bytes.subspan(at, take);
    record->iso = iso_;
    return true;
}

bool UsbTraceReader::DecodeUsbPcap(std::span<const uint8_t> bytes, UsbRecord* record)
{
    if (bytes.size() < kUsbPcapHeader) return false;
    const uint16_t headerLength = Le16(bytes, 0);
    // A header length below the fixed header, or beyond the captured bytes, drops the record.
    if (headerLength < kUsbPcapHeader || headerLength > bytes.size()) return false;
    const uint8_t transfer = bytes[22];
    if (transfer > kTransferBulk) return false;  // IRP information and unknown transfers
    const bool completion = (bytes[16] & 1) != 0;
    // USBPcap has no error event here, so every record is taken as a submission or a completion.
    record->kind = completion ? 'C' : 'S';
    record->id = Le64(bytes, 2);
    const auto usbdStatus = static_cast<int32_t>(Le32(bytes, 10));
    // Submissions get -EINPROGRESS and completions the USBD status translated by UsbmonStatusOf,
    // so later code reads one status convention for both formats.
    record->status = completion ? host::UsbmonStatusOf(usbdStatus) : -EINPROGRESS;
    record->bus = Le16(bytes, 17);
    record->device = Le16(bytes, 19);
    record->endpoint = bytes[21];
    record->transferType = transfer;
    const uint32_t dataLength = Le32(bytes, 23);
    const size_t available = bytes.size() - headerLength;
    const size_t take = dataLength < available ? dataLength : available;
    record->dataCut = take < dataLength;
    std::span<const uint8_t> data = bytes.subspan(headerLength, take);
    const bool in = (record->endpoint & 0x80) != 0;

    iso_.clear();
    if (transfer == kTransferIsochronous) {
        // An isochronous record whose header cannot hold the start frame, packet count and error
        // count is dropped.
        if (headerLength < kUsbPcapIsoHeader) return false;
        record->startFrame = static_cast<int32_t>(Le32(bytes, 27));
        const uint32_t packets = Le32(bytes, 31);
        record->errorCount = static_cast<int32_t>(Le32(bytes, 35));
        // Packet entries are read only from inside the header; if fewer fit than announced,
        // dataCut is set and hasIsoDescriptors stays false.
        const size_t room = (headerLength - kUsbPcapIsoHeader) / kUsbPcapIsoPacket;
        const size_t readable = packets < room ? packets : room;
        iso_.reserve(readable);
        for (size_t i = 0; i < readable; ++i) {
            const size_t p = kUsbPcapIsoHeader + i * kUsbPcapIsoPacket;
            iso_.push_back({host::UsbmonStatusOf(static_cast<int32_t>(Le32(bytes, p + 8))), Le32(bytes, p),
                            Le32(bytes, p + 4)});
        }
        record->packetCount = packets;
        record->hasIsoDescriptors = readable == packets && packets != 0;
        if (readable < packets) record->dataCut = true;
        record->iso = iso_;
    } else if (transfer == kTransferControl) {
        // Control records need the stage byte that follows the fixed header.
        if (headerLength < kUsbPcapHeader + 1) return false;
        const uint8_t stage = bytes[27];
        // A setup-stage submission carries the 8 setup bytes at the front of its data, and
        // direction and length come from them. For example, bmRequestType 0x80 with wLength bytes
        // 0x12 0x00 gives endpoint 0x80 and length 18, and any data after the setup bytes becomes
        // the record's data.
        if (stage == kUsbPcapStageSetup && !completion) {
            if (data.size() < 8) return false;
            record->hasSetup = true;
            std::memcpy(record->setup, data.data(), 8);
            record->endpoint = data[0] & 0x80;
            record->length = static_cast<uint32_t>(data[6] | data[7] << 8);
            record->data = data.subspan(8);
            return true;
        }
        // Other control records are kept only when they are completions of the data or complete
        // stage; status-stage records and other submissions are passed over.
        if (!completion || (stage != kUsbPcapStageComplete && stage != kUsbPcapStageData)) return false;
    }
    record->data = data;
    // Only the side that carries data gets a length, an IN completion or an OUT submission. The
    // other side's length is 0 and marked unknown, except for an isochronous completion, whose
    // length is marked known.
    if (completion) {
        record->length = in ? dataLength : 0;
        record->lengthKnown = in || transfer == kTransferIsochronous;
    } else {
        record->length = in ? 0 : dataLength;
        record->lengthKnown = !in;
    }
    return true;
}

}  // namespace nimbra::replay
