// The camera on the USB bus stand-in: configured, switched to its largest alternate, started
// with bridge messages and read with isochronous transfers of 32 packets, as the driver does.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "host/camsim/camera.h"
#include "host/camsim/frame_format.h"
#include "host/camsim/header_template.h"
#include "host/kernel/host_kernel.h"
#include "host/usbbus/usb_bus_host.h"
#include "tests/usbbus/usb_test_support.h"

namespace nimbra::camsim::test {
namespace {

using host::test::SubmitSync;  // a built request waited for, cancelled if it does not finish
using host::test::UrbBuffer;

// Runs the bus as the driver does and checks that the bytes between two markers form a frame whose
// header gives the right data length and which decodes to a 640-wide JPEG once the camera's header
// template is put in front.
TEST(CameraOnTheBus, StreamsFramesThatDecode)
{
    // A fast clock keeps up to 40 transfers of 32 packets cheap; the rate goes back to 1.0 at the
    // end.
    host::SetClockRate(50.0);
    CameraConfig cameraConfig;
    cameraConfig.framesPerSecond = 0;  // frames back to back, as fast as the packets carry them
    Camera camera(cameraConfig);
    host::UsbBus bus(camera, host::UsbBusOptions{false});
    PDEVICE_OBJECT pdo = bus.PhysicalDeviceObject();
    std::vector<uint8_t> config = camera.ConfigurationDescriptor();
    auto* cd = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config.data());

    // Configuration with interface 0 at alternate 0, then alternate 8 (1023-byte packets).
    PUSB_INTERFACE_DESCRIPTOR interface0 = USBD_ParseConfigurationDescriptorEx(cd, cd, 0, 0, -1, -1, -1);
    ASSERT_NE(interface0, nullptr);
    // The list ends with a null entry. After the request is submitted, list[0].Interface holds the
    // interface information the bus filled in, so the pipe count is read from there.
    USBD_INTERFACE_LIST_ENTRY list[2] = {{interface0, nullptr}, {nullptr, nullptr}};
    PURB select = USBD_CreateConfigurationRequestEx(cd, list);
    ASSERT_NE(select, nullptr);
    ASSERT_EQ(SubmitSync(pdo, select), STATUS_SUCCESS);
    // The handle is kept because the select-interface request below needs it, and it is read
    // before the request's memory is freed.
    const USBD_CONFIGURATION_HANDLE handle = select->UrbSelectConfiguration.ConfigurationHandle;
    ASSERT_EQ(list[0].Interface->NumberOfPipes, 7u);
    ExFreePool(select);

    // The request has room for the seven pipes the configuration reported, and both the URB length
    // and the interface information length are sized for that count.
    const USHORT size = GET_SELECT_INTERFACE_REQUEST_SIZE(7);
    UrbBuffer alt(size);
    alt.get()->UrbHeader.Length = size;
    alt.get()->UrbHeader.Function = URB_FUNCTION_SELECT_INTERFACE;
    alt.get()->UrbSelectInterface.ConfigurationHandle = handle;
    USBD_INTERFACE_INFORMATION& info = alt.get()->UrbSelectInterface.Interface;
    info.Length = static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(7));
    info.AlternateSetting = 8;
    info.NumberOfPipes = 7;
    ASSERT_EQ(SubmitSync(pdo, alt.get()), STATUS_SUCCESS);
    ASSERT_EQ(camera.AlternateSetting(), 8);
    // The pipe handles live in the reply inside alt's buffer, so alt must outlive every use of
    // pipes.
    const USBD_PIPE_INFORMATION* pipes = info.Pipes;
    ASSERT_EQ(pipes[0].MaximumPacketSize, 1023);
    ASSERT_EQ(pipes[0].PipeType, UsbdPipeTypeIsochronous);

    // Bridge on, streaming: bulk messages on pipe 3.
    for (std::vector<uint8_t> message : {std::vector<uint8_t>{0x01, 0x01}, std::vector<uint8_t>{0x00, 0x4D}}) {
        UrbBuffer bulk(sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER));
        auto& b = bulk.get()->UrbBulkOrInterruptTransfer;
        b.Hdr.Length = sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER);
        b.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
        b.PipeHandle = pipes[3].PipeHandle;
        b.TransferBuffer = message.data();
        b.TransferBufferLength = static_cast<ULONG>(message.size());
        ASSERT_EQ(SubmitSync(pdo, bulk.get()), STATUS_SUCCESS);
    }
    ASSERT_TRUE(camera.VideoOn());

    // Isochronous transfers of 32 packets until two markers have passed.
    std::vector<uint8_t> stream;
    // This counts packets that begin with a marker. Stopping at three leaves at least two markers
    // with a whole frame between them, and 40 transfers is the limit either way.
    size_t markers = 0;
    std::vector<uint8_t> buffer(32 * 1023);
    for (int transfer = 0; transfer < 40 && markers < 3; ++transfer) {
        UrbBuffer iso(GET_ISO_URB_SIZE(32));
        auto& t = iso.get()->UrbIsochronousTransfer;
        t.Hdr.Length = static_cast<USHORT>(GET_ISO_URB_SIZE(32));
        t.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
        t.PipeHandle = pipes[0].PipeHandle;
        t.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP;
        t.TransferBuffer = buffer.data();
        t.TransferBufferLength = static_cast<ULONG>(buffer.size());
        t.NumberOfPackets = 32;
        // Packet i starts at i × 1023, so packet 31 starts at 31713 and the 32 packets fill the
        // 32736-byte buffer exactly.
        for (ULONG i = 0; i < 32; ++i) t.IsoPacket[i].Offset = i * 1023;
        ASSERT_EQ(SubmitSync(pdo, iso.get()), STATUS_SUCCESS);
        for (ULONG i = 0; i < 32; ++i) {
            // Each packet's Length is set by the bus on return; packets are appended in order to
            // rebuild the stream, and empty ones add nothing.
            const std::span<const uint8_t> packet(buffer.data() + t.IsoPacket[i].Offset, t.IsoPacket[i].Length);
            // A result of 0 means the packet opens with a marker.
            if (FindFrameMarker(packet) == 0) ++markers;
            stream.insert(stream.end(), packet.begin(), packet.end());
        }
    }
    const size_t first = FindFrameMarker(stream);
    // The search resumes past the first marker's bytes, so the same marker is not found twice.
    const size_t second = FindFrameMarker(stream, first + kMarkerSize);
    // When no second marker is found, second is not below the stream size and the test stops here.
    ASSERT_LT(second, stream.size());
    const std::vector<uint8_t> frame(stream.begin() + first + kMarkerSize, stream.begin() + second);
    const auto header = ParseFrameHeader(frame);
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->dataLength, frame.size() - kFrameHeaderSize);
    const auto t = CameraHeaderTemplate();
    std::vector<uint8_t> jpeg(t.begin(), t.end());
    // The frame header is dropped and the rest of the frame is put behind the template to make a
    // complete JPEG.
    jpeg.insert(jpeg.end(), frame.begin() + kFrameHeaderSize, frame.end());
    RgbImage image;
    EXPECT_TRUE(DecodeJpeg(jpeg, image));
    EXPECT_EQ(image.width, 640);
    host::SetClockRate(1.0);
}

}  // namespace
}  // namespace nimbra::camsim::test
