// Reads back the usbmon pcap the tool writes (--trace): one record per submission ('S') and
// completion ('C'), with its host time, transfer type, endpoint and data.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace nimbra::test {

struct UsbmonRecord {
    char type = 0;             // 'S', 'C' or 'E'
    uint8_t transferType = 0;  // 0 isochronous, 1 interrupt, 2 control, 3 bulk
    uint8_t endpoint = 0;      // with the direction bit
    int64_t hostTime = 0;      // 100 ns units, the host clock
    std::vector<uint8_t> data;
};

inline std::vector<UsbmonRecord> ReadUsbmon(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<UsbmonRecord> records;
    constexpr size_t kFileHeader = 24, kRecordHeader = 16, kUsbmonHeader = 64, kIsoDescriptor = 16;
    for (size_t at = kFileHeader; at + kRecordHeader <= file.size();) {
        uint32_t captured = 0;
        std::memcpy(&captured, &file[at + 8], 4);
        at += kRecordHeader;
        if (captured < kUsbmonHeader || at + captured > file.size()) break;
        const uint8_t* record = &file[at];
        UsbmonRecord out;
        out.type = static_cast<char>(record[8]);
        out.transferType = record[9];
        out.endpoint = record[10];
        int64_t seconds = 0;
        int32_t microseconds = 0;
        uint32_t descriptors = 0;
        std::memcpy(&seconds, record + 16, 8);
        std::memcpy(&microseconds, record + 24, 4);
        std::memcpy(&descriptors, record + 60, 4);
        out.hostTime = seconds * 10000000 + static_cast<int64_t>(microseconds) * 10;
        const size_t data = kUsbmonHeader + descriptors * kIsoDescriptor;
        if (data < captured) out.data.assign(record + data, record + captured);
        records.push_back(std::move(out));
        at += captured;
    }
    return records;
}

}  // namespace nimbra::test
