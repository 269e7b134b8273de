// Live video costs: the isochronous completion path (marker scan and copy) per 32-packet
// transfer, and the bulk completion path per 8,192-byte transfer, each against memcpy of the
// same bytes; unpaced frames per second through the whole stack, isochronous and bulk; and,
// paced as the real bus is, the CPU time per delivered frame.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstring>
#include <vector>

#include "camera/bridge_state.h"
#include "driver/camera_session.h"
#include "driver/driver_entry.h"
#include "host/camsim/camera.h"
#include "host/kernel/host_kernel.h"
#include "host/stack/device_stack.h"
#include "stream/read_queue.h"
#include "usb/bulk_capture.h"
#include "usb/capture_device.h"
#include "usb/iso_capture.h"

namespace {

using namespace nimbra;

// One isochronous transfer is kPackets packets of kPacket bytes, so 32 × 1,023 = 32,736 bytes;
// PacketStream pads each frame to whole packets and the stream to whole transfers.
constexpr ULONG kPacket = 1023;
constexpr ULONG kPackets = 32;
// BulkStream pads each frame to a whole number of these 8,192-byte transfers, so a frame's marker
// always opens a transfer.
constexpr size_t kBulkTransfer = 8192;

// A capture device with its assembly buffer and ring, a read always waiting.
struct AssemblyBench {
    // The adapter is zeroed in the constructor before its read queues and worker semaphore are set
    // up, and the session points back to it.
    AdapterRecord adapter;
    CameraSession session{};
    CaptureDevice device;
    // Sized to ASSEMBLY_BUFFER_BYTES; the constructor hands its start to the device as both the
    // buffer and the first write position.
    std::vector<uint8_t> assembly = std::vector<uint8_t>(ASSEMBLY_BUFFER_BYTES);
    // Each ring slot is resized to FRAME_RING_SLOT_BYTES in the constructor, and the device's slot
    // pointers refer into these vectors, so they must outlive the device's use.
    std::vector<uint8_t> ring[FRAME_RING_SLOTS];
    // srb, entry and header form the one read request: the request block's extension is entry,
    // entry points back to it, and header describes readBuffer.
    HW_STREAM_REQUEST_BLOCK srb{};
    ReadRequestEntry entry{};
    KSSTREAM_HEADER header{};
    // 640 × 480 × 3 = 921,600 bytes, so the read buffer can hold any frame these benchmarks
    // produce.
    std::vector<uint8_t> readBuffer = std::vector<uint8_t>(921600);

    AssemblyBench()
    {
        // Every adapter field is zero before InitializeReadQueues runs, so nothing outside the
        // queues and semaphore holds stale bytes.
        std::memset(static_cast<void*>(&adapter), 0, sizeof(adapter));
        InitializeReadQueues(&adapter);
        // The semaphore starts at count 0 with a limit of 0x7FFFFFFF.
        KeInitializeSemaphore(&adapter.workerSignal, 0, 0x7FFFFFFF);
        session.adapter = &adapter;
        // The device is zeroed as a whole, so every pointer or size not assigned below stays zero
        // or null.
        std::memset(static_cast<void*>(&device), 0, sizeof(device));
        device.cameraSession = &session;
        device.assembly.assemblyBuffer = assembly.data();
        device.assembly.assemblyWritePos = assembly.data();
        device.assembly.assemblyCapacity = ASSEMBLY_BUFFER_BYTES;
        for (int i = 0; i < FRAME_RING_SLOTS; ++i) {
            ring[i].resize(FRAME_RING_SLOT_BYTES);
            device.frameRing.slots[i] = ring[i].data();
        }
        device.frameRing.slotSize = FRAME_RING_SLOT_BYTES;
        srb.SRBExtension = &entry;
        srb.CommandData.DataBufferArray = &header;
        entry.request = &srb;
        // The frame extent offered to the completion path is the full 921,600 bytes of readBuffer.
        header.FrameExtent = static_cast<ULONG>(readBuffer.size());
        header.Data = readBuffer.data();
    }

    // Keeps one read waiting so every finished frame is handed over (copied a second time).
    void Requeue()
    {
        // There is only one request, so the same entry is enqueued again whenever TakeReadyRead
        // hands a request back or the read queue is empty, and a read is waiting for the next
        // frame.
        if (TakeReadyRead(&adapter) != nullptr || IsListEmpty(&adapter.readQueue)) {
            EnqueueRead(&adapter, &entry);
        }
    }
};

// Packets of a stream of frames: each frame starts in a fresh packet, as the camera sends them.
std::vector<uint8_t> PacketStream(size_t frameBytes, int frames)
{
    // Six-byte marker that opens each frame in the stream.
    static const uint8_t marker[6] = {0xFF, 0xFF, 0x00, 0xFF, 0x96, 0x64};
    std::vector<uint8_t> packets;
    // The fixed seed and the linear congruential step give the same bytes on every run, so the
    // timings compare like with like.
    uint32_t seed = 12345;
    for (int f = 0; f < frames; ++f) {
        std::vector<uint8_t> frame(marker, marker + 6);
        for (size_t i = 0; i < frameBytes; ++i) {
            seed = seed * 1103515245u + 12345u;
            uint8_t b = static_cast<uint8_t>(seed >> 16);
            // Bits 16..23 of the seed are used. With 0xFF mapped to 0xFE and zero filler, the only
            // 0xFF bytes in the stream are those of the markers.
            frame.push_back(b == 0xFF ? 0xFE : b);  // entropy data with its FF stuffed away
        }
        // Rounds up to whole packets. For example, 40,000 + 6 = 40,006 bytes needs 40 packets,
        // that is 40,920 bytes.
        const size_t padded = (frame.size() + kPacket - 1) / kPacket * kPacket;
        frame.resize(padded, 0);  // the rest of the last packet: zero filler
        packets.insert(packets.end(), frame.begin(), frame.end());
    }
    // Pads to whole 32-packet transfers. For 8 frames of 40,000 bytes this is 8 × 40 = 320
    // packets, exactly 10 transfers, so no padding is added.
    packets.resize((packets.size() + kPacket * kPackets - 1) / (kPacket * kPackets) * kPacket * kPackets, 0);
    return packets;
}

void BM_IsoCompletionPath(benchmark::State& state)
{
    // The completion path is timed with the simulated IRQL raised to DISPATCH_LEVEL for the whole
    // function.
    host::ScopedIrql dispatch(DISPATCH_LEVEL);
    AssemblyBench bench;
    const std::vector<uint8_t> stream = PacketStream(40000, 8);
    // 327,360 / 32,736 = 10 transfers for the stream built above.
    const size_t transfers = stream.size() / (kPacket * kPackets);
    size_t next = 0;
    for (auto _ : state) {
        // Requeue comes before each transfer, so a frame finished inside it finds a read waiting
        // and is copied out.
        bench.Requeue();
        const uint8_t* transfer = stream.data() + next * kPacket * kPackets;
        for (ULONG i = 0; i < kPackets; ++i) {
            // Each packet goes through AssemblePacket on its own, 32 calls per iteration, as a
            // transfer's packets are completed one by one.
            AssemblePacket(&bench.device, transfer + i * kPacket, kPacket);
        }
        // After the tenth transfer the stream starts again at its first frame.
        next = (next + 1) % transfers;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPacket * kPackets);
}
BENCHMARK(BM_IsoCompletionPath);

void BM_MemcpyOfATransfer(benchmark::State& state)
{
    const std::vector<uint8_t> stream = PacketStream(40000, 8);
    // The copy target has the assembly buffer's size, so the memcpy baseline wraps around the way
    // assembly does.
    std::vector<uint8_t> target(ASSEMBLY_BUFFER_BYTES);
    const size_t transfers = stream.size() / (kPacket * kPackets);
    size_t next = 0, offset = 0;
    for (auto _ : state) {
        const size_t bytes = kPacket * kPackets;
        // Wraps to the start when the next 32,736 bytes would run past the end of the target.
        if (offset + bytes > target.size()) offset = 0;
        std::memcpy(target.data() + offset, stream.data() + next * bytes, bytes);
        // DoNotOptimize keeps the compiler from dropping the copy.
        benchmark::DoNotOptimize(target.data());
        offset += bytes;
        next = (next + 1) % transfers;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPacket * kPackets);
}
BENCHMARK(BM_MemcpyOfATransfer);

// Bulk transfers of a stream of frames: each frame starts in a fresh transfer, its marker's
// last byte counting 0x64..0x67, as the camera sends them on alternate 0.
std::vector<uint8_t> BulkStream(size_t frameBytes, int frames)
{
    std::vector<uint8_t> transfers;
    uint32_t seed = 12345;
    for (int f = 0; f < frames; ++f) {
        // The last marker byte steps through 0x64, 0x65, 0x66 and 0x67, then repeats from frame 4.
        std::vector<uint8_t> frame = {0xFF, 0xFF, 0x00, 0xFF, 0x96, static_cast<uint8_t>(0x64 + f % 4)};
        for (size_t i = 0; i < frameBytes; ++i) {
            seed = seed * 1103515245u + 12345u;
            uint8_t b = static_cast<uint8_t>(seed >> 16);
            frame.push_back(b == 0xFF ? 0xFE : b);
        }
        // 40,006 bytes round up to 5 bulk transfers (40,960 bytes), so 8 frames make 40 transfers.
        frame.resize((frame.size() + kBulkTransfer - 1) / kBulkTransfer * kBulkTransfer, 0);
        transfers.insert(transfers.end(), frame.begin(), frame.end());
    }
    return transfers;
}

void BM_BulkCompletionPath(benchmark::State& state)
{
    host::ScopedIrql dispatch(DISPATCH_LEVEL);
    AssemblyBench bench;
    // The bridge is zeroed except for maxCompressedFrame, and it is hung on the session before the
    // frame slots are prepared.
    BridgeState bridge;
    std::memset(static_cast<void*>(&bridge), 0, sizeof(bridge));
    bridge.maxCompressedFrame = 307200;
    bench.session.bridgeState = &bridge;
    {
        // PrepareBulkFrameSlots runs with the IRQL lowered to PASSIVE_LEVEL; when the inner scope
        // ends, the level is DISPATCH_LEVEL again for the timed loop.
        host::ScopedIrql passive(PASSIVE_LEVEL);
        if (!NT_SUCCESS(PrepareBulkFrameSlots(&bench.device))) {
            // On failure the benchmark is reported with an error and returns before the loop, so
            // there is nothing to free.
            state.SkipWithError("no frame slots");
            return;
        }
    }
    const std::vector<uint8_t> stream = BulkStream(40000, 8);
    const size_t transfers = stream.size() / kBulkTransfer;
    size_t next = 0;
    for (auto _ : state) {
        bench.Requeue();
        AssembleBulkTransfer(&bench.device, stream.data() + next * kBulkTransfer, kBulkTransfer);
        next = (next + 1) % transfers;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBulkTransfer);
    // Frees the slots made by PrepareBulkFrameSlots once timing is over.
    FreeBulkFrameSlots(&bench.device.bulk);
}
BENCHMARK(BM_BulkCompletionPath);

void BM_MemcpyOfABulkTransfer(benchmark::State& state)
{
    const std::vector<uint8_t> stream = BulkStream(40000, 8);
    std::vector<uint8_t> target(ASSEMBLY_BUFFER_BYTES);
    const size_t transfers = stream.size() / kBulkTransfer;
    size_t next = 0, offset = 0;
    for (auto _ : state) {
        if (offset + kBulkTransfer > target.size()) offset = 0;
        std::memcpy(target.data() + offset, stream.data() + next * kBulkTransfer, kBulkTransfer);
        benchmark::DoNotOptimize(target.data());
        offset += kBulkTransfer;
        next = (next + 1) % transfers;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBulkTransfer);
}
BENCHMARK(BM_MemcpyOfABulkTransfer);

// Frames through the whole stack: open at the size, run, keep three reads pending. The camera's
// sensor delivers at most framesPerSecond (0: as fast as the bandwidth allows). With `bulk`
// the camera refuses every isochronous alternate, so video comes on the bulk pipe.
void RunStack(benchmark::State& state, bool paced, LONG width, LONG height, int frames, double framesPerSecond = 0,
              bool bulk = false)
{
    // Puts the host clock at rate 1.0 before the stack is built.
    host::SetClockRate(1.0);
    host::DeviceStackOptions options;
    options.paced = paced;
    options.camera.framesPerSecond = framesPerSecond;
    // When every alternate from 1 to 8 is refused, video must use the bulk pipe.
    if (bulk) options.camera.refusedAlternates = {1, 2, 3, 4, 5, 6, 7, 8};
    host::DeviceStack stack(options);
    // If the stack will not start, the run is skipped before any handle is opened.
    if (!NT_SUCCESS(stack.Start(DriverEntry))) {
        state.SkipWithError("device start failed");
        return;
    }
    host::KsHandle filter, pin;
    host::OpenFilter(stack.Host(), &filter);
    const HW_STREAM_INFORMATION& info = stack.Host().StreamInfo(0);
    std::vector<uint8_t> format;
    for (ULONG i = 0; i < info.NumberOfFormatArrayEntries; ++i) {
        auto* range = reinterpret_cast<const KS_DATARANGE_VIDEO*>(info.StreamFormatsArray[i]);
        // Only format ranges whose width matches are intersected into `format`, using up to 1,024
        // bytes. If none matches, `format` stays empty and the check below skips the run.
        if (range->VideoInfoHeader.bmiHeader.biWidth == width) host::Intersect(filter, 0, *info.StreamFormatsArray[i], &format, 1024);
    }
    if (format.empty() || !NT_SUCCESS(host::OpenPin(filter, 0, *reinterpret_cast<KSDATAFORMAT*>(format.data()), &pin))) {
        state.SkipWithError("pin open failed");
        return;
    }
    // The pin goes through PAUSE on its way to RUN.
    host::SetState(pin, KSSTATE_PAUSE);
    host::SetState(pin, KSSTATE_RUN);
    // 640 × 480 × 3 = 921,600 bytes and 160 × 120 × 3 = 57,600 bytes per read.
    const ULONG bytes = static_cast<ULONG>(width * height * 3);
    std::vector<std::vector<uint8_t>> buffers(3, std::vector<uint8_t>(bytes));
    int delivered = 0;
    rusage before{}, after{};
    for (auto _ : state) {
        getrusage(RUSAGE_SELF, &before);
        const LONGLONG start = host::HostTimeNow();
        std::vector<std::unique_ptr<host::PendingRead>> reads;
        // Three reads are submitted up front, one per buffer, so three are pending from the start.
        for (auto& buffer : buffers) reads.push_back(host::SubmitRead(pin, buffer.data(), bytes));
        for (int n = 0; n < frames; ++n) {
            // Frame n waits on read n % 3 and then resubmits that same buffer, so three reads stay
            // pending throughout. Only reads that end in STATUS_SUCCESS count as delivered.
            auto& read = reads[n % 3];
            if (host::AwaitRead(*read, nullptr, nullptr, host::kWaitForever) == STATUS_SUCCESS) ++delivered;
            read = host::SubmitRead(pin, buffers[n % 3].data(), bytes);
        }
        // The three reads still pending after the last frame are cancelled before the rusage
        // sample is taken.
        for (auto& read : reads) host::CancelRead(*read);
        reads.clear();
        getrusage(RUSAGE_SELF, &after);
        // Host time is divided by 1e7, so it counts 100 ns units.
        const double seconds = static_cast<double>(host::HostTimeNow() - start) / 1e7;
        // User plus system CPU time of the whole process (RUSAGE_SELF) over the run, so the
        // stack's other threads are counted as well.
        const double cpu = (after.ru_utime.tv_sec - before.ru_utime.tv_sec + after.ru_stime.tv_sec - before.ru_stime.tv_sec) +
                           (after.ru_utime.tv_usec - before.ru_utime.tv_usec + after.ru_stime.tv_usec - before.ru_stime.tv_usec) / 1e6;
        // fps uses the frames asked for, not those delivered. For example, 60 frames in 2 s gives
        // 30, and 0.5 s of CPU over those 2 s gives a cpu_share_of_one_core of 0.25.
        state.counters["fps"] = frames / seconds;
        state.counters["cpu_ms_per_frame"] = 1e3 * cpu / frames;
        state.counters["cpu_share_of_one_core"] = cpu / seconds;
    }
    // Summed over iterations; with Iterations(1) this is one run's count.
    state.counters["frames"] = delivered;
    // Teardown runs in reverse: the pin is stopped, then the pin, the filter and the stack are
    // closed in turn.
    host::SetState(pin, KSSTATE_STOP);
    host::Close(pin);
    host::Close(filter);
    stack.Stop();
}

void BM_UnpacedStack640(benchmark::State& state) { RunStack(state, false, 640, 480, 60); }
void BM_UnpacedStack160(benchmark::State& state) { RunStack(state, false, 160, 120, 60); }
void BM_UnpacedBulkStack640(benchmark::State& state) { RunStack(state, false, 640, 480, 60, 0, true); }
void BM_PacedStack640(benchmark::State& state) { RunStack(state, true, 640, 480, 60); }
// A sensor that delivers at most 15 pictures a second (the formats' shortest frame interval).
void BM_PacedStack640At15fps(benchmark::State& state) { RunStack(state, true, 640, 480, 30, 15); }
// Each whole-stack run happens once and is timed by the wall clock, since most of its time is
// spent waiting on reads.
BENCHMARK(BM_UnpacedStack640)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UnpacedStack160)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UnpacedBulkStack640)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PacedStack640)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PacedStack640At15fps)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
