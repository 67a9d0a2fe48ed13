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
// Failing libfido2 calls are logged and thrown as the FIDO exceptions of
// core/error/FidoException.h.
//
// A device given a deadline bounds every libfido2 call that waits for the key (open, its
// information, the touch request and poll, the assertion) by the time left: a key that never
// answers cannot hold a login past its end. A call that fails once the deadline has passed, or
// is made after it, is reported as FIDO_ERR_TIMEOUT (FidoActTimeoutEx).

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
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

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// Starts libfido2 once for the process (fido_init, and its debug output, which FIDO_DEBUG in the
// host's environment would send to standard error, dropped). Every function here that calls the
// library runs it first.
void initialiseLibrary();

class Fido2Device {
public:
    explicit Fido2Device(std::string path);
    // Frees the key's information, then closes and frees the handle.
    virtual ~Fido2Device();
    Fido2Device(const Fido2Device&) = delete;
    Fido2Device& operator=(const Fido2Device&) = delete;

    // Opens the key and reads what it can do.
    virtual void connect() = 0;
    // Closes the handle (and forgets the key's information) so that connect can open it again.
    void disconnect();
    // Bounds the waiting calls from now on (none: wait as long as the key takes).
    void setDeadline(Deadline deadline);
    virtual bool is_fido2();
    virtual bool has_pin();
    // Step 0 begins a touch request and polls, 1 polls once (at most timeoutMs), 2 cancels the
    // request and answers false; any other step is qk::InvalidArgument 1046. libfido2 answers
    // "not touched" for a read that failed; a poll that comes back so early that it cannot have
    // waited is thrown as that failed read (FIDO_ERR_RX).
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
    // Caller holds mutex_. Sets the library's time-out of the next call to the time left;
    // throws the time-out when none is left.
    void boundByDeadline(const char* function, const char* message);
    // Caller holds mutex_. The code to report for a failed call: the time-out once the
    // deadline has passed.
    int failureCode(int rc) const;
    // Caller holds mutex_. Milliseconds left, capped at `cap` (-1: no cap); -1 without deadline.
    int timeLeftMs(int cap = -1) const;

    std::mutex mutex_;
    Deadline deadline_;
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
// "hmac-secret" extension. At most 64 keys are listed. Opening the keys to check them is bounded
// by the deadline.
DeviceList getAllDeviceInfo(bool fido2Only, bool hmacSecretOnly, Deadline deadline = std::nullopt);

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
