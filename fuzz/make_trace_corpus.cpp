// Writes the seed corpus of fuzz_replay_trace: short captures of the camera in the three trace
// formats: the device start, a selection, bridge messages and a register reply, isochronous
// video with a packet in error and one lost, a still-image command with its reply and data, and
// a session with bulk video.
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "host/camsim/camera_config.h"
#include "host/camsim/descriptors.h"
#include "host/camsim/frame_format.h"
#include "host/usbbus/usbmon_trace.h"
#include "tests/replay/trace_rewrite.h"

using namespace nimbra;
using Bytes = std::vector<uint8_t>;

namespace {

// Each transfer becomes a submission event ('S') and a completion event ('C') that share one id.
// The id goes up by one after each pair, host time goes up by 10000 per event, and the isochronous
// start frame goes up by the number of packets written.
class Writer {
public:
    explicit Writer(const std::string& path) { trace_.Open(path, &error_); }

    // setup holds the eight setup bytes in wire order. Bit 7 of the first byte marks an IN request
    // and becomes the endpoint's direction bit. The submission's length is wLength, read
    // little-endian from bytes 6 and 7.
    void Control(const Bytes& setup, const Bytes& reply)
    {
        host::UsbmonEvent s = Event('S', host::kUsbmonControl, setup[0] & 0x80);
        s.hasSetup = true;
        std::copy(setup.begin(), setup.end(), s.setup);
        s.status = -EINPROGRESS;
        s.length = static_cast<uint32_t>(setup[6] | setup[7] << 8);
        trace_.Write(s);
        host::UsbmonEvent c = Event('C', host::kUsbmonControl, setup[0] & 0x80);
        c.length = static_cast<uint32_t>(reply.size());
        c.data = reply;
        trace_.Write(c);
        ++id_;
    }
    // Only the submission carries the bytes sent; the completion repeats their count with no data.
    void Out(uint8_t endpoint, const Bytes& bytes)
    {
        host::UsbmonEvent s = Event('S', host::kUsbmonBulk, endpoint);
        s.status = -EINPROGRESS;
        s.length = static_cast<uint32_t>(bytes.size());
        s.data = bytes;
        trace_.Write(s);
        host::UsbmonEvent c = Event('C', host::kUsbmonBulk, endpoint);
        c.length = static_cast<uint32_t>(bytes.size());
        trace_.Write(c);
        ++id_;
    }
    // The submission asks for requested bytes and carries none; the completion carries what came
    // back, e.g. 16 asked and 16 returned.
    void In(uint8_t endpoint, uint32_t requested, const Bytes& reply)
    {
        host::UsbmonEvent s = Event('S', host::kUsbmonBulk, endpoint);
        s.status = -EINPROGRESS;
        s.length = requested;
        trace_.Write(s);
        host::UsbmonEvent c = Event('C', host::kUsbmonBulk, endpoint);
        c.length = static_cast<uint32_t>(reply.size());
        c.data = reply;
        trace_.Write(c);
        ++id_;
    }
    // One isochronous transfer: packet i at i × size, with its status.
    void Iso(const std::vector<std::pair<int32_t, Bytes>>& packets, uint32_t size)
    {
        std::vector<host::UsbmonIsoDescriptor> slots;
        // Each packet owns a zero-filled slot of size bytes, so every packet must fit in size. For
        // example, eight packets at 128 give a 1024-byte buffer, with packet 3 at offset 384.
        Bytes buffer(packets.size() * size, 0);
        uint32_t total = 0;
        for (size_t i = 0; i < packets.size(); ++i) {
            const uint32_t offset = static_cast<uint32_t>(i * size);
            // The submission marks every slot pending at full size; the completion below
            // overwrites each slot with its packet's own status and length.
            slots.push_back({-EXDEV, offset, size});
            std::copy(packets[i].second.begin(), packets[i].second.end(), buffer.begin() + offset);
        }
        host::UsbmonEvent s = Event('S', host::kUsbmonIsochronous, camsim::kEpVideoIso);
        s.status = -EINPROGRESS;
        s.length = static_cast<uint32_t>(buffer.size());
        s.iso = slots;
        s.startFrame = frame_;
        trace_.Write(s);
        int32_t errors = 0;
        for (size_t i = 0; i < packets.size(); ++i) {
            // An empty packet completes with length 0. errors counts each nonzero status, e.g. one
            // -EPROTO and one -EXDEV give 2.
            slots[i] = {packets[i].first, static_cast<uint32_t>(i * size), static_cast<uint32_t>(packets[i].second.size())};
            total += slots[i].length;
            errors += packets[i].first != 0;
        }
        host::UsbmonEvent c = Event('C', host::kUsbmonIsochronous, camsim::kEpVideoIso);
        c.length = total;
        c.data = buffer;
        c.iso = slots;
        c.errorCount = errors;
        c.startFrame = frame_;
        trace_.Write(c);
        frame_ += static_cast<int32_t>(packets.size());
        ++id_;
    }

private:
    host::UsbmonEvent Event(char type, uint8_t transferType, uint8_t endpoint)
    {
        host::UsbmonEvent e;
        e.id = id_;
        e.type = type;
        e.transferType = transferType;
        e.endpoint = endpoint;
        e.hostTime = time_ += 10000;
        return e;
    }

    host::UsbmonTrace trace_;
    std::string error_;
    uint64_t id_ = 0x1000;
    int64_t time_ = 0;
    int32_t frame_ = 100;
};

// Builds one frame: the marker, a packed header and 40 data bytes (38 patterned bytes and two
// closing ones). For bulk, marker byte 5 cycles as in Camera::StartFrameLocked, e.g. frame 6 gets
// 0x64 + 2.
Bytes Frame(uint32_t number, bool bulk)
{
    Bytes frame(camsim::kFrameMarker.begin(), camsim::kFrameMarker.end());
    if (bulk) frame[5] = static_cast<uint8_t>(0x64 + number % 4);
    camsim::FrameHeader header;
    header.frameNumber = number;
    header.dataLength = 40;
    const auto packed = camsim::PackFrameHeader(header);
    frame.insert(frame.end(), packed.begin(), packed.end());
    for (int i = 0; i < 38; ++i) frame.push_back(static_cast<uint8_t>(i * 7 + number));
    frame.push_back(0xFF);
    frame.push_back(0xD9);
    return frame;
}

// Asks what a driver asks at start: the device descriptor, the first 18 configuration bytes, then
// the whole set, then configuration 1 and interface 0 at alternate 0 and then at alternate. Then
// it writes register 0x01, selects register 0x22 for the 16-byte reply and writes register 0x00.
void Start(Writer& w, uint8_t alternate)
{
    const camsim::CameraConfig config;
    const auto device = camsim::BuildDeviceDescriptor(config);
    const Bytes configuration = camsim::BuildConfigurationDescriptor(config);
    w.Control({0x80, 6, 0, 1, 0, 0, 18, 0}, Bytes(device.begin(), device.end()));
    w.Control({0x80, 6, 0, 2, 0, 0, 18, 0}, Bytes(configuration.begin(), configuration.begin() + 18));
    w.Control({0x80, 6, 0, 2, 0, 0, static_cast<uint8_t>(configuration.size()), static_cast<uint8_t>(configuration.size() >> 8)},
              configuration);
    w.Control({0x00, 9, 1, 0, 0, 0, 0, 0}, {});
    w.Control({0x01, 11, 0, 0, 0, 0, 0, 0}, {});
    // The camera streams bulk video only at alternate 0 and isochronous video only at any other,
    // so the iso capture passes 1 and the bulk one 0.
    w.Control({0x01, 11, alternate, 0, 0, 0, 0, 0}, {});
    w.Out(camsim::kEpMessages, {0x01, 0x01});
    w.Out(camsim::kEpMessages, {0x22});
    w.In(camsim::kEpReply, 16, Bytes(16, 0x5A));
    w.Out(camsim::kEpMessages, {0x00, 0x4D});
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_trace_corpus DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    const std::string iso = dir + "/iso-usbmon.pcap";
    {
        Writer w(iso);
        Start(w, 1);
        const Bytes a = Frame(1, false);
        const Bytes b = Frame(2, false);
        const Bytes c = Frame(3, false);
        // Eight 128-byte packets: one empty, frame 1 split after 30 bytes, frame 2 in a failed
        // packet, a lost empty one, frames 3 and 4 whole, and one empty.
        w.Iso({{0, {}}, {0, Bytes(a.begin(), a.begin() + 30)}, {0, Bytes(a.begin() + 30, a.end())}, {-EPROTO, b}, {-EXDEV, {}},
               {0, c}, {0, Frame(4, false)}, {0, {}}},
              128);
        // For the camera this is a sensor-register write outside port-write mode: sensor register
        // 3 gets 1.
        w.Out(camsim::kEpMessages, {0x1F, 0x00, 0x03, 0x01});
        // A still-image command: its eight bytes, its reply and a data block.
        for (uint8_t b : {0x00, 0x52, 0x00, 0x00, 0x00, 0x00, 0x20, 0x00}) w.Out(camsim::kEpMessages, {0x19, b});
        // A single byte selects register 0x19 for the reply read next.
        w.Out(camsim::kEpMessages, {0x19});
        w.In(camsim::kEpReply, 16, Bytes(16, 0xA8));
        w.In(camsim::kEpVideoBulk, 8192, Bytes(512, 0xD8));
        w.Out(camsim::kEpMessages, {0x01, 0x00});
    }
    {
        Writer w(dir + "/bulk-usbmon.pcap");
        Start(w, 0);
        for (uint32_t n = 1; n <= 4; ++n) w.In(camsim::kEpVideoBulk, 8192, Frame(n, true));
        w.Out(camsim::kEpMessages, {0x01, 0x00});
    }
    bool ok = true;
    // ok only collects failures, so every rewrite is tried even after one fails, and any failure
    // gives exit status 1.
    for (const char* name : {"iso", "bulk"}) {
        const std::string source = dir + "/" + name + "-usbmon.pcap";
        ok &= test::RewriteTrace(source, dir + "/" + name + "-usbmon-old.pcap", test::KeepAll, 189, test::ToUsbmon189);
        ok &= test::RewriteTrace(source, dir + "/" + name + "-usbpcap.pcap", test::KeepAll, 249, test::ToUsbPcap);
    }
    return ok ? 0 : 1;
}
