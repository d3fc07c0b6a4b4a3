// Plugs the virtual controllers into the platform's device calls: USB
// devices into the USB enumeration and the WinUSB calls, volumes into the
// drive letters, attach and detach into the device-change notices.
#include "sim/PlatformBinding.h"

#include "platform/Devices.h"
#include "sim/Registry.h"

#include <mutex>

namespace sim {

namespace {

// A transfer queued on a virtual controller's face: the thread that waits for
// it sleeps until the modelled bus delivers its completion.
class VirtualUsbTransfer : public platform::UsbTransfer {
public:
    // Takes sole ownership of the queued transfer, which is destroyed with this wrapper.
    // submitBulk passes only transfers that were not refused.
    explicit VirtualUsbTransfer(std::unique_ptr<BulkOnlyFace::Transfer> transfer) : transfer_(std::move(transfer)) {}
    bool wait(std::chrono::steady_clock::time_point deadline) override { return transfer_->wait(deadline); }
    void cancel() override { transfer_->cancel(); }
    DWORD result(ULONG* transferred) override {
        const Result result = transfer_->result();
        if (transferred)
            *transferred = result.transferred;
        return result.error;
    }

private:
    std::unique_ptr<BulkOnlyFace::Transfer> transfer_;
};

class VirtualUsbDevice : public platform::UsbDevice {
public:
    explicit VirtualUsbDevice(std::shared_ptr<BulkOnlyFace> face) : face_(std::move(face)) {}

    UCHAR speed() override { return HighSpeed; }

    // Interface 0 has a single setting, alternate 0, with two endpoints. Its class is 0xFF, so a
    // search for the mass-storage class 0x08 does not match it.
    std::vector<USB_INTERFACE_DESCRIPTOR> interfaceSettings() override {
        // One vendor-specific interface with a bulk pair, as the controllers have.
        return {USB_INTERFACE_DESCRIPTOR{9, 4, 0, 0, 2, 0xFF, 0x06, 0x50, 0}};
    }

    std::vector<WINUSB_PIPE_INFORMATION> pipes(UCHAR alternateSetting) override {
        // Only the alternate setting listed by interfaceSettings has pipes; any other number gives
        // an empty list.
        if (alternateSetting != 0)
            return {};
        return {WINUSB_PIPE_INFORMATION{UsbdPipeTypeBulk, kPipeIn, face_->maxPacketSize(), 0},
                WINUSB_PIPE_INFORMATION{UsbdPipeTypeBulk, kPipeOut, face_->maxPacketSize(), 0}};
    }

    DWORD bulkTransfer(UCHAR pipeId, UCHAR* buffer, ULONG length, ULONG* transferred, unsigned) override {
        // Bit 7 of a USB endpoint address marks the IN direction, so 0x81 goes to read and 0x02 to
        // write. The full id is passed on as well.
        Result result = (pipeId & 0x80) ? face_->read(pipeId, buffer, length) : face_->write(pipeId, buffer, length);
        if (transferred)
            *transferred = result.transferred;
        return result.error;
    }

    std::shared_ptr<platform::UsbTransfer> submitBulk(UCHAR pipeId, UCHAR* buffer, ULONG length, unsigned timeoutMs,
                                                      DWORD* error) override {
        auto transfer = face_->submit(pipeId, buffer, length, std::chrono::milliseconds(timeoutMs));
        // A refused transfer gets no wrapper: its error is copied out before the transfer is
        // destroyed on return, and the caller receives null with nothing to wait for.
        if (transfer->refused()) {
            if (error)
                *error = transfer->result().error;
            return nullptr;
        }
        if (error)
            *error = ERROR_SUCCESS;
        return std::make_shared<VirtualUsbTransfer>(std::move(transfer));
    }

    DWORD clearHalt(UCHAR pipeId) override {
        // Removal is tested first, so a vanished device reports kGoneUsbError and not the
        // invalid-parameter error of a wrong pipe.
        if (face_->controller().removed())
            return kGoneUsbError;
        return face_->clearHalt(pipeId) ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
    }

private:
    std::shared_ptr<BulkOnlyFace> face_;
};

class VirtualUsbProvider : public platform::UsbProvider {
public:
    std::vector<std::string> devicePaths() override { return Registry::instance().usbPaths(); }

    std::shared_ptr<platform::UsbDevice> open(const std::string& path, DWORD* error) override {
        auto face = Registry::instance().usbDevice(path);
        // The controller may be marked removed while its face can still be found, so both cases
        // are tested and give the same error.
        if (!face || face->controller().removed()) {
            if (error)
                *error = ERROR_FILE_NOT_FOUND;
            return nullptr;
        }
        return std::make_shared<VirtualUsbDevice>(face);
    }
};

class VirtualVolume : public platform::ScsiTarget {
public:
    explicit VirtualVolume(std::shared_ptr<VirtualController> controller) : controller_(std::move(controller)) {}

    DWORD execute(const UCHAR* cdb, UCHAR, UCHAR dataIn, void* data, ULONG length, ULONG, ULONG* transferred) override {
        // A zero length means no data phase, whatever dataIn says. With data, any value other than
        // SCSI_IOCTL_DATA_IN counts as Out.
        const Direction direction =
            length == 0 ? Direction::None : (dataIn == SCSI_IOCTL_DATA_IN ? Direction::In : Direction::Out);
        Result result = controller_->scsi(cdb, direction, static_cast<uint8_t*>(data), length);
        if (transferred)
            *transferred = result.transferred;
        return result.error;
    }

private:
    // Shared ownership keeps the controller object alive for as long as the volume is held, even
    // after a detach.
    std::shared_ptr<VirtualController> controller_;
};

} // namespace

void bindToPlatform(Registry& registry) {
    static std::once_flag once;
    // Running this twice would add a second listener and post each USB notice twice. The reference
    // to registry is used only during this call; the provider and the resolver go through
    // Registry::instance() when the platform calls them.
    std::call_once(once, [&registry] {
        platform::addUsbProvider(std::make_shared<VirtualUsbProvider>());
        platform::setVolumeResolver([](char letter) -> std::shared_ptr<platform::ScsiTarget> {
            auto controller = Registry::instance().volume(letter);
            // An unused letter and a removed controller both resolve to null. Otherwise each
            // lookup makes a new VirtualVolume around the same controller.
            if (!controller || controller->removed())
                return nullptr;
            return std::make_shared<VirtualVolume>(controller);
        });
        // Virtual USB controllers come and go like plugged devices.
        registry.addListener([](const Notice& notice) {
            // Volume notices stop here. For USB, the name is the device path that
            // VirtualUsbProvider::open accepts, so a receiver can open an arrival by it.
            if (notice.transport == Transport::Usb)
                platform::postDeviceNotice(platform::DeviceNotice{notice.arrived, notice.name});
        });
    });
}

} // namespace sim
