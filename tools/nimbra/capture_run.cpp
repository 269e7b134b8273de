// The capture run: prepare (everything that can be refused is refused before the device starts),
// start the stack, open and run the video pin, keep reads pending and deliver their pictures,
// then close, uninitialise and account for what the driver left.
#include "tools/nimbra/capture_run.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "driver/driver_entry.h"
#include "host/camsim/frame_format.h"
#include "host/camsim/scene.h"
#include "host/kernel/host_kernel.h"
#include "host/stack/device_stack.h"
#include "tools/nimbra/capture_faults.h"
#include "tools/nimbra/capture_outputs.h"
#include "tools/nimbra/capture_report.h"
#include "tools/nimbra/command.h"
#include "tools/nimbra/controls.h"
#include "tools/nimbra/interrupt.h"
#include "tools/nimbra/settings_registry.h"
#include "tools/nimbra/tool_support.h"
#include "tools/nimbra/video_pin.h"

namespace nimbra::tool {
namespace {

// Prefix that UsageError, PrintReplayNotes and PrintWentOnWithout put before this command's
// messages.
constexpr const char* kCommand = "capture";
// Stream keeps at most this many reads out at once, and fewer when fewer pictures remain: with
// --frames 2 only two reads are ever submitted.
constexpr size_t kReadsPending = 4;
// The limits below are in host time, which counts 100 ns units: 1000000 units is 0.1 s.
constexpr LONGLONG kPollInterval = 1000000;       // 100 ms: how often a wait looks at Ctrl-C
constexpr LONGLONG kNoPictureLimit = 100000000;   // 10 s without a picture: the stream failed
constexpr LONGLONG kFaultQuietLimit = 30000000;   // 3 s without a picture after a fault: the device stopped
constexpr LONGLONG kCollectLimit = 100000000;     // 10 s for the reads still out to complete
constexpr LONGLONG kReplayQuiet = 10000000;       // 1 s without a picture after the recorded video ended
// Counted by Completed and reset by every read that brings a picture, so only an unbroken run of
// 100 empty reads ends the capture.
constexpr uint64_t kEmptyReadLimit = 100;         // reads in a row with no picture: the capture is not running
// Deliver clears the log when the picture index is a multiple of 64, so the log never holds more
// than 64 pictures' worth.
constexpr uint64_t kDebugLogKeep = 64;            // pictures between two clearings of the debug log

// A property set after the N-th delivered picture.
struct TimedAssignment {
    // Compared with the delivered count in AfterPicture; 0 sets the property after the first reads
    // are submitted and before any completes.
    uint64_t after = 0;
    Assignment assignment;
    // The --at argument as given, reported beside its result in figures_.settings.
    std::string text;
};

// One read in flight: its buffer, its number and whether the tool cancelled it.
struct ReadSlot {
    // Resized to the pin's image size at each Submit; a slot that is resubmitted reuses its
    // buffer.
    std::vector<unsigned char> buffer;
    // Reset by Stream once the read has been accounted for, before the slot is submitted again.
    std::unique_ptr<host::PendingRead> read;
    // Taken from figures_.readsSubmitted, so the first read is 1; it is the `read` of the record.
    uint64_t number = 0;
    // Set by CancelPendingReads, so Completed counts the failure status of a cancelled read
    // without failing the run.
    bool cancelledByTool = false;
};

// CPU time of the whole process, all threads, in seconds; Deliver subtracts cpuAtRun_ to get the
// run's share.
double CpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Reads every third byte from offset 1 (1, 4, 7, …) and divides by the number of whole triples: 6
// bytes {0,10,0,0,20,0} give (10+20)/2 = 15. Fewer than 3 bytes give 0.
double MeanGreen(const unsigned char* picture, size_t bytes)
{
    uint64_t sum = 0;
    for (size_t i = 1; i < bytes; i += 3) sum += picture[i];
    return bytes >= 3 ? static_cast<double>(sum) / static_cast<double>(bytes / 3) : 0.0;
}

// Converts 100 ns units to minutes:seconds with one decimal: 1234567890 units are 123.46 s, which
// is 2 minutes and 3.46 s, shown as "2:03.5".
std::string Elapsed(LONGLONG units)
{
    const double seconds = static_cast<double>(units) / 1e7;
    return fmt::format("{}:{:04.1f}", static_cast<int>(seconds) / 60, seconds - 60 * (static_cast<int>(seconds) / 60));
}

// One run of the command. Run calls Prepare, then StartDevice, OpenStream and Stream while each
// succeeds, and then always CollectReads, Close, Uninitialize and Finish, so a run that failed
// midway is still wound down and reported.
class CaptureRun {
public:
    // Keeps a reference: the options must outlive the run, as they do in RunCapture.
    explicit CaptureRun(const CaptureOptions& options) : options_(options) {}
    int Run();

private:
    int Prepare();
    bool StartDevice();
    bool OpenStream();
    void Stream();
    void Submit(ReadSlot slot);
    // Counts a completed read and makes its record.
    ReadRecord Account(const ReadSlot& slot, NTSTATUS status, const KSSTREAM_HEADER& header);
    // A read completed: accounts for it; false when the run must end.
    bool Completed(ReadSlot& slot, NTSTATUS status, const KSSTREAM_HEADER& header, const KS_FRAME_INFO& info);
    // Counts a picture, writes it to the outputs, shows progress and applies what is due after it;
    // false when the run must end.
    bool Deliver(ReadSlot& slot, const KSSTREAM_HEADER& header, const KS_FRAME_INFO& info, ReadRecord* record);
    // The faults and properties due after `delivered` pictures; false when the run must end.
    bool AfterPicture(uint64_t delivered);
    void CancelPendingReads();
    void CollectReads();
    void Close();
    void Uninitialize();
    int Finish();

    // Records the first reason only and stops submitting, without marking the run failed; Fail
    // does mark it, so it exits 1.
    void Ended(const std::string& why);
    void Fail(const std::string& why);
    void StepFailed(const std::string& why);
    void Say(const std::string& line) const;
    nlohmann::json ReplaySummary(const replay::ReplayDevice& replay) const;
    uint64_t FramesStarted();
    int Exposure();

    const CaptureOptions& options_;
    int width_ = 0;
    int height_ = 0;
    // Replaced in Prepare: 0 there means "max", no sensor limit.
    double cameraFps_ = 15;
    bool bulk_ = false;
    std::vector<Fault> faults_;
    std::vector<Assignment> sets_;
    std::vector<TimedAssignment> ats_;
    PictureOutputOptions outputOptions_;
    std::unique_ptr<PictureOutputs> outputs_;
    SummaryFile summaryFile_;
    ProgressLine progress_;

    // Made in Prepare; every later step dereferences it.
    std::unique_ptr<host::DeviceStack> stack_;
    host::KsHandle filter_;
    VideoPin pin_;
    // The reads in submission order: Stream always awaits the front one, the oldest.
    std::deque<ReadSlot> slots_;
    bool submitting_ = true;       // false once the device is gone or the run ends
    bool faultApplied_ = false;    // a failed step or read ends the run rather than failing it
    bool faultAtPicture_ = false;  // an @N fault was applied: 3 s without a picture end the run
    // Kept so the buffers of reads the driver still holds stay allocated; Finish then leaves
    // without unloading.
    std::vector<ReadSlot> lostReads_;  // reads that never completed

    CaptureFigures figures_;
    std::string ended_;     // why the run stopped early, after a fault
    bool failed_ = false;   // exit 1 whatever the faults
    bool ran_ = false;      // the stream was set running: the summary has something to say
    bool recordingEnded_ = false;  // --replay: the recorded video was all served and delivered
    // The run's clock marks, in host time units: set when the stream is run, at the first and last
    // picture, and at the last picture or fault.
    LONGLONG runStart_ = 0;
    LONGLONG firstDelivery_ = 0;
    LONGLONG lastDelivery_ = 0;
    LONGLONG lastProgress_ = 0;
    double cpuAtRun_ = 0;
    // The device's frame count when the stream is run; Uninitialize subtracts it to get
    // framesSent.
    uint64_t framesAtRun_ = 0;
    uint64_t emptyInARow_ = 0;
    // Baseline so Finish reports only the allocations that failed after the stack started.
    uint64_t failedAllocationsAtStart_ = 0;
    // Filled by Uninitialize; Finish uses it to decide the exit status and whether the driver may
    // be unloaded.
    host::LeftBehind left_;
};

// What a replay served and where it diverged.
nlohmann::json CaptureRun::ReplaySummary(const replay::ReplayDevice& replay) const
{
    // The replay's figures under the summary's names; a missing divergence or went-on-without
    // request becomes JSON null.
    const replay::ReplayStats stats = replay.Stats();
    const auto divergence = replay.FirstDivergence();
    const auto without = replay.WentOnWithout();
    return {{"trace", options_.replay.trace},
            {"mode", options_.replay.videoOnly ? "video-only" : "strict"},
            {"divergence", divergence ? nlohmann::json(divergence->text) : nlohmann::json(nullptr)},
            {"recordingEnded", recordingEnded_},
            {"requestsMatched", stats.requestsMatched},
            {"videoUnitsServed", stats.videoUnitsServed},
            {"framesStarted", stats.markersServed},
            {"packetsInError", stats.errorUnitsServed},
            {"packetsLost", stats.lostUnitsServed},
            {"packetLengthsGuessed", stats.guessedUnits},
            {"videoWentOnWithoutTheDriver", stats.videoReleases},
            {"firstRequestGoneWithout", without ? nlohmann::json(*without) : nlohmann::json(nullptr)}};
}

// Frames the device has started sending: the camera's, or the recording's served so far.
uint64_t CaptureRun::FramesStarted()
{
    // With --replay, the frame markers served count as frames started.
    return stack_->Replay() != nullptr ? stack_->Replay()->Stats().markersServed : stack_->Camera().FramesStarted();
}

// The exposure the camera holds; a recording does not tell.
int CaptureRun::Exposure()
{
    // With --replay, records and progress show exposure 0: Prepare refuses --save-compressed then,
    // so Deliver never reads it from a camera frame.
    return stack_->Replay() != nullptr ? 0 : stack_->Camera().Exposure();
}

void CaptureRun::Say(const std::string& line) const
{
    // Silenced by --quiet; Finish prints errors and divergences with fprintf, so they appear even
    // with --quiet.
    if (!options_.quiet) std::fprintf(stderr, "nimbra capture: %s\n", line.c_str());
}

void CaptureRun::Ended(const std::string& why)
{
    // The first reason wins; each call still stops submission.
    if (ended_.empty()) ended_ = why;
    submitting_ = false;
}

// A step that failed: with a fault applied, that is how the run ended; without, it failed.
void CaptureRun::StepFailed(const std::string& why)
{
    // faultApplied_ is set in StartDevice by any fault not tied to a picture, and in AfterPicture
    // by an @N fault once applied.
    if (faultApplied_) {
        Ended(why);
    } else {
        Fail(why);
    }
}

void CaptureRun::Fail(const std::string& why)
{
    // Only the first error is kept for the summary; failed_ makes Finish return the failure exit
    // code.
    if (figures_.error.empty()) figures_.error = why;
    failed_ = true;
    submitting_ = false;
}

// Everything that can be refused is refused here, before the device starts: exit 2.
int CaptureRun::Prepare()
{
    std::string error;
    // Every refusal in Prepare returns UsageError's code before the device exists, so nothing
    // needs winding down.
    if (!ParsePublishedSize(options_.size, &width_, &height_, &error)) return UsageError(kCommand, error);
    if (options_.transport != "iso" && options_.transport != "bulk") {
        return UsageError(kCommand, "--transport is iso or bulk, not " + options_.transport);
    }
    bulk_ = options_.transport == "bulk";
    // "max" becomes 0, the camera's "no sensor limit".
    if (options_.cameraFps == "max") {
        cameraFps_ = 0;
    } else {
        char* end = nullptr;
        cameraFps_ = std::strtod(options_.cameraFps.c_str(), &end);
        // Refuses an empty value, trailing text ("30fps" stops strtod at 'f') and rates outside
        // (0, 1000]; the negated test also refuses NaN, since every comparison with NaN is false.
        if (options_.cameraFps.empty() || *end != '\0' || !(cameraFps_ > 0 && cameraFps_ <= 1000)) {
            return UsageError(kCommand, "--camera-fps is a rate above 0 and up to 1000, or max, not " + options_.cameraFps);
        }
    }
    // A replay has no simulated camera: compressed frames, bulk transport and stalls are refused
    // with it.
    if (options_.replay.Active()) {
        if (!options_.compressedDir.empty()) return UsageError(kCommand, "--save-compressed needs the simulated camera, not --replay");
        if (options_.transport != "iso") return UsageError(kCommand, "--transport needs the simulated camera, not --replay");
    } else if (!camsim::Scene::Create(options_.scene, error)) {
        return UsageError(kCommand, "scene: " + error);
    }
    for (const std::string& spec : options_.faults) {
        Fault fault;
        if (!ParseFault(spec, &fault, &error)) return UsageError(kCommand, error);
        // A stall needs the simulated camera, so it is refused with --replay; the other kinds are
        // allowed.
        if (fault.kind == FaultKind::Stall && options_.replay.Active()) {
            return UsageError(kCommand, "--fault " + spec + " needs the simulated camera, not --replay");
        }
        faults_.push_back(fault);
    }
    for (const std::string& text : options_.sets) {
        Assignment assignment;
        if (!ParseAssignment(text, &assignment, &error)) return UsageError(kCommand, "--set " + error);
        sets_.push_back(assignment);
    }
    for (const std::string& text : options_.ats) {
        TimedAssignment timed;
        timed.text = text;
        // For "120:NAME=VALUE" the number is "120". With no colon, substr takes the whole text and
        // the npos test refuses it; ":NAME=VALUE" leaves the number empty.
        const size_t colon = text.find(':');
        char* end = nullptr;
        const std::string number = text.substr(0, colon);
        timed.after = std::strtoull(number.c_str(), &end, 10);
        // The '-' test is needed because strtoull accepts "-5" and wraps it to a huge count; *end
        // catches "12x:…".
        if (colon == std::string::npos || number.empty() || number[0] == '-' || *end != '\0') {
            return UsageError(kCommand, "--at wants N:NAME=VALUE, not " + text);
        }
        if (!ParseAssignment(text.substr(colon + 1), &timed.assignment, &error)) {
            return UsageError(kCommand, "--at " + error);
        }
        ats_.push_back(timed);
    }
    // Both would go to stdout, mixing pictures and JSON in one stream.
    if (options_.rawPath == "-" && options_.jsonPath == "-") {
        return UsageError(kCommand, "--raw - and --json - cannot both write to stdout");
    }
    if (options_.jsonFrames && options_.jsonPath.empty()) return UsageError(kCommand, "--json-frames needs --json");
    if (!options_.rawPath.empty() && !CheckOutputFile(options_.rawPath, true, &error)) return UsageError(kCommand, error);
    // The directories first: the other outputs may go into them.
    outputOptions_ = {options_.outDir, options_.dumpDir, options_.compressedDir, options_.rawPath};
    // Opening the outputs creates the directories before the JSON, trace and registry paths are
    // checked, since those may lie inside them.
    outputs_ = std::make_unique<PictureOutputs>(outputOptions_, width_, height_);
    if (!outputs_->Open()) return UsageError(kCommand, outputs_->Error());
    if (!options_.jsonPath.empty() && !CheckOutputFile(options_.jsonPath, true, &error)) {
        return UsageError(kCommand, error);
    }
    for (const std::string* path : {&options_.tracePath, &options_.registryPath}) {
        if (!path->empty() && !CheckOutputFile(*path, false, &error)) return UsageError(kCommand, error);
    }
    if (!PrepareRegistry(options_.registryPath, &error)) return UsageError(kCommand, error);

    // The clock is set before the stack is made, which happens further down.
    host::SetClockRate(1.0);
    host::SetDebugEcho(options_.debug);
    host::DeviceStackOptions stackOptions;
    stackOptions.camera.scene = options_.scene;
    stackOptions.camera.framesPerSecond = cameraFps_;
    stackOptions.transport = bulk_ ? host::VideoTransport::Bulk : host::VideoTransport::Isochronous;
    // --fast turns pacing off; figures_.paced records the same choice.
    stackOptions.paced = !options_.fast;
    stackOptions.tracePath = options_.tracePath;
    // The frame tap is asked for only when compressed frames are saved; Deliver uses stack_->Tap()
    // only in that case.
    stackOptions.tapFrames = outputs_->WantsCompressed();
    if (options_.replay.Active()) {
        stackOptions.replay.emplace();
        if (!MakeReplayOptions(options_.replay, &*stackOptions.replay, &error)) return UsageError(kCommand, error);
    }
    // A stack that cannot be built is reported as a usage error, like the other refusals.
    try {
        stack_ = std::make_unique<host::DeviceStack>(stackOptions);
    } catch (const std::exception& e) {
        return UsageError(kCommand, e.what());
    }
    if (stack_->Replay() != nullptr) PrintReplayNotes(kCommand, *stack_->Replay());
    // Opened before the device starts, so an unwritable summary is refused here; with
    // --json-frames it takes the per-read records.
    if (!options_.jsonPath.empty() && !summaryFile_.Open(options_.jsonPath, options_.jsonFrames, &error)) {
        return UsageError(kCommand, error);
    }
    // Faults not tied to a picture count go onto the bus now; @N faults wait for AfterPicture.
    for (const Fault& fault : faults_) {
        if (!AtPicture(fault)) SetUpBusFault(fault, *stack_);
    }

    // The run as asked for, which the summary reports whatever happens next.
    figures_.width = width_;
    figures_.height = height_;
    figures_.scene = options_.scene;
    figures_.transport = options_.transport;
    figures_.cameraFramesPerSecond = cameraFps_;
    figures_.paced = !options_.fast;
    figures_.framesRequested = options_.frames;
    return kExitOk;
}

bool CaptureRun::StartDevice()
{
    std::string error;
    // Nothing is applied yet, so a start failure fails the run rather than ending it.
    if (!NT_SUCCESS(stack_->Start(DriverEntry, &error))) {
        Fail(error);
        return false;
    }
    // Taken after Start, and low memory is armed only below, so the failed-allocation figure
    // covers only what follows the start.
    failedAllocationsAtStart_ = host::GetPoolStats().failedAllocations;
    for (const Fault& fault : faults_) {
        if (fault.kind == FaultKind::LowMemory) ArmLowMemory(fault);
        // One fault that is not @N is enough to make later failed steps end the run instead of
        // failing it.
        faultApplied_ |= !AtPicture(fault);  // the =K faults are on from here
    }
    return true;
}

// Opens the filter and the pin. With --set the stream runs and stops once first: the driver
// loads the persisted settings at its first run, over any value set before.
bool CaptureRun::OpenStream()
{
    // StepFailed here: with a bus fault already on, a failed open is how the run ends.
    const NTSTATUS status = host::OpenFilter(stack_->Host(), &filter_);
    if (!NT_SUCCESS(status)) {
        StepFailed("opening the device failed: " + host::StatusText(status));
        return false;
    }
    if (!NT_SUCCESS(pin_.Open(stack_->Host(), filter_, width_, height_))) {
        StepFailed(pin_.Error());
        return false;
    }
    if (!sets_.empty()) {
        if (!NT_SUCCESS(pin_.Run()) || !NT_SUCCESS(pin_.Stop())) {
            StepFailed(pin_.Error());
            return false;
        }
        for (const Assignment& set : sets_) {
            // Each --set result is recorded; the first refusal fails the run even with faults
            // applied, through Fail rather than StepFailed.
            const NTSTATUS result = SetControl(filter_, *set.control, set.value);
            figures_.settings.push_back({{"set", fmt::format("{}={}", set.control->name, set.value)},
                                         {"status", host::StatusText(result)}});
            if (!NT_SUCCESS(result)) {
                Fail(RefusedText(set, result));
                return false;
            }
        }
    }
    // The tap starts recording before the run, so the compressed frames of the first pictures are
    // there to be taken.
    if (stack_->Tap() != nullptr) stack_->Tap()->StartRecording();
    // The baselines are taken before pin_.Run, so firstPictureSeconds and cpuSeconds include the
    // start of streaming.
    framesAtRun_ = FramesStarted();
    runStart_ = host::HostTimeNow();
    lastProgress_ = runStart_;
    cpuAtRun_ = CpuSeconds();
    // Set before Run is tried, so even a run that failed to start prints its summary block.
    ran_ = true;
    if (!NT_SUCCESS(pin_.Run())) {
        StepFailed(pin_.Error());
        return false;
    }
    return true;
}

void CaptureRun::Submit(ReadSlot slot)
{
    // readsSubmitted counts here; Finish needs it to equal readsCompleted for the driver to have
    // accounted for everything.
    slot.buffer.resize(pin_.ImageBytes());
    slot.number = ++figures_.readsSubmitted;
    slot.cancelledByTool = false;
    slot.read = host::SubmitRead(pin_.Handle(), slot.buffer.data(), pin_.ImageBytes());
    slots_.push_back(std::move(slot));
}

// Keeps kReadsPending reads in flight and awaits them in order until the pictures are
// delivered, Ctrl-C, an output fails, or the device stops delivering.
void CaptureRun::Stream()
{
    // With --replay and no --frames: every picture the recording holds.
    const uint64_t wanted = options_.replay.Active() && !options_.framesGiven ? UINT64_MAX
                                                                             : static_cast<uint64_t>(options_.frames);
    while (submitting_ && slots_.size() < kReadsPending && figures_.delivered + slots_.size() < wanted) Submit(ReadSlot{});
    // --at 0 and @0 faults take effect after the first reads are out and before any picture.
    if (!AfterPicture(0)) return;
    // Ctrl-C is checked at each pass, so at least every 100 ms while reads are pending.
    while (!slots_.empty() && !StopRequested()) {
        ReadSlot& slot = slots_.front();
        KSSTREAM_HEADER header{};
        KS_FRAME_INFO info{};
        // A 100 ms timeout returns STATUS_TIMEOUT without consuming the read, which stays at the
        // front and is awaited again.
        const NTSTATUS status = host::AwaitRead(*slot.read, &header, &info, kPollInterval);
        replay::ReplayDevice* replay = stack_->Replay();
        // A replay that must end stops the loop; CollectReads still cancels and counts the reads.
        if (replay != nullptr && replay->MustEnd()) break;  // the divergence is reported at the end
        // The recording is over only when its video has ended and no picture has come for 1 s.
        if (status == STATUS_TIMEOUT && replay != nullptr && replay->Stats().videoEnded &&
            host::HostTimeNow() - lastProgress_ > kReplayQuiet) {
            recordingEnded_ = true;  // the recording's last frame has been delivered (or dropped)
            break;
        }
        if (status == STATUS_TIMEOUT) {
            const LONGLONG quiet = host::HostTimeNow() - lastProgress_;
            // lastProgress_ moves at each picture and at each @N fault, so the quiet is counted
            // from the later of the two.
            if (quiet > (faultAtPicture_ ? kFaultQuietLimit : kNoPictureLimit)) {
                StepFailed(faultAtPicture_ ? std::string("no picture for 3 s after the fault")
                                           : "no picture delivered within 10 s: " + host::StatusText(STATUS_TIMEOUT));
                break;
            }
            continue;
        }
        // Taken off the queue before Completed, so a cancellation from AfterPicture reaches only
        // the reads still out.
        ReadSlot done = std::move(slots_.front());
        slots_.pop_front();
        const bool goOn = Completed(done, status, header, info);
        done.read.reset();
        if (!goOn) break;
        // The finished slot is resubmitted with its buffer while pictures are still wanted: with
        // --frames 10, 8 delivered and 2 out, 8 + 2 is not below 10, so none is.
        if (submitting_ && figures_.delivered + slots_.size() < wanted) Submit(std::move(done));
        // The reads still out are cancelled and counted by CollectReads.
        if (figures_.delivered >= wanted) break;
    }
    figures_.interrupted = StopRequested();
}

ReadRecord CaptureRun::Account(const ReadSlot& slot, NTSTATUS status, const KSSTREAM_HEADER& header)
{
    // Every completed read is counted here, whatever its status, including those collected after
    // the stream.
    ++figures_.readsCompleted;
    ++figures_.readsByStatus[host::StatusText(status)];
    ReadRecord record;
    record.read = slot.number;
    record.status = status;
    record.dataUsed = header.DataUsed;
    // The moment the tool accounts for the read, on the host clock.
    record.completedAt = host::HostTimeNow();
    return record;
}

bool CaptureRun::Completed(ReadSlot& slot, NTSTATUS status, const KSSTREAM_HEADER& header, const KS_FRAME_INFO& info)
{
    ReadRecord record = Account(slot, status, header);
    bool goOn = true;
    // Three cases: success with data is a picture; success without data is an empty read; a
    // failure fails or ends the run unless the tool cancelled the read.
    if (NT_SUCCESS(status) && header.DataUsed != 0) {
        emptyInARow_ = 0;
        goOn = Deliver(slot, header, info, &record);
    } else if (NT_SUCCESS(status)) {
        ++figures_.readsEmpty;  // the capture was not running when the read came or its frame was processed
        if (++emptyInARow_ >= kEmptyReadLimit) {
            StepFailed(fmt::format("{} reads in a row completed with no picture", kEmptyReadLimit));
            goOn = false;
        }
    } else if (!slot.cancelledByTool) {
        // goOn stays true: StepFailed has stopped submission, so the loop only drains the reads
        // still out.
        StepFailed("a read failed: " + host::StatusText(status));
    }
    // Every completed read becomes a record, empty and failed ones included.
    summaryFile_.AddRecord(ReadRecordJson(record));
    return goOn;
}

bool CaptureRun::Deliver(ReadSlot& slot, const KSSTREAM_HEADER& header, const KS_FRAME_INFO& info, ReadRecord* record)
{
    // Pictures are numbered from 1 in delivery order; that index names them in the outputs.
    const uint64_t index = ++figures_.delivered;
    lastDelivery_ = host::HostTimeNow();
    lastProgress_ = lastDelivery_;
    if (index == 1) firstDelivery_ = lastDelivery_;
    // Refreshed at each picture, so it ends as CPU time from the run to the last picture.
    figures_.cpuSeconds = CpuSeconds() - cpuAtRun_;
    // Picture number = frame number + drop count (the frame counter restarts at the pause).
    const auto frameNumber = static_cast<uint64_t>(info.PictureNumber - info.DropCount);
    figures_.lastFrameNumber = frameNumber;
    figures_.lastDropCount = info.DropCount;

    record->index = index;
    record->pictureNumber = info.PictureNumber;
    record->dropCount = info.DropCount;
    record->presentationTime = header.PresentationTime.Time;
    record->meanGreen = MeanGreen(slot.buffer.data(), header.DataUsed);
    record->exposure = Exposure();

    bool written = outputs_->Write(index, slot.buffer.data(), header.DataUsed);
    if (written && outputs_->WantsCompressed()) {
        // The camera's own frame header gives the exposure actually used for this picture, in
        // place of the one the camera holds now.
        if (const auto frame = stack_->Tap()->Take(frameNumber)) {
            if (const auto camera = camsim::ParseFrameHeader(*frame)) record->exposure = camera->exposure;
            written = outputs_->WriteCompressed(index, *frame);
        } else if (figures_.compressedMissing++ == 0) {
            Say(fmt::format("warning: the camera frame behind picture {} is not known", index));
        }
    }
    if (index % kDebugLogKeep == 0) host::ClearDebugLog();  // echoed already when asked for

    if (options_.verbose && !options_.quiet) {
        std::fprintf(stderr, "nimbra capture: frame %llu/%d  picture %lld  time %.3f s  drops %lld  green %.1f  exposure %d\n",
                     static_cast<unsigned long long>(index), options_.frames, static_cast<long long>(info.PictureNumber),
                     static_cast<double>(header.PresentationTime.Time) / 1e7, static_cast<long long>(info.DropCount),
                     record->meanGreen, record->exposure);
    } else if (!options_.quiet) {
        // Rate over the span between the first and the current picture: 31 pictures in 2.0 s give
        // 30/2.0 = 15.0 fps; the first picture shows 0.
        const double span = static_cast<double>(lastDelivery_ - firstDelivery_) / 1e7;
        progress_.Update(fmt::format("picture {}/{}  {:.1f} fps  drops {}  exposure {}  {}", index,
                                     options_.replay.Active() && !options_.framesGiven ? std::string("all")
                                                                                        : std::to_string(options_.frames),
                                     index > 1 && span > 0 ? static_cast<double>(index - 1) / span : 0.0,
                                     info.DropCount, Exposure(), Elapsed(lastDelivery_ - runStart_)));
    }
    if (!written) {
        // A reader that has gone ends the run without failing it; any other write error fails it.
        // Both stop the stream.
        if (outputs_->ReaderGone()) {
            figures_.readerGone = true;
            submitting_ = false;
        } else {
            Fail(outputs_->Error());
        }
        return false;
    }
    // Due settings and faults are applied after the picture is written, so the picture is out
    // before any change.
    return AfterPicture(index);
}

bool CaptureRun::AfterPicture(uint64_t delivered)
{
    for (TimedAssignment& at : ats_) {
        // Several --at with the same N are applied in the order given; the first refusal fails the
        // run and skips the faults due at this count.
        if (at.after != delivered) continue;
        const NTSTATUS status = SetControl(filter_, *at.assignment.control, at.assignment.value);
        figures_.settings.push_back({{"at", at.text}, {"status", host::StatusText(status)}});
        if (!NT_SUCCESS(status)) {
            Fail(RefusedText(at.assignment, status));
            return false;
        }
    }
    for (Fault& fault : faults_) {
        // Each @N fault is applied once, when the delivered count reaches its value.
        if (!AtPicture(fault) || fault.applied || fault.value != delivered) continue;
        fault.applied = true;
        fault.appliedAfter = delivered;
        faultApplied_ = true;
        faultAtPicture_ = true;
        lastProgress_ = host::HostTimeNow();  // the quiet time counts from the fault
        // The cancelled reads then complete with a failure that Completed does not count as a
        // failed read.
        if (fault.kind == FaultKind::Cancel) {
            CancelPendingReads();
            fault.result = "reads cancelled";
        } else {
            // The fault goes to the video endpoint of the transport in use.
            ApplyStackFault(&fault, *stack_, bulk_ ? camsim::kEpVideoBulk : camsim::kEpVideoIso);
        }
        // Once the device is gone, no more reads are submitted; the ones still out are drained.
        if (EndsTheDevice(fault)) Ended(fault.spec + ": the device is gone");
    }
    return true;
}

void CaptureRun::CancelPendingReads()
{
    // Marked before cancelling, so a read that completes at once is already known as the tool's
    // doing.
    for (ReadSlot& slot : slots_) {
        slot.cancelledByTool = true;
        host::CancelRead(*slot.read);
    }
}

// The reads still out are cancelled and collected; a read that does not complete within 10 s
// was lost by the driver, and is left where it is.
void CaptureRun::CollectReads()
{
    CancelPendingReads();
    // One 10 s deadline for all the reads; once it has passed each remaining read is polled with a
    // zero wait.
    const LONGLONG deadline = host::HostTimeNow() + kCollectLimit;
    while (!slots_.empty()) {
        ReadSlot& slot = slots_.front();
        KSSTREAM_HEADER header{};
        const LONGLONG left = deadline - host::HostTimeNow();
        // A read that completes here is counted by Account, but not delivered even if it holds a
        // picture.
        const NTSTATUS status = host::AwaitRead(*slot.read, &header, nullptr, left > 0 ? left : 0);
        if (status == STATUS_TIMEOUT) {
            // Its IRP and buffer still belong to the driver: kept, and the run ends without
            // unloading it (Finish).
            figures_.verifier.push_back(fmt::format("read {} never completed", slot.number));
            // A lost read is not counted as completed, so readsSubmitted and readsCompleted differ
            // as well.
            lostReads_.push_back(std::move(slot));
        } else {
            summaryFile_.AddRecord(ReadRecordJson(Account(slot, status, header)));
        }
        slots_.pop_front();
    }
}

void CaptureRun::Close()
{
    // The recording may have gone on elsewhere: the stop is not matched against it.
    if (stack_->Replay() != nullptr) stack_->Replay()->BeginStop();
    // A failed close fails the run, or ends it when a fault was applied.
    if (pin_.IsOpen() && !NT_SUCCESS(pin_.Close())) StepFailed(pin_.Error());
    if (filter_.IsOpen()) host::Close(filter_);
}

void CaptureRun::Uninitialize()
{
    // Bus, time and pool figures are taken before the stack is uninitialised.
    const host::UsbBus::Stats bus = stack_->Bus().GetStats();
    figures_.framesSent = FramesStarted() - framesAtRun_;
    figures_.isoPackets = bus.isoPackets;
    figures_.isoErrors = bus.isoErrors;
    figures_.isoLost = bus.isoLost;
    figures_.bytesIn = bus.bytesIn;
    figures_.bytesOut = bus.bytesOut;
    // With no picture, firstPictureSeconds stays 0; seconds needs two pictures, since one picture
    // spans no time.
    figures_.firstPictureSeconds = figures_.delivered > 0 ? static_cast<double>(firstDelivery_ - runStart_) / 1e7 : 0.0;
    figures_.seconds = figures_.delivered > 1 ? static_cast<double>(lastDelivery_ - firstDelivery_) / 1e7 : 0.0;
    figures_.peakPoolBytes = host::GetPoolStats().peakBytes;
    // The allocation faults are switched off before the driver is uninitialised.
    host::ClearAllocationFaults();

    stack_->Uninitialize();
    figures_.uninitialized = true;
    // Whatever the driver left after uninitialising; each kind becomes a line in
    // figures_.verifier.
    left_ = stack_->Leftovers();
    figures_.poolBlocksLeft = left_.poolBlocks.size();
    for (const host::LiveBlock& block : left_.poolBlocks) {
        figures_.poolBytesLeft += block.bytes;
        figures_.verifier.push_back(fmt::format("pool block of {} bytes allocated at {}", block.bytes, block.site));
    }
    if (left_.systemThreads != 0) figures_.verifier.push_back(fmt::format("{} system threads running", left_.systemThreads));
    if (left_.irps != 0) figures_.verifier.push_back(fmt::format("{} IRPs not freed", left_.irps));
    if (left_.pendingRequests != 0) {
        figures_.verifier.push_back(fmt::format("{} requests not completed", left_.pendingRequests));
    }
}

int CaptureRun::Finish()
{
    // Low memory, iso error and lost packet faults get their results from the figures of the whole
    // run; the other kinds keep the result set when applied.
    for (Fault& fault : faults_) {
        if (fault.kind == FaultKind::LowMemory) {
            const uint64_t failed = host::GetPoolStats().failedAllocations - failedAllocationsAtStart_;
            fault.result = failed != 0 ? Count(failed, "allocation failed", "allocations failed")
                                       : fmt::format("no allocation failed: the run made fewer than {}", fault.value);
        } else if (fault.kind == FaultKind::IsoErrors) {
            fault.result = fmt::format("{} isochronous packets in error", figures_.isoErrors);
        } else if (fault.kind == FaultKind::LosePackets) {
            fault.result = fmt::format("{} isochronous packets lost", figures_.isoLost);
        }
        figures_.faults.push_back({{"fault", fault.spec},
                                   {"applied", fault.applied || !AtPicture(fault)},
                                   {"afterPicture", AtPicture(fault) && fault.applied ? nlohmann::json(fault.appliedAfter)
                                                                                      : nlohmann::json(nullptr)},
                                   {"result", fault.result}});
    }
    int exit = kExitOk;
    // A registry file that cannot be written fails the run.
    if (!options_.registryPath.empty() && !host::SaveRegistryFile(options_.registryPath)) {
        Fail("cannot write " + options_.registryPath);
    }
    // The driver accounted for everything when each submitted read completed, nothing was left
    // behind and no read was lost.
    const bool accounted = figures_.readsSubmitted == figures_.readsCompleted && left_.Nothing() && lostReads_.empty();
    if (failed_ || !accounted) exit = kExitFailure;

    nlohmann::json summary = SummaryJson(figures_);
    summary["ended"] = ended_.empty() ? nlohmann::json(nullptr) : nlohmann::json(ended_);
    std::optional<std::string> diverged;
    if (const replay::ReplayDevice* replay = stack_->Replay()) {
        diverged = DivergenceLine(*replay);
        // A divergence fails a strict replay; with video-only it is reported but the exit status
        // stands.
        if (diverged && !options_.replay.videoOnly) exit = kExitFailure;
        // A replay has no scene, so the summary says null.
        summary["scene"] = nullptr;
        summary["replay"] = ReplaySummary(*replay);
    }
    // A summary that cannot be written fails the run even when everything else succeeded.
    if (!summaryFile_.Finish(summary)) {
        std::fprintf(stderr, "nimbra capture: cannot write %s\n", options_.jsonPath.c_str());
        exit = kExitFailure;
    }
    // The progress line is wiped first, so the summary block starts on a clean line.
    progress_.Clear();
    // Printed when the stream ran, or when the driver left something unaccounted for even though
    // it never ran.
    if (!options_.quiet && (ran_ || !accounted)) std::fputs(SummaryText(figures_).c_str(), stderr);
    if (!ended_.empty()) Say("the run ended: " + ended_);
    if (figures_.compressedMissing > 0) {
        Say(fmt::format("warning: {} compressed frames could not be saved", figures_.compressedMissing));
    }
    if (!figures_.error.empty()) std::fprintf(stderr, "nimbra capture: %s\n", figures_.error.c_str());
    if (diverged) std::fprintf(stderr, "nimbra capture: %s\n", diverged->c_str());
    if (stack_->Replay() != nullptr) PrintWentOnWithout(kCommand, *stack_->Replay());
    if (recordingEnded_) Say("the recording's video has ended");
    if (!accounted) {
        std::fprintf(stderr, "nimbra capture: the driver did not account for everything: %llu reads submitted, %llu "
                             "completed, %zu pool blocks left\n",
                     static_cast<unsigned long long>(figures_.readsSubmitted),
                     static_cast<unsigned long long>(figures_.readsCompleted), left_.poolBlocks.size());
    }
    // Flushed by hand because std::_Exit below does not flush stdio buffers.
    std::fflush(stdout);
    std::fflush(stderr);
    // Unloading a driver that left something behind bug checks; the report above says what.
    if (!left_.Nothing() || !lostReads_.empty()) std::_Exit(kExitFailure);
    stack_->Unload();
    return exit;
}

// Prepare's refusals return before Ctrl-C is caught and before the device starts; the
// InterruptHandlers below live until Finish returns.
int CaptureRun::Run()
{
    if (const int prepared = Prepare(); prepared != kExitOk) return prepared;
    InterruptHandlers interrupts;
    // Resetting the peak here makes peakPoolBytes cover the device's start and run.
    host::ResetPoolPeak();
    // Stream runs only when the device started and the stream opened; the winding down below
    // always runs.
    if (StartDevice() && OpenStream()) Stream();
    CollectReads();
    Close();
    Uninitialize();
    return Finish();
}

}  // namespace

// The command's entry: builds the run on the stack, so options outlives it, and returns its exit
// status.
int RunCapture(const CaptureOptions& options)
{
    CaptureRun run(options);
    return run.Run();
}

}  // namespace nimbra::tool
