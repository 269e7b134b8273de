// The four bridge message operations: a command, a bridge register write, a sensor register
// write and a register read, each one bulk transfer on pipe 3 (and pipe 2 for the reply).
#include <cstring>

#include "camera/bridge_state.h"
#include "driver/camera_session.h"
#include "usb/capture_device.h"
#include "usb/usb_requests.h"

// Set to 1 for the whole of each WriteSensorRegister call; ProgramSensor stops its loop when it
// sees the flag set.
std::atomic<LONG> sensorWriteBusy{0};

// A negative interval is relative to now, counted in 100 ns units.
#define SENSOR_WRITE_DELAY_100NS (-10000LL)  // 1 ms before each sensor write
#define BRIDGE_NO_BUFFERS_YET 3               // what a command reports before the buffers exist
#define REGISTER_READ_COMMAND 0x22

static const UCHAR RegisterReadCommand[1] = {REGISTER_READ_COMMAND};

static CaptureDevice* DeviceOf(BridgeState* bridge)
{
    // The capture device is reached through the session, so bridge->cameraSession must be set
    // before any message is sent.
    return bridge->cameraSession->captureDevice;
}

static VOID LockMessages(BridgeState* bridge)
{
    // Waits with no timeout. A kernel mutex can be acquired again by the thread that owns it,
    // which ReadBridgeRegister relies on.
    KeWaitForSingleObject(&bridge->messageLock, Executive, KernelMode, FALSE, nullptr);
}

static VOID UnlockMessages(BridgeState* bridge)
{
    KeReleaseMutex(&bridge->messageLock, FALSE);
}

VOID InitializeBridgeState(BridgeState* bridge, CameraSession* session)
{
    // After the memset every request pointer is null, so SendBridgeCommand reports
    // BRIDGE_NO_BUFFERS_YET until AllocateBridgeBuffers has run.
    std::memset(static_cast<void*>(bridge), 0, sizeof(*bridge));
    // While colourShadow[0] is still zero, as it is after the memset, ColourBlock replaces this
    // value with 2 at the first start.
    bridge->modeFlags = 33;
    bridge->cameraSession = session;
    KeInitializeMutex(&bridge->messageLock, 0);
}

_Use_decl_annotations_
NTSTATUS SendBridgeCommand(BridgeState* bridge, const UCHAR* bytes, ULONG length)
{
    PAGED_CODE();
    if (IsDeviceClosing(bridge->cameraSession)) {
        return STATUS_FILE_CLOSED;
    }
    if (bridge->commandRequest == nullptr) {
        // The value 3 is non-negative, so callers testing with NT_SUCCESS treat it as success.
        return BRIDGE_NO_BUFFERS_YET;
    }
    NTSTATUS status;
    LockMessages(bridge);
    if (!BuildBulkTransfer(bridge->commandRequest, DeviceOf(bridge), PIPE_BRIDGE_MESSAGES, USBD_SHORT_TRANSFER_OK,
                           const_cast<PUCHAR>(bytes), length)) {
        status = STATUS_INVALID_DEVICE_REQUEST;
    } else if (IsDeviceClosing(bridge->cameraSession)) {
        status = STATUS_FILE_CLOSED;
    } else {
        status = SubmitUrbSync(DeviceOf(bridge), bridge->commandRequest);
    }
    UnlockMessages(bridge);
    return status;
}

_Use_decl_annotations_
NTSTATUS WriteBridgeRegisters(BridgeState* bridge, const UCHAR* values, UCHAR firstRegister, ULONG count)
{
    PAGED_CODE();
    if (bridge->registerWriteRequest == nullptr) {
        // Before the buffers exist, writes report success without anything being sent.
        return STATUS_SUCCESS;
    }
    if (count > BRIDGE_MAX_REGISTER_COUNT) {
        return STATUS_INVALID_PARAMETER;  // the payload holds the register number and 15 values
    }
    NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
    LockMessages(bridge);
    // The shared payload buffer holds the first register number followed by the values, so count +
    // 1 bytes are sent; the lock keeps other messages from overwriting it.
    bridge->payloadBuffer[0] = firstRegister;
    std::memcpy(bridge->payloadBuffer + 1, values, count);
    if (BuildBulkTransfer(bridge->registerWriteRequest, DeviceOf(bridge), PIPE_BRIDGE_MESSAGES, 0,
                          bridge->payloadBuffer, count + 1)) {
        status = SubmitUrbSync(DeviceOf(bridge), bridge->registerWriteRequest);
    }
    UnlockMessages(bridge);
    return status;
}

_Use_decl_annotations_
NTSTATUS WriteOpenDeviceRegisters(BridgeState* bridge, const UCHAR* values, UCHAR firstRegister, ULONG count)
{
    PAGED_CODE();
    // This is the same as WriteBridgeRegisters, except that it returns STATUS_FILE_CLOSED once the
    // device is closing.
    if (IsDeviceClosing(bridge->cameraSession)) {
        return STATUS_FILE_CLOSED;
    }
    return WriteBridgeRegisters(bridge, values, firstRegister, count);
}

_Use_decl_annotations_
NTSTATUS WriteSensorRegister(BridgeState* bridge, const UCHAR* value, UCHAR sensorRegister)
{
    PAGED_CODE();
    NTSTATUS status = STATUS_SUCCESS;
    // The flag is raised even when no sensor request exists, and it is cleared on every path
    // before the return.
    sensorWriteBusy.store(1, std::memory_order_relaxed);
    if (bridge->sensorWriteRequest != nullptr) {
        LARGE_INTEGER delay;
        delay.QuadPart = SENSOR_WRITE_DELAY_100NS;
        // The 1 ms delay is spent before the lock is taken, so other messages are not held up by
        // it.
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
        LockMessages(bridge);
        // The sensor message is four bytes: 0x1F, 0x00, the register number, then the value.
        bridge->payloadBuffer[0] = 0x1F;
        bridge->payloadBuffer[1] = 0x00;
        bridge->payloadBuffer[2] = sensorRegister;
        bridge->payloadBuffer[3] = *value;
        if (BuildBulkTransfer(bridge->sensorWriteRequest, DeviceOf(bridge), PIPE_BRIDGE_MESSAGES, 0,
                              bridge->payloadBuffer, 4)) {
            status = SubmitUrbSync(DeviceOf(bridge), bridge->sensorWriteRequest);
        } else {
            status = STATUS_INVALID_DEVICE_REQUEST;
        }
        UnlockMessages(bridge);
    }
    sensorWriteBusy.store(0, std::memory_order_relaxed);
    return status;
}

_Use_decl_annotations_
NTSTATUS ReadBridgeRegister(BridgeState* bridge, UCHAR* value)
{
    PAGED_CODE();
    if (bridge->registerReadRequest == nullptr) {
        // If AllocateBridgeBuffers could not make the read request, it is allocated here at the
        // first read and kept.
        bridge->registerReadRequest = static_cast<PURB>(ExAllocatePool(NonPagedPoolNx, BRIDGE_REQUEST_BYTES));
        if (bridge->registerReadRequest == nullptr) {
            return STATUS_NO_MEMORY;
        }
    }
    // The selection and its reply are one exchange: no other message may come between them.
    LockMessages(bridge);
    UCHAR reply[BRIDGE_REPLY_BYTES] = {};
    // SendBridgeCommand takes the message lock again from this thread while it is already held, so
    // the command and its reply stay one exchange.
    NTSTATUS status = SendBridgeCommand(bridge, RegisterReadCommand, sizeof(RegisterReadCommand));
    if (!NT_SUCCESS(status)) {
        goto Exit;
    }
    if (!BuildBulkTransfer(bridge->registerReadRequest, DeviceOf(bridge), PIPE_REGISTER_REPLY,
                           USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, reply, sizeof(reply))) {
        status = STATUS_INVALID_DEVICE_REQUEST;
        goto Exit;
    }
    // When the device is closing, the caller's value is set to 0 and no reply is requested.
    if (IsDeviceClosing(bridge->cameraSession)) {
        *value = 0;
        status = STATUS_FILE_CLOSED;
        goto Exit;
    }
    status = SubmitUrbSync(DeviceOf(bridge), bridge->registerReadRequest);
    // Only the first byte of the reply is used.
    if (NT_SUCCESS(status)) {
        *value = reply[0];
        status = STATUS_SUCCESS;
    }
Exit:
    UnlockMessages(bridge);
    return status;
}

// Allocates one buffer into `slot` unless it exists; false when memory runs out.
static bool MakeBuffer(PVOID* slot, ULONG bytes)
{
    // An existing buffer is kept, so calling this again neither allocates a second one nor leaks.
    if (*slot == nullptr) {
        *slot = ExAllocatePool(NonPagedPoolNx, bytes);
    }
    return *slot != nullptr;
}

static VOID ForgetBuffer(PVOID* slot)
{
    if (*slot != nullptr) {
        ExFreePool(*slot);
        *slot = nullptr;
    }
}

NTSTATUS AllocateBridgeBuffers(BridgeState* bridge)
{
    // Reinterpreted as plain pointer slots, so one pair of helpers serves every request and the
    // payload.
    auto** command = reinterpret_cast<PVOID*>(&bridge->commandRequest);
    auto** registerWrite = reinterpret_cast<PVOID*>(&bridge->registerWriteRequest);
    auto** sensorWrite = reinterpret_cast<PVOID*>(&bridge->sensorWriteRequest);
    auto** registerRead = reinterpret_cast<PVOID*>(&bridge->registerReadRequest);
    auto** payload = reinterpret_cast<PVOID*>(&bridge->payloadBuffer);

    // On each failure the buffers already made are freed in reverse order, leaving those slots
    // null.
    if (!MakeBuffer(command, BRIDGE_REQUEST_BYTES)) {
        return STATUS_UNSUCCESSFUL;
    }
    if (!MakeBuffer(registerWrite, BRIDGE_REQUEST_BYTES)) {
        ForgetBuffer(command);
        return STATUS_UNSUCCESSFUL;
    }
    if (!MakeBuffer(sensorWrite, BRIDGE_REQUEST_BYTES)) {
        ForgetBuffer(registerWrite);
        ForgetBuffer(command);
        return STATUS_UNSUCCESSFUL;
    }
    // The result is ignored: ReadBridgeRegister allocates this buffer when it is missing.
    MakeBuffer(registerRead, BRIDGE_REQUEST_BYTES);  // a missing read buffer is made at its first use
    if (!MakeBuffer(payload, BRIDGE_PAYLOAD_BYTES)) {
        ForgetBuffer(sensorWrite);
        ForgetBuffer(registerWrite);
        ForgetBuffer(command);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

VOID FreeBridgeBuffers(BridgeState* bridge)
{
    // Each slot is set to null once freed, so a second call frees nothing, and later commands
    // report BRIDGE_NO_BUFFERS_YET.
    ForgetBuffer(reinterpret_cast<PVOID*>(&bridge->commandRequest));
    ForgetBuffer(reinterpret_cast<PVOID*>(&bridge->registerWriteRequest));
    ForgetBuffer(reinterpret_cast<PVOID*>(&bridge->sensorWriteRequest));
    ForgetBuffer(reinterpret_cast<PVOID*>(&bridge->registerReadRequest));
    ForgetBuffer(reinterpret_cast<PVOID*>(&bridge->payloadBuffer));
}
