// Traces the bus does not write, made from one it did: a recorded usbmon trace (LINKTYPE 220)
// rewritten record by record, edited (packets marked in error or lost, records dropped, times
// moved) or converted to the older usbmon format (189) or to USBPcap's (249). libpcap writes
// the files.
#pragma once

#include <pcap/pcap.h>

#include <cerrno>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "host/usbbus/usbmon_trace.h"
#include "platform/usb_bus.h"

namespace nimbra::test {

// One usbmon record (64-byte header, descriptors, data) with its time, to edit in place.
struct TraceRecord {
    std::vector<uint8_t> bytes;
    int64_t microseconds = 0;

    uint32_t Get32(size_t at) const
    {
        uint32_t v;
        std::memcpy(&v, bytes.data() + at, 4);
        return v;
    }
    void Set32(size_t at, uint32_t v) { std::memcpy(bytes.data() + at, &v, 4); }
    char Kind() const { return static_cast<char>(bytes[8]); }
    uint8_t TransferType() const { return bytes[9]; }
    uint8_t Endpoint() const { return bytes[10]; }
    uint32_t Descriptors() const { return Get32(60); }
    // Packet i's descriptor: status at +0, offset at +4, length at +8.
    size_t Descriptor(uint32_t i) const { return 64 + 16 * static_cast<size_t>(i); }
    size_t DataStart() const { return 64 + 16 * static_cast<size_t>(Descriptors()); }
};

// Reads `in`, lets `edit` change or drop each record (false: dropped), writes the result to
// `out` with `linkType`; `convert` turns each kept record into the bytes of that link type.
inline bool RewriteTrace(const std::string& in, const std::string& out, const std::function<bool(TraceRecord&)>& edit,
                         int linkType = 220,
                         const std::function<std::vector<uint8_t>(const TraceRecord&)>& convert = nullptr)
{
    char error[PCAP_ERRBUF_SIZE];
    pcap_t* reader = pcap_open_offline_with_tstamp_precision(in.c_str(), PCAP_TSTAMP_PRECISION_MICRO, error);
    if (reader == nullptr) return false;
    pcap_t* dead = pcap_open_dead_with_tstamp_precision(linkType, 0x40000, PCAP_TSTAMP_PRECISION_MICRO);
    pcap_dumper_t* dumper = pcap_dump_open(dead, out.c_str());
    bool ok = dumper != nullptr;
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    while (ok && pcap_next_ex(reader, &header, &data) == 1) {
        TraceRecord record{std::vector<uint8_t>(data, data + header->caplen),
                           static_cast<int64_t>(header->ts.tv_sec) * 1000000 + header->ts.tv_usec};
        if (!edit(record)) continue;
        std::vector<uint8_t> bytes = convert ? convert(record) : record.bytes;
        if (bytes.empty()) continue;
        pcap_pkthdr written{};
        written.ts.tv_sec = record.microseconds / 1000000;
        written.ts.tv_usec = record.microseconds % 1000000;
        written.caplen = static_cast<bpf_u_int32>(bytes.size());
        written.len = written.caplen;
        pcap_dump(reinterpret_cast<u_char*>(dumper), &written, bytes.data());
    }
    if (dumper != nullptr) pcap_dump_close(dumper);
    pcap_close(dead);
    pcap_close(reader);
    return ok;
}

inline bool KeepAll(TraceRecord&) { return true; }

// The older usbmon record: the first 48 header bytes and the data, no isochronous descriptors.
inline std::vector<uint8_t> ToUsbmon189(const TraceRecord& r)
{
    // Sized once and copied into: g++'s Release optimiser misreads a grow-by-insert here as a
    // read past the header.
    const size_t dataStart = r.DataStart();
    const size_t dataLength = r.bytes.size() - dataStart;
    std::vector<uint8_t> bytes(48 + dataLength);
    std::copy_n(r.bytes.data(), 48, bytes.data());
    std::copy_n(r.bytes.data() + dataStart, dataLength, bytes.data() + 48);
    return bytes;
}

// The USBD status a usbmon errno stands for.
inline uint32_t UsbdStatusOf(int32_t errnoStatus)
{
    switch (errnoStatus) {
    case 0:
    case -EINPROGRESS: return USBD_STATUS_SUCCESS;
    case -EPIPE: return static_cast<uint32_t>(USBD_STATUS_STALL_PID);
    case -ENOENT: return static_cast<uint32_t>(USBD_STATUS_CANCELED);
    case -EREMOTEIO: return static_cast<uint32_t>(USBD_STATUS_ERROR_SHORT_TRANSFER);
    case -EPROTO: return static_cast<uint32_t>(USBD_STATUS_CRC);
    case -EXDEV: return static_cast<uint32_t>(USBD_STATUS_ISO_NOT_ACCESSED_BY_HW);
    case -ESHUTDOWN: return static_cast<uint32_t>(USBD_STATUS_DEVICE_GONE);
    default: return static_cast<uint32_t>(USBD_STATUS_DEV_NOT_RESPONDING);
    }
}

// The record as USBPcap writes it: a packet header (with the isochronous packets, or the control
// stage), then the data. Control submissions carry the setup bytes as their data.
inline std::vector<uint8_t> ToUsbPcap(const TraceRecord& r)
{
    if (r.Kind() == 'E') return {};
    const bool completion = r.Kind() == 'C';
    const uint8_t type = r.TransferType();
    std::vector<uint8_t> data;
    if (type == 2 && !completion) data.assign(r.bytes.begin() + 40, r.bytes.begin() + 48);
    data.insert(data.end(), r.bytes.begin() + static_cast<std::ptrdiff_t>(r.DataStart()), r.bytes.end());
    std::vector<uint8_t> h;
    auto put = [&h](uint64_t v, int n) {
        for (int i = 0; i < n; ++i) h.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    put(0, 2);  // header length, set below
    put(r.Get32(0) | static_cast<uint64_t>(r.Get32(4)) << 32, 8);
    put(completion ? UsbdStatusOf(static_cast<int32_t>(r.Get32(28))) : 0, 4);
    put(type == 0 ? 0x000A : type == 2 ? 0x0008 : 0x0009, 2);
    put(completion ? 1 : 0, 1);
    put(r.bytes[12] | r.bytes[13] << 8, 2);
    put(r.bytes[11], 2);
    put(type == 2 && !completion ? (r.bytes[40] & 0x80) : r.Endpoint(), 1);
    put(type, 1);
    put(data.size(), 4);
    if (type == 0) {
        put(r.Get32(52), 4);
        put(r.Descriptors(), 4);
        put(completion ? r.Get32(40) : 0, 4);
        for (uint32_t i = 0; i < r.Descriptors(); ++i) {
            const size_t d = r.Descriptor(i);
            put(r.Get32(d + 4), 4);
            put(r.Get32(d + 8), 4);
            put(UsbdStatusOf(static_cast<int32_t>(r.Get32(d))), 4);
        }
    } else if (type == 2) {
        put(completion ? 3 : 0, 1);
    }
    h[0] = static_cast<uint8_t>(h.size());
    h[1] = static_cast<uint8_t>(h.size() >> 8);
    h.insert(h.end(), data.begin(), data.end());
    return h;
}

}  // namespace nimbra::test
