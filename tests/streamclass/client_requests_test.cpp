// Client operations as IRPs through the driver's hooks, and the SRBs the class makes of them:
// creates and closes, states, formats, master clock, device and stream properties, data
// intersection, device control by transfer method; completions from any thread; two clients
// in the driver at once.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "tests/streamclass/fixture.h"

namespace nimbra::host {
namespace {

using testdriver::Driver;

TEST_F(StreamClassTest, EveryClientOperationArrivesThroughTheHooksAsItsSrb)
{
    // The filter is opened first because the pin, the device properties and the closes at the end
    // all go through it.
    ASSERT_EQ(OpenFilter(host, &filter), STATUS_SUCCESS);
    // This is the first format published for stream 0. Its SampleSize of 1000 reaches the driver
    // in the open's SRB.
    const KSDATAFORMAT& published = *host.StreamInfo(0).StreamFormatsArray[0];
    ASSERT_EQ(OpenPin(filter, 0, published, &pin), STATUS_SUCCESS);
    testdriver::SrbSeen open = LastSrb();
    EXPECT_EQ(open.command, SRB_OPEN_STREAM);
    // The open names the new stream object but is not flagged as a stream request.
    EXPECT_FALSE(open.stream);
    ASSERT_NE(open.streamObject, nullptr);
    // The stream object given to the driver is the one kept in the pin's FsContext2. Every later
    // pin request is matched against it in the loop below.
    EXPECT_EQ(open.streamObject, pin.FileObject()->FsContext2);
    EXPECT_EQ(open.streamObject->StreamNumber, 0u);
    EXPECT_EQ(open.streamObject->HwDeviceExtension, host.HwDeviceExtension());
    EXPECT_TRUE(Driver().streamExtensionZeroed);
    EXPECT_EQ(open.format.SampleSize, 1000u);
    // The open carries exactly one KSDATAFORMAT and no extra bytes.
    EXPECT_EQ(open.numberOfBytesToTransfer, sizeof(KSDATAFORMAT));
    EXPECT_NE(open.irp, nullptr);

    // Each step pairs a client call with the SRB command it must produce and a check on what the
    // driver recorded for that SRB.
    struct Step {
        const char* name;
        std::function<NTSTATUS()> run;
        LONG command;
        std::function<void(const testdriver::SrbSeen&)> check;
    };
    KSDATAFORMAT otherFormat = published;
    otherFormat.SampleSize = 500;
    // One clock serves both clock steps and is destroyed only after the loop, once the close step
    // has sent its handle.
    HANDLE clock = CreateMasterClock();
    // The set step writes 42. The get step clears the array first, so a 42 afterwards can only
    // have come back from the driver.
    LONG deviceValue[2] = {42, 0};
    KSSTATE state = KSSTATE_STOP;
    KSALLOCATOR_FRAMING framing{};
    ULONG returned = 0;
    // The order matters: get state expects the RUN set just before it, close clock expects the
    // handle opened before it, and the device get expects the earlier set.
    const Step steps[] = {
        {"set state", [&] { return SetState(pin, KSSTATE_RUN); }, SRB_SET_STREAM_STATE,
         [](const testdriver::SrbSeen& s) { EXPECT_EQ(s.commandData.StreamState, KSSTATE_RUN); }},
        {"get state", [&] { return GetState(pin, &state); }, SRB_GET_STREAM_STATE,
         [&](const testdriver::SrbSeen&) { EXPECT_EQ(state, KSSTATE_RUN); }},
        {"set format", [&] { return SetDataFormat(pin, otherFormat); }, SRB_SET_DATA_FORMAT,
         [](const testdriver::SrbSeen& s) { EXPECT_EQ(s.format.SampleSize, 500u); }},
        {"propose format", [&] { return ProposeDataFormat(pin, otherFormat); }, SRB_PROPOSE_DATA_FORMAT,
         [](const testdriver::SrbSeen& s) { EXPECT_EQ(s.format.SampleSize, 500u); }},
        {"open clock", [&] { return SetMasterClock(pin, clock); }, SRB_OPEN_MASTER_CLOCK,
         [&](const testdriver::SrbSeen& s) { EXPECT_EQ(s.commandData.MasterClockHandle, clock); }},
        {"close clock", [&] { return SetMasterClock(pin, nullptr); }, SRB_CLOSE_MASTER_CLOCK,
         [&](const testdriver::SrbSeen& s) { EXPECT_EQ(s.commandData.MasterClockHandle, clock); }},
        {"set device property",
         [&] { return SetProperty(filter, testdriver::kDevicePropertySet, 0, deviceValue, sizeof(deviceValue)); },
         SRB_SET_DEVICE_PROPERTY,
         [](const testdriver::SrbSeen& s) {
             // PropertySetID is the index of the matched set in the driver's table; the device set
             // is at index 0.
             EXPECT_EQ(s.propertyDescriptor.PropertySetID, 0u);
             EXPECT_EQ(s.property.Flags, static_cast<ULONG>(KSPROPERTY_TYPE_SET));
         }},
        {"get device property",
         [&] {
             std::memset(deviceValue, 0, sizeof(deviceValue));
             return GetProperty(filter, testdriver::kDevicePropertySet, 0, deviceValue, sizeof(deviceValue), &returned);
         },
         SRB_GET_DEVICE_PROPERTY,
         [&](const testdriver::SrbSeen& s) {
             EXPECT_TRUE(IsEqualGUID(s.property.Set, testdriver::kDevicePropertySet));
             // The driver is handed the caller's array itself. The output size is the array's 8
             // bytes and the input is a bare KSPROPERTY.
             EXPECT_EQ(s.propertyDescriptor.PropertyInfo, deviceValue);
             EXPECT_EQ(s.propertyDescriptor.PropertyOutputSize, sizeof(deviceValue));
             EXPECT_EQ(s.propertyDescriptor.PropertyInputSize, sizeof(KSPROPERTY));
             EXPECT_EQ(deviceValue[0], 42);
             EXPECT_EQ(returned, sizeof(deviceValue));
         }},
        {"get a property whose request is its record",
         [&] {
             // The request for property 2 is a whole KSPROPERTY_VIDEOPROCAMP_S. The same record
             // serves as input and output, so the input size becomes the record's size.
             KSPROPERTY_VIDEOPROCAMP_S record{};
             return GetProperty(filter, testdriver::kDevicePropertySet, 2, &record, sizeof(record));
         },
         SRB_GET_DEVICE_PROPERTY,
         [](const testdriver::SrbSeen& s) {
             EXPECT_EQ(s.property.Id, 2u);
             EXPECT_EQ(s.propertyDescriptor.PropertyInputSize, sizeof(KSPROPERTY_VIDEOPROCAMP_S));
         }},
        {"get stream property",
         [&] {
             return GetProperty(pin, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_ALLOCATORFRAMING, &framing,
                                sizeof(framing), &returned);
         },
         SRB_GET_STREAM_PROPERTY,
         [&](const testdriver::SrbSeen& s) {
             EXPECT_EQ(s.property.Id, static_cast<ULONG>(KSPROPERTY_CONNECTION_ALLOCATORFRAMING));
             // The framing, 3 frames, is the driver's answer. The reported count is the full
             // structure.
             EXPECT_EQ(framing.Frames, 3u);
             EXPECT_EQ(returned, sizeof(framing));
         }},
    };
    // Every step must cost exactly one IRP: a device control with IOCTL_KS_PROPERTY. That IRP must
    // become the expected SRB, stream-flagged only when sent on the pin and never on the data
    // path.
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        size_t irpsBefore = Driver().irps.size();
        EXPECT_EQ(step.run(), STATUS_SUCCESS);
        ASSERT_EQ(Driver().irps.size(), irpsBefore + 1);
        const testdriver::IrpSeen& irp = Driver().irps.back();
        EXPECT_EQ(irp.major, IRP_MJ_DEVICE_CONTROL);
        EXPECT_EQ(irp.code, static_cast<ULONG>(IOCTL_KS_PROPERTY));
        testdriver::SrbSeen seen = LastSrb();
        EXPECT_EQ(seen.command, step.command);
        // Whether a request counts as a pin request is decided by the file object the IRP came on.
        bool onPin = irp.file == pin.FileObject();
        EXPECT_EQ(seen.stream, onPin);
        EXPECT_FALSE(seen.dataPath);
        EXPECT_EQ(seen.streamObject, onPin ? pin.FileObject()->FsContext2 : nullptr);
        EXPECT_TRUE(seen.extensionZeroed);
        step.check(seen);
    }
    DestroyMasterClock(clock);

    // The class keeps the format last set and answers it itself.
    KSDATAFORMAT current{};
    EXPECT_EQ(GetProperty(pin, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT, &current, sizeof(current)),
              STATUS_SUCCESS);
    // 500 is the SampleSize from the set-format step, not the 1000 the pin was opened with.
    EXPECT_EQ(current.SampleSize, 500u);

    EXPECT_EQ(Close(pin), STATUS_SUCCESS);
    EXPECT_EQ(LastSrb().command, SRB_CLOSE_STREAM);
    size_t srbs = Driver().srbs.size();
    EXPECT_EQ(Close(filter), STATUS_SUCCESS);
    EXPECT_EQ(Driver().srbs.size(), srbs);  // a filter close sends nothing
    const auto& irps = Driver().irps;
    ASSERT_GE(irps.size(), 2u);
    // The last two IRPs are the closes of the pin and the filter, in that order.
    EXPECT_EQ(irps[irps.size() - 2].major, IRP_MJ_CLOSE);
    EXPECT_EQ(irps.back().major, IRP_MJ_CLOSE);
}

TEST_F(StreamClassTest, PropertiesTheClassCannotRouteAreRefusedWithoutAnSrb)
{
    OpenFilterAndPin();
    // This set GUID is one the driver does not publish.
    const GUID unknownSet = {0xdeadbeef, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    struct Case {
        const char* name;
        bool onPin;
        GUID set;
        ULONG id;
        ULONG flags;
        ULONG propertyLength;
        ULONG dataLength;
        NTSTATUS expected;
    };
    const GUID& device = testdriver::kDevicePropertySet;
    // Each case fails inside the class before any SRB is built. For example, "data below MinData"
    // gives 7 bytes where 8 are needed, and property 2 needs a request the size of a
    // KSPROPERTY_VIDEOPROCAMP_S, so a bare KSPROPERTY is short.
    const Case cases[] = {
        {"unknown set", false, unknownSet, 0, KSPROPERTY_TYPE_GET, sizeof(KSPROPERTY), 8, STATUS_NOT_FOUND},
        {"unknown id", false, device, 5, KSPROPERTY_TYPE_GET, sizeof(KSPROPERTY), 8, STATUS_NOT_FOUND},
        {"set of a get-only item", false, device, 1, KSPROPERTY_TYPE_SET, sizeof(KSPROPERTY), 8, STATUS_NOT_FOUND},
        {"neither get nor set", false, device, 0, 0, sizeof(KSPROPERTY), 8, STATUS_NOT_FOUND},
        {"basic support", false, device, 0, KSPROPERTY_TYPE_BASICSUPPORT, sizeof(KSPROPERTY), 8, STATUS_NOT_FOUND},
        {"data below MinData", false, device, 0, KSPROPERTY_TYPE_GET, sizeof(KSPROPERTY), 7, STATUS_BUFFER_TOO_SMALL},
        {"short request", false, device, 0, KSPROPERTY_TYPE_GET, sizeof(KSPROPERTY) - 1, 8, STATUS_INVALID_PARAMETER},
        {"request below MinProperty", false, device, 2, KSPROPERTY_TYPE_GET, sizeof(KSPROPERTY), 40,
         STATUS_INVALID_PARAMETER},
        {"device set on the pin", true, device, 0, KSPROPERTY_TYPE_GET, sizeof(KSPROPERTY), 8, STATUS_NOT_FOUND},
        {"stream set on the filter", false, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_ALLOCATORFRAMING,
         KSPROPERTY_TYPE_GET, sizeof(KSPROPERTY), 24, STATUS_NOT_FOUND},
        {"set of get-only framing", true, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_ALLOCATORFRAMING,
         KSPROPERTY_TYPE_SET, sizeof(KSPROPERTY), 24, STATUS_NOT_FOUND},
        {"state with a short buffer", true, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET,
         sizeof(KSPROPERTY), 3, STATUS_BUFFER_TOO_SMALL},
        {"unknown pin property", true, KSPROPSETID_Stream, 99, KSPROPERTY_TYPE_GET, sizeof(KSPROPERTY), 8,
         STATUS_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The request buffer is sized for the largest request sent. propertyLength may cover zero
        // bytes after the KSPROPERTY copied to its start.
        UCHAR request[sizeof(KSPROPERTY_VIDEOPROCAMP_S)] = {};
        KSPROPERTY property{};
        property.Set = c.set;
        property.Id = c.id;
        property.Flags = c.flags;
        std::memcpy(request, &property, sizeof(property));
        UCHAR data[64] = {};
        size_t srbsBefore = Driver().srbs.size();
        EXPECT_EQ(PropertyRequest(c.onPin ? pin : filter, request, c.propertyLength, data, c.dataLength), c.expected);
        EXPECT_EQ(Driver().srbs.size(), srbsBefore);
    }
    ULONG pinTypes = 0;
    EXPECT_EQ(GetProperty(filter, KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, &pinTypes, sizeof(pinTypes)), STATUS_SUCCESS);
    EXPECT_EQ(pinTypes, 1u);
    // Any handle the host did not create as a master clock is refused, here the address of a local
    // variable.
    HANDLE notAClock = &pinTypes;
    EXPECT_EQ(SetMasterClock(pin, notAClock), STATUS_INVALID_PARAMETER);
}

TEST_F(StreamClassTest, IntersectionSendsOneSrbPerRangeUntilOneAnswers)
{
    ASSERT_EQ(OpenFilter(host, &filter), STATUS_SUCCESS);
    // This range is the published format itself; other differs from it by one bit of its
    // subformat.
    KSDATARANGE match = *host.StreamInfo(0).StreamFormatsArray[0];
    KSDATARANGE other = match;
    other.SubFormat = KSDATAFORMAT_SUBTYPE_RGB24;
    other.SubFormat.Data1 ^= 1;
    struct Case {
        const char* name;
        ULONG pinId;
        std::vector<const KSDATARANGE*> ranges;
        ULONG bufferSize;
        NTSTATUS expected;
        size_t srbs;
        ULONG returned;
    };
    // The class sends one SRB per range and stops at the first the driver accepts. 64 bytes is
    // exactly one KSDATAFORMAT and 63 is one short; every failure reports 0 bytes.
    const Case cases[] = {
        {"first range matches", 0, {&match, &other}, 64, STATUS_SUCCESS, 1, 64},
        {"second range matches", 0, {&other, &match}, 64, STATUS_SUCCESS, 2, 64},
        {"no range matches", 0, {&other, &other, &other}, 64, STATUS_NO_MATCH, 3, 0},
        {"buffer too small", 0, {&match}, 63, STATUS_BUFFER_TOO_SMALL, 1, 0},
        {"the driver's answer for another pin", 1, {&match}, 64, STATUS_NOT_IMPLEMENTED, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t srbsBefore = Driver().srbs.size();
        std::vector<uint8_t> format;
        // Starting at 99 shows that failures really set the count to 0 rather than leaving it
        // alone.
        ULONG returned = 99;
        EXPECT_EQ(Intersect(filter, c.pinId, c.ranges, &format, c.bufferSize, &returned), c.expected);
        EXPECT_EQ(returned, c.returned);
        ASSERT_EQ(Driver().srbs.size(), srbsBefore + c.srbs);
        testdriver::SrbSeen last = LastSrb();
        EXPECT_EQ(last.command, SRB_GET_DATA_INTERSECTION);
        EXPECT_EQ(last.intersect.StreamNumber, c.pinId);
        EXPECT_EQ(last.intersect.SizeOfDataFormatBuffer, c.bufferSize);
        if (c.expected == STATUS_SUCCESS) {
            ASSERT_EQ(format.size(), sizeof(KSDATAFORMAT));
            EXPECT_EQ(std::memcmp(format.data(), &match, sizeof(KSDATAFORMAT)), 0);
        }
    }
}

TEST_F(StreamClassTest, PinDataRangesComeFromTheStreamInformation)
{
    ASSERT_EQ(OpenFilter(host, &filter), STATUS_SUCCESS);
    KSP_PIN request{};
    request.Property.Set = KSPROPSETID_Pin;
    request.Property.Id = KSPROPERTY_PIN_DATARANGES;
    request.Property.Flags = KSPROPERTY_TYPE_GET;
    ULONG size = 0;
    // A query without a buffer gets STATUS_BUFFER_OVERFLOW together with the size needed: a
    // KSMULTIPLE_ITEM header plus one KSDATARANGE.
    EXPECT_EQ(PropertyRequest(filter, &request, sizeof(request), nullptr, 0, &size), STATUS_BUFFER_OVERFLOW);
    ASSERT_EQ(size, sizeof(KSMULTIPLE_ITEM) + sizeof(KSDATARANGE));
    // The buffer is built from AlignedWord so the ranges are aligned. One extra word rounds it up
    // to at least size bytes.
    std::vector<AlignedWord> buffer(size / sizeof(AlignedWord) + 1);
    EXPECT_EQ(PropertyRequest(filter, &request, sizeof(request), buffer.data(), size), STATUS_SUCCESS);
    auto items = reinterpret_cast<const KSMULTIPLE_ITEM*>(buffer.data());
    EXPECT_EQ(items->Count, 1u);
    // The single range follows the header directly and is the published one, with its SampleSize
    // of 1000.
    EXPECT_EQ(reinterpret_cast<const KSDATARANGE*>(items + 1)->SampleSize, 1000u);
}

TEST_F(StreamClassTest, DeviceControlIsBuiltForEachTransferMethod)
{
    ASSERT_EQ(OpenFilter(host, &filter), STATUS_SUCCESS);
    const char input[] = "abcd";
    for (ULONG method : {METHOD_BUFFERED, METHOD_OUT_DIRECT, METHOD_NEITHER}) {
        SCOPED_TRACE(method);
        char output[8] = {};
        ULONG returned = 0;
        EXPECT_EQ(DeviceControl(filter, testdriver::PrivateCode(method), input, 4, output, sizeof(output), &returned),
                  STATUS_SUCCESS);
        EXPECT_EQ(returned, 4u);
        // The driver returns the four input bytes reversed. The zero-filled 8-byte output keeps
        // the string terminated for the comparison.
        EXPECT_STREQ(output, "dcba");
        EXPECT_EQ(Driver().irps.back().code, testdriver::PrivateCode(method));
    }
    // An error status copies nothing back.
    char small[2] = {'x', 'y'};
    // A two-byte output cannot hold four bytes, so the status is an error and 'x' stays in place.
    EXPECT_EQ(DeviceControl(filter, testdriver::PrivateCode(METHOD_BUFFERED), input, 4, small, 2),
              STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(small[0], 'x');
    // Nothing in and nothing out: there is no system buffer, and nothing is copied from it.
    ULONG returned = 1;
    EXPECT_EQ(DeviceControl(filter, testdriver::PrivateCode(METHOD_BUFFERED), nullptr, 0, small, 0, &returned),
              STATUS_SUCCESS);
    EXPECT_EQ(returned, 0u);
    EXPECT_EQ(small[0], 'x');
    // Codes the class does not know, and a read on the filter.
    EXPECT_EQ(DeviceControl(filter, CTL_CODE(FILE_DEVICE_KS, 0x7FF, METHOD_NEITHER, FILE_ANY_ACCESS), nullptr, 0,
                            nullptr, 0),
              STATUS_INVALID_DEVICE_REQUEST);
    KSSTREAM_HEADER header{};
    // Reading a stream is a pin operation; sent on the filter, it is refused.
    EXPECT_EQ(DeviceControl(filter, IOCTL_KS_READ_STREAM, nullptr, 0, &header, sizeof(header)),
              STATUS_INVALID_DEVICE_REQUEST);
    // No IRP outlives its request, whatever its outcome above.
    EXPECT_EQ(LiveIrpCount(), 0u);
}

TEST_F(StreamClassTest, RequestsCompleteFromAnyThreadAndLevel)
{
    OpenFilterAndPin();
    // PAUSE is set once. Each completion mode below must carry that state back.
    ASSERT_EQ(SetState(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
    for (auto how : {testdriver::Completion::OtherThread, testdriver::Completion::OtherThreadAtDispatch,
                     testdriver::Completion::Inline}) {
        SCOPED_TRACE(static_cast<int>(how));
        // The driver completes the following SRBs on another thread, on another thread at dispatch
        // level, or inline before returning.
        Driver().completion = how;
        KSSTATE state = KSSTATE_STOP;
        // A warning status still carries the state back.
        EXPECT_EQ(GetState(pin, &state), STATUS_NO_DATA_DETECTED);
        EXPECT_EQ(state, KSSTATE_PAUSE);
        LONG value[2] = {};
        EXPECT_EQ(GetProperty(filter, testdriver::kDevicePropertySet, 1, value, sizeof(value)), STATUS_SUCCESS);
        // The second element is 1 because the driver's answer for property 1 sets it.
        EXPECT_EQ(value[1], 1);
        std::vector<uint8_t> format;
        EXPECT_EQ(Intersect(filter, 0, *host.StreamInfo(0).StreamFormatsArray[0], &format, 64), STATUS_SUCCESS);
    }
    // Every SRB was completed, in every mode.
    EXPECT_EQ(host.PendingSrbCount(), 0u);
}

TEST_F(StreamClassTest, TwoClientsAreInTheDriverAtOnce)
{
    ASSERT_EQ(OpenFilter(host, &filter), STATUS_SUCCESS);
    Driver().gateTarget = 2;  // each get waits inside the driver until the other has arrived
    NTSTATUS statuses[2] = {STATUS_PENDING, STATUS_PENDING};
    // Each client lambda gets its own status slot, so the two threads never write the same
    // variable.
    auto client = [this](NTSTATUS* status) {
        LONG value[2];
        *status = GetProperty(filter, testdriver::kDevicePropertySet, 0, value, sizeof(value));
    };
    std::thread first(client, &statuses[0]);
    std::thread second(client, &statuses[1]);
    first.join();
    second.join();
    EXPECT_EQ(statuses[0], STATUS_SUCCESS);
    EXPECT_EQ(statuses[1], STATUS_SUCCESS);
    // Both requests were inside the driver together. Had the class let only one in at a time, the
    // gate would have held the first forever.
    EXPECT_EQ(Driver().gateInside, 2);
}

TEST_F(StreamClassTest, MasterClockGivesStreamTimeFromTheHostClock)
{
    OpenFilterAndPin();
    // At rate 1000 the host clock runs fast, so the one-second delay below takes little real time.
    SetClockRate(1000);
    HANDLE clock = CreateMasterClock();
    ASSERT_EQ(SetMasterClock(pin, clock), STATUS_SUCCESS);
    ASSERT_EQ(Driver().masterClock, clock);
    HANDLE current = nullptr;
    EXPECT_EQ(GetProperty(pin, KSPROPSETID_Stream, KSPROPERTY_STREAM_MASTERCLOCK, &current, sizeof(current)),
              STATUS_SUCCESS);
    EXPECT_EQ(current, clock);

    // A stream-time query whose Time and SystemTime start at 0, for the clock to fill in.
    HW_TIME_CONTEXT first{static_cast<struct _HW_DEVICE_EXTENSION*>(host.HwDeviceExtension()), nullptr,
                          TIME_GET_STREAM_TIME, 0, 0};
    LONGLONG before = HostTimeNow();
    StreamClassQueryMasterClockSync(Driver().masterClock, &first);
    LONGLONG after = HostTimeNow();
    // The clock's SystemTime is taken from the host clock at the moment of the query, between the
    // two readings around it.
    EXPECT_GE(static_cast<LONGLONG>(first.SystemTime), before);
    EXPECT_LE(static_cast<LONGLONG>(first.SystemTime), after);
    LARGE_INTEGER oneSecond;
    // A negative interval is a relative delay in 100 ns units: -10,000,000 is one second.
    oneSecond.QuadPart = -10'000'000;
    KeDelayExecutionThread(KernelMode, FALSE, &oneSecond);
    HW_TIME_CONTEXT second = first;
    StreamClassQueryMasterClockSync(clock, &second);
    // After the one-second delay, stream time has advanced at least 10,000,000 units and exactly
    // as far as system time.
    EXPECT_GE(second.Time - first.Time, 10'000'000u);
    EXPECT_EQ(second.SystemTime - first.SystemTime, second.Time - first.Time);
    EXPECT_GE(MasterClockTime(clock), static_cast<LONGLONG>(second.Time));

    ASSERT_EQ(SetMasterClock(pin, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(Driver().masterClock, nullptr);
    DestroyMasterClock(clock);
    // Once destroyed, the clock reads 0.
    EXPECT_EQ(MasterClockTime(clock), 0);
}

}  // namespace
}  // namespace nimbra::host
