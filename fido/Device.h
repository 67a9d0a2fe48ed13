#pragma once

// The FIDO2 keys plugged in, over libfido2: the enumeration (with an optional check of each
// key's abilities), the factory that makes a device object by transport, and the devices that
// open a key, tell its PIN state, wait for a touch, run an assertion and cancel.
//
//   auto list = qk::fido::getAllDeviceInfo(true, false);   // FIDO2 keys only
//   qk::fido::Fido2Client client = qk::fido::create(list.devices.at(0));
//   client.device->connect();
//   bool touched = client.device->get_touch_status(0, 1000);
//
// Every call on one device holds that device's mutex, so the touch thread that owns a key and
// the PAM thread that cancels it or asserts with its PIN never drive the handle at once.
// Failing libfido2 calls are logged and thrown as the FIDO exceptions of fido/FidoException.h.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fido.h>

#include "core/util/SecureBuffer.h"

namespace qk::fido {

struct DeviceInfo {
    std::string path;
    std::int16_t vendor_id = 0;
    std::int16_t product_id = 0;
    std::string manufacturer;
    std::string product;
    std::string transport;  // "usb" for every enumerated key, "nfc" for a reader
};

struct DeviceList {
    // Devices listed without a check: NFC readers, other transports, and every device when no
    // check was asked for.
    std::uint32_t unchecked = 0;
    // USB keys that passed the checks asked for.
    std::uint32_t checkedUsb = 0;
    std::vector<DeviceInfo> devices;  // USB keys first, then readers
};

enum class Transport : std::int32_t { Usb = 0, Nfc = 1 };

class Fido2Device {
public:
    explicit Fido2Device(std::string path);
    // Frees the key's information, then closes and frees the handle.
    virtual ~Fido2Device();
    Fido2Device(const Fido2Device&) = delete;
    Fido2Device& operator=(const Fido2Device&) = delete;

    // Opens the key and reads what it can do.
    virtual void connect() = 0;
    virtual bool is_fido2();
    virtual bool has_pin();
    // Step 0 begins a touch request and polls, 1 polls once (at most timeoutMs), 2 cancels the
    // request and answers false; any other step is qk::InvalidArgument 1046.
    virtual bool get_touch_status(int step, int timeoutMs);
    // Base64 id of a new credential.
    virtual SecureBuffer make_cred(fido_cred_t* cred);
    // The PIN goes to the key only when the buffer holds data.
    virtual void get_assert(fido_assert_t* assert, const SecureBuffer& pin);
    virtual void cancel();

    const std::string& path() const { return path_; }
    // The extension names the key reported ("hmac-secret", ...).
    std::vector<std::string> extensions();
    // The key's AAGUID in lower-case hexadecimal; empty when unknown.
    std::string aaguid();

protected:
    std::mutex mutex_;
    fido_dev_t* dev_ = nullptr;
    fido_cbor_info_t* info_ = nullptr;
    std::string path_;
};

// A USB key.
class Device : public Fido2Device {
public:
    explicit Device(const DeviceInfo& info);
    ~Device() override;
    void connect() override;
};

// An NFC reader: recognised by name, without operations. Its construction throws
// qk::Exception 1024 "NfcDevice: NOT IMPLEMENTED".
class NfcDevice : public Fido2Device {
public:
    explicit NfcDevice(const DeviceInfo& info);
    ~NfcDevice() override;
    void connect() override;
    bool get_touch_status(int step, int timeoutMs) override;
};

struct Fido2Client {
    std::shared_ptr<Fido2Device> device;
    Transport transport = Transport::Usb;
};

// With fido2Only, keys without FIDO2 support are dropped; with hmacSecretOnly, keys without the
// "hmac-secret" extension. At most 64 keys are listed.
DeviceList getAllDeviceInfo(bool fido2Only, bool hmacSecretOnly);

// "usb" makes a Device, "nfc" an NfcDevice (which throws); any other text, compared exactly,
// throws qk::NotFound "Invalid device info transport type: <text>".
Fido2Client create(const DeviceInfo& info);

#ifdef QK_TEST_HOOKS
namespace test_hooks {
// While non-zero, every device close reports this code after the real close.
void setCloseResult(int code);
// The readers the NFC lookup finds from now on (none by default), listed after the USB keys.
void setNfcReaders(std::vector<DeviceInfo> readers);
}  // namespace test_hooks
#endif

}  // namespace qk::fido
