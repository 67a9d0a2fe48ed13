/*
 * Finds FIDO keys through libfido2, opens them to check their abilities and runs touch, credential
 * and assertion calls on them. A Device creates its handle in the constructor, but connect() must
 * open it and read the key's information before the other calls are useful. The public calls on a
 * handle take mutex_; the deadline helpers do not, as they run with it already held and the mutex
 * is not recursive. An optional deadline, shared by successive calls, limits the time each one may
 * wait.
 */
#include "fido/Device.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <mutex>
#include <vector>

#include "core/error/ErrorCodes.h"
#include "core/error/Exception.h"
#include "core/error/FidoException.h"
#include "core/log/Log.h"
#include "core/log/TraceScope.h"

namespace qk::fido {

namespace {

// The list is allocated, filled and freed with this same number, which libfido2 needs to release
// each entry.
constexpr std::size_t kMaxDevices = 64;

#ifdef QK_TEST_HOOKS
// A value other than 0 replaces the result of fido_dev_close in the destructor; 0 keeps the real
// one.
std::atomic<int> closeResult{0};
std::mutex nfcReadersMutex;
std::vector<DeviceInfo> nfcReadersForTest;  // under nfcReadersMutex
#endif

using Clock = std::chrono::steady_clock;

void dropLibraryLog(const char*) {}

// libfido2 answers null for a text it does not have.
std::string textOrEmpty(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

// NFC readers are not supported: the lookup finds none.
std::vector<DeviceInfo> nfcReaders() {
#ifdef QK_TEST_HOOKS
    std::lock_guard<std::mutex> lock(nfcReadersMutex);
    return nfcReadersForTest;
#else
    return {};
#endif
}

}  // namespace

void initialiseLibrary() {
    // Both the listing and each Device constructor come through here, possibly on several threads;
    // the later ones wait until the first has finished.
    static std::once_flag once;
    std::call_once(once, [] {
        fido_init(0);
        // Set after fido_init, which installs its own writer to standard error when the
        // environment asks for debug output.
        fido_set_log_handler(dropLibraryLog);
    });
}

Fido2Device::Fido2Device(std::string path) : path_(std::move(path)) {}

// Closes the key but keeps the handle, so connect() can open it again. Freeing the information
// also nulls info_, after which extensions() and aaguid() answer empty.
void Fido2Device::disconnect() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (info_ != nullptr) fido_cbor_info_free(&info_);
    if (dev_ != nullptr) fido_dev_close(dev_);  // a handle not open answers -7; nothing to do then
}

void Fido2Device::setDeadline(Deadline deadline) {
    std::lock_guard<std::mutex> lock(mutex_);
    deadline_ = deadline;
}

// Milliseconds left, limited by cap when cap is not negative. With 2000 ms left a cap of 500 gives
// 500, with 200 ms left it gives 200, and a passed deadline gives 0. Without a deadline the cap
// comes back unchanged, even a negative one.
int Fido2Device::timeLeftMs(int cap) const {
    if (!deadline_) return cap;
    // Rounding up turns 0.4 ms into 1, so 0 means that the deadline has really been reached.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
    // Keeps a passed deadline from going negative, which libfido2 would take as waiting without
    // limit, and a distant one within an int.
    const long long bounded = std::clamp<long long>(left, 0, INT_MAX);
    return cap >= 0 ? static_cast<int>(std::min<long long>(bounded, cap)) : static_cast<int>(bounded);
}

// Belongs directly before a libfido2 call that may block, since the time left shrinks from one
// call to the next.
void Fido2Device::boundByDeadline(const char* function, const char* message) {
    const int left = timeLeftMs();
    // Without a deadline the value is only the default cap and says nothing about expiry, hence
    // the test of deadline_.
    if (deadline_ && left <= 0) failFidoCall(function, FIDO_ERR_TIMEOUT, message);
    fido_dev_set_timeout(dev_, left);
}

// A call cut short by its timeout may come back with some other error, such as a failed read; any
// failure at or after the deadline is therefore reported as a timeout.
int Fido2Device::failureCode(int rc) const {
    if (rc != FIDO_OK && deadline_ && Clock::now() >= *deadline_) return FIDO_ERR_TIMEOUT;
    return rc;
}

Fido2Device::~Fido2Device() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (info_ != nullptr) fido_cbor_info_free(&info_);
    // The handle is null when a derived constructor threw before creating one, because the base
    // destructor still runs then.
    if (dev_ == nullptr) return;
    int rc = fido_dev_close(dev_);
#ifdef QK_TEST_HOOKS
    if (closeResult.load() != 0) rc = closeResult.load();
#endif
    // -7: the handle was never opened.
    if (rc != FIDO_OK && rc != FIDO_ERR_INVALID_ARGUMENT) {
        logLine(log::WARN, "fido_dev_close: Unable to close device: (", rc, ") ", fido_strerr(rc));
    }
    fido_dev_free(&dev_);
}

bool Fido2Device::is_fido2() {
    std::lock_guard<std::mutex> lock(mutex_);
    return fido_dev_is_fido2(dev_);
}

bool Fido2Device::has_pin() {
    std::lock_guard<std::mutex> lock(mutex_);
    return fido_dev_has_pin(dev_);
}

// Step 0 starts the touch request and goes straight on to a first poll, step 1 polls again, and
// step 2 gives up the request. The result is true once the user has touched the key.
bool Fido2Device::get_touch_status(int step, int timeoutMs) {
    TraceScope scope("get_touch_status", "step=", step);
    std::lock_guard<std::mutex> lock(mutex_);
    switch (step) {
        case 0:
            boundByDeadline("get_touch_status", "Unable to begin the touch status call");
            if (int rc = fido_dev_get_touch_begin(dev_); rc != FIDO_OK)
                failFidoCall("get_touch_status", failureCode(rc), "Unable to begin the touch status call");
            [[fallthrough]];
        case 1: {
            // The caller's timeout is shortened to what the deadline leaves, so a series of polls
            // cannot run past it.
            const int wait = timeLeftMs(timeoutMs);
            if (deadline_ && wait <= 0) failFidoCall("get_touch_status", FIDO_ERR_TIMEOUT, "Unable to get the touch status");
            int touched = 0;
            // Measures how long the poll really took: with a wait of 200 ms, "not touched" after
            // 30 ms is reported as FIDO_ERR_RX, after 150 ms as a plain false.
            const auto start = Clock::now();
            if (int rc = fido_dev_get_touch_status(dev_, &touched, wait); rc != FIDO_OK)
                failFidoCall("get_touch_status", failureCode(rc), "Unable to get the touch status");
            logLine(log::XTRCE, "touched: ", touched);
            // The library turns a failed read into "not touched": a poll that has not waited
            // even half its time was no wait for the user but a key that stopped answering.
            if (touched == 0 && wait > 0 && Clock::now() - start < std::chrono::milliseconds(wait) / 2)
                failFidoCall("get_touch_status", FIDO_ERR_RX, "Unable to get the touch status");
            return touched != 0;
        }
        case 2:
            // Cancelling is not tied to the deadline, so it still works after the time has run
            // out, and its own error code is reported unchanged.
            if (int rc = fido_dev_cancel(dev_); rc != FIDO_OK)
                failFidoCall("fido_dev_cancel", rc, "Unable to cancel the get_touch_status()");
            return false;
        default:
            throw InvalidArgument("get_touch_status", "step", ZT_EINVAL);
    }
}

// Creates the credential on the key without passing a PIN and returns the credential ID as base64
// text. The caller keeps ownership of cred.
SecureBuffer Fido2Device::make_cred(fido_cred_t* cred) {
    TraceScope scope("make_cred");
    std::lock_guard<std::mutex> lock(mutex_);
    boundByDeadline("fido_dev_make_cred", "Unable to create credential on FIDO device");
    if (int rc = fido_dev_make_cred(dev_, cred, nullptr); rc != FIDO_OK)
        failFidoCall("fido_dev_make_cred", failureCode(rc), "Unable to create credential on FIDO device");
    const unsigned char* id = fido_cred_id_ptr(cred);
    const std::size_t len = fido_cred_id_len(cred);
    if (id == nullptr || len == 0) throwFidoException("make_cred", 0, "Unable to read credential ID");
    // Base64 turns every 3 bytes or part of them into 4 characters: a 64-byte ID needs 4 * 22 =
    // 88. EVP_EncodeBlock also writes a zero byte, which lands in the extra byte SecureBuffer
    // allocates.
    SecureBuffer text(4 * ((len + 2) / 3));
    std::vector<unsigned char> copy(id, id + len);
    const int n = EVP_EncodeBlock(text.data, copy.data(), static_cast<int>(len));
    secureWipe(copy.data(), copy.size());
    text.resize(static_cast<uint64_t>(n));
    return text;
}

void Fido2Device::get_assert(fido_assert_t* assert, const SecureBuffer& pin) {
    TraceScope scope("get_assert");
    std::lock_guard<std::mutex> lock(mutex_);
    // An empty PIN becomes null, which asks libfido2 for an assertion without a PIN rather than
    // with an empty one.
    const char* pinText = pin.data != nullptr && pin.size > 0 ? pin.c_str() : nullptr;
    boundByDeadline("fido_dev_get_assert", "Assertion error");
    if (int rc = fido_dev_get_assert(dev_, assert, pinText); rc != FIDO_OK)
        failFidoCall("fido_dev_get_assert", failureCode(rc), "Assertion error");
}

void Fido2Device::cancel() {
    TraceScope scope("cancel");
    std::lock_guard<std::mutex> lock(mutex_);
    if (int rc = fido_dev_cancel(dev_); rc != FIDO_OK) failFidoCall("fido_dev_cancel", rc, "Unable to cancel the assertion");
}

std::vector<std::string> Fido2Device::extensions() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> names;
    // No information exists before connect() or for a U2F-only key; the empty list then makes the
    // hmac-secret filter drop such a key.
    if (info_ == nullptr) return names;
    char** ext = fido_cbor_info_extensions_ptr(info_);
    for (std::size_t i = 0; i < fido_cbor_info_extensions_len(info_); ++i) names.push_back(textOrEmpty(ext[i]));
    return names;
}

// Two lower-case digits per byte without dashes, so a byte of 10 gives "0a"; empty when no
// information was read.
std::string Fido2Device::aaguid() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string hex;
    if (info_ == nullptr) return hex;
    const unsigned char* bytes = fido_cbor_info_aaguid_ptr(info_);
    for (std::size_t i = 0; bytes != nullptr && i < fido_cbor_info_aaguid_len(info_); ++i) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", bytes[i]);
        hex += two;
    }
    return hex;
}

Device::Device(const DeviceInfo& info) : Fido2Device(info.path) {
    TraceScope scope("Device", "device_path='", info.path, "'");
    // The library must be set up before the first handle is created.
    initialiseLibrary();
    dev_ = fido_dev_new();
    if (dev_ == nullptr) throwFidoException("fido_dev_new", 0, "Unable to create device structure");
}

Device::~Device() = default;

void Device::connect() {
    TraceScope scope("connect");
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string openFailure = concat("Unable to access device at ", path_);
    boundByDeadline("fido_dev_open", openFailure.c_str());
    if (int rc = fido_dev_open(dev_, path_.c_str()); rc != FIDO_OK)
        failFidoCall("fido_dev_open", failureCode(rc), openFailure);
    // A U2F-only key has no CBOR information to read: asking fails, and the key is then
    // dropped by its missing FIDO2 support, not by an error.
    if (!fido_dev_is_fido2(dev_)) return;
    info_ = fido_cbor_info_new();
    if (info_ == nullptr) {
        // The key was opened just above, so it is closed before the error leaves; the destructor
        // still frees the handle.
        fido_dev_close(dev_);
        throwFidoException("fido_cbor_info_new", 0, "Unable to create device info structure");
    }
    // Opening has used up part of the time, so the timeout is worked out afresh for this second
    // exchange.
    boundByDeadline("fido_dev_get_cbor_info", "Unable to get info from device");
    if (int rc = fido_dev_get_cbor_info(dev_, info_); rc != FIDO_OK)
        failFidoCall("fido_dev_get_cbor_info", failureCode(rc), "Unable to get info from device");
}

NfcDevice::NfcDevice(const DeviceInfo& info) : Fido2Device(info.path) {
    throw Exception(ZT_ERRNO_BASE, "NfcDevice", "NOT IMPLEMENTED", exceptionLogLevel);
}

NfcDevice::~NfcDevice() = default;

void NfcDevice::connect() { throw Exception(ZT_ERRNO_BASE, "NfcDevice", "NOT IMPLEMENTED", exceptionLogLevel); }

bool NfcDevice::get_touch_status(int, int) {
    throw Exception(ZT_ERRNO_BASE, "NfcDevice", "NOT IMPLEMENTED", exceptionLogLevel);
}

// Lists the keys first and opens them only afterwards, when a filter asks for something the
// listing cannot tell. The deadline is one point in time shared by all keys checked, not an
// allowance for each; the listing itself is not bound by it.
DeviceList getAllDeviceInfo(bool fido2Only, bool hmacSecretOnly, Deadline deadline) {
    TraceScope scope("getAllDeviceInfo");
    initialiseLibrary();
    std::vector<DeviceInfo> found;
    {
        TraceScope lookup("keys_lookup");
        fido_dev_info_t* list = fido_dev_info_new(kMaxDevices);
        if (list == nullptr) throwFidoException("fido_dev_info_new", 0, "Unable to create new list of devices");
        std::size_t count = 0;
        if (int rc = fido_dev_info_manifest(list, kMaxDevices, &count); rc != FIDO_OK) {
            // The list is a plain pointer, so it has to be freed before the error is raised.
            fido_dev_info_free(&list, kMaxDevices);
            failFidoCall("fido_dev_info_manifest", rc, "Unable to get devices manifest");
        }
        for (std::size_t i = 0; i < count && i < kMaxDevices; ++i) {
            const fido_dev_info_t* entry = fido_dev_info_ptr(list, i);
            // The texts belong to the list and are copied here, before it is freed.
            found.push_back(DeviceInfo{textOrEmpty(fido_dev_info_path(entry)), fido_dev_info_vendor(entry),
                                       fido_dev_info_product(entry), textOrEmpty(fido_dev_info_manufacturer_string(entry)),
                                       textOrEmpty(fido_dev_info_product_string(entry)), "usb"});
        }
        fido_dev_info_free(&list, kMaxDevices);
    }
    // A failed reader lookup is only logged, so the USB keys already found are still returned.
    try {
        for (auto& reader : nfcReaders()) found.push_back(std::move(reader));
    } catch (const Exception& e) {
        logLine(log::WARN, "Unable to list nfc readers. Error: ", e.what());
    }

    DeviceList result;
    for (DeviceInfo& info : found) {
        // Without a filter, or for another transport, the entry is kept unopened and counted as
        // unchecked.
        if (info.transport != "usb" || (!fido2Only && !hmacSecretOnly)) {
            ++result.unchecked;
            result.devices.push_back(std::move(info));
            continue;
        }
        bool keep = true;
        {
            Device device(info);  // closed again at the end of the block, kept or not
            device.setDeadline(deadline);
            device.connect();
            // A key without FIDO2 is dropped here and its extensions are not looked at.
            if (fido2Only && !device.is_fido2()) keep = false;
            if (keep && hmacSecretOnly) {
                const auto names = device.extensions();
                keep = std::find(names.begin(), names.end(), "hmac-secret") != names.end();
            }
        }
        if (keep) {
            // Counts only keys that passed: of two USB keys, one of them U2F-only, fido2Only gives
            // checkedUsb 1 and unchecked 0.
            ++result.checkedUsb;
            result.devices.push_back(std::move(info));
        }
    }
    return result;
}

// Picks the class by the transport text, which must match exactly. The USB client comes back
// unopened, so connect() is the caller's next step.
Fido2Client create(const DeviceInfo& info) {
    TraceScope scope("create", "transport=", info.transport);
    if (info.transport == "usb") return Fido2Client{std::make_shared<Device>(info), Transport::Usb};
    if (info.transport == "nfc") return Fido2Client{std::make_shared<NfcDevice>(info), Transport::Nfc};
    throw NotFound(concat("Invalid device info transport type: ", info.transport));
}

#ifdef QK_TEST_HOOKS
namespace test_hooks {
void setCloseResult(int code) { closeResult.store(code); }
void setNfcReaders(std::vector<DeviceInfo> readers) {
    // The same lock guards the copy made by nfcReaders(), so a listing on another thread sees
    // either the old readers or the new ones.
    std::lock_guard<std::mutex> lock(nfcReadersMutex);
    nfcReadersForTest = std::move(readers);
}
}  // namespace test_hooks
#endif

}  // namespace qk::fido
