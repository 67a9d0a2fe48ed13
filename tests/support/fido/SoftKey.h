#pragma once

// A software CTAP2 authenticator behind the real libfido2, for tests without a key: it plugs in
// through libfido2's own transport hooks (fido_dev_set_io_functions and
// fido_dev_set_transport_functions), so the library does its real CTAP2 work against it: INIT,
// getInfo, clientPIN protocol 1, getAssertion signed with ES256, the dummy makeCredential of
// fido_dev_get_touch_begin, and CANCEL.
//
//   qk::test::fido::SoftKeyScript script;
//   script.pin = "1234";
//   script.touchDelayMs = 300;                        // the user touches 300 ms after a request
//   auto key = qk::test::fido::plugSoftKey(script);  // listed by fido_dev_info_manifest
//   ... code under test enumerates, opens, asserts ...
//   EXPECT_EQ(key->overlaps(), 0);
//
// Keys are listed by the interposed fido_dev_info_manifest and opened by the interposed
// fido_dev_open (SoftKeyInterposer.cpp, linked into the FIDO tests). A key lives until the
// process ends, so a thread still inside a libfido2 call at the end of a test never sees it
// freed. Two calls on one key at the same time (a transport call entered while another one is
// still inside) are reported through the overlap reporter: the tests' reporter fails the test.

#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qk::test::fido {

// CTAP2 status codes a script can ask for.
inline constexpr std::uint8_t kCtapKeepaliveCancel = 0x2D;
inline constexpr std::uint8_t kCtapNoCredentials = 0x2E;
inline constexpr std::uint8_t kCtapUserActionTimeout = 0x2F;
inline constexpr std::uint8_t kCtapPinInvalid = 0x31;
inline constexpr std::uint8_t kCtapPinAuthBlocked = 0x34;
inline constexpr std::uint8_t kCtapActionTimeout = 0x3A;
inline constexpr std::uint8_t kCtapInvalidCredential = 0x22;
inline constexpr std::uint8_t kCtapPinRequired = 0x36;

inline constexpr int kNeverTouched = -1;

// How a key misbehaves below CTAP (SoftKey::setFault changes it at any time):
//   FailReads  every read fails at once (writes still go through);
//   Silent     the key never answers: reads wait out their time-out, or forever without one;
//              the answers are held, not lost, and flow once the fault is cleared;
//   Gone       unplugged: no longer listed, opening fails, and every read and write fails
//              at once (a read already waiting returns).
enum class Fault { None, FailReads, Silent, Gone };

struct SoftKeyScript {
    std::string path;  // empty: "softkey://<n>"
    std::string manufacturer = "Brannoc Test";
    std::string product = "Soft FIDO2 Key";
    std::string pin;  // empty: no PIN set
    bool u2fOnly = false;
    std::vector<std::string> extensions = {"hmac-secret"};
    // The relying party its credentials belong to, and their ids.
    std::string rpId = "idp.example.com";
    std::vector<std::vector<std::uint8_t>> credentials = {{0x51, 0x4b, 0x01, 0x02, 0x03, 0xfe, 0xff}};
    // Milliseconds from a request that needs the user's presence until the touch, or
    // kNeverTouched (touch() still touches).
    int touchDelayMs = 0;
    // Answer of the touch request (dummy makeCredential) at the touch; 0: PIN_INVALID with a
    // PIN set, PIN_NOT_SET without.
    std::uint8_t touchStatus = 0;
    // Answer of getAssertion at the touch in place of a signature; 0: sign.
    std::uint8_t assertStatus = 0;
    // Answer of getPinToken for the right PIN; 0: the token.
    std::uint8_t pinTokenStatus = 0;
    // Signs, then flips a bit of the signature's last byte (still well-formed DER): an assertion
    // that only a relying party's own check can refuse.
    bool corruptSignature = false;
    // The credential key's private scalar in hexadecimal; empty: a fresh random key. A fixed one
    // lets another process (a test beside a preloaded module) know the public key in advance.
    std::string privateScalarHex;
    Fault fault = Fault::None;
};

struct SoftKeyCounts {
    int opens = 0, closes = 0, cancels = 0, touchRequests = 0, assertions = 0, assertionsWithPin = 0,
        wrongPins = 0;
    // Every open the library tried (failed ones too), every getAssertion asked for (however it
    // was answered), every read, and the reads that failed or timed out.
    int openAttempts = 0, assertionRequests = 0, reads = 0, failedReads = 0;
};

class SoftKey {
public:
    explicit SoftKey(SoftKeyScript script);
    ~SoftKey();
    SoftKey(const SoftKey&) = delete;
    SoftKey& operator=(const SoftKey&) = delete;

    const SoftKeyScript& script() const { return script_; }
    const std::string& path() const { return script_.path; }
    // The ES256 key every credential of this key signs with.
    EVP_PKEY* credentialKey() const { return key_; }
    // Uncompressed point 04 || x || y of that key.
    std::vector<std::uint8_t> publicPoint() const;

    // The user touches the key: the pending (or next) request that waits for presence goes on.
    void touch();
    void setFault(Fault fault);
    Fault fault() const;
    SoftKeyCounts counts() const;
    int overlaps() const { return overlaps_.load(); }
    // Open handles now (opens minus closes).
    int openHandles() const;
    // Waits until no handle is open; false at the time-out.
    bool waitClosed(std::chrono::milliseconds timeout) const;

    // Transport entry points (SoftKey.cpp's libfido2 callbacks call these). open() is false
    // when the key cannot be opened (gone).
    bool open();
    void opened();
    void closed();
    int transmit(std::uint8_t cmd, const unsigned char* buf, std::size_t len);
    int receive(std::uint8_t cmd, unsigned char* buf, std::size_t len, int ms);

private:
    struct Pending {
        std::uint8_t cmd = 0;
        std::vector<std::uint8_t> answer;
        bool needsTouch = false;
        std::chrono::steady_clock::time_point readyAt;
        bool never = false;
    };
    class CallGuard;

    void answerNow(std::uint8_t cmd, std::vector<std::uint8_t> answer);
    void answerAtTouch(std::vector<std::uint8_t> answer);
    void cbor(const unsigned char* buf, std::size_t len);
    std::vector<std::uint8_t> getInfo() const;
    std::vector<std::uint8_t> clientPin(const unsigned char* buf, std::size_t len);
    std::vector<std::uint8_t> getAssertion(const unsigned char* buf, std::size_t len);

    SoftKeyScript script_;
    EVP_PKEY* key_ = nullptr;
    EVP_PKEY* agreementKey_ = nullptr;
    std::vector<std::uint8_t> pinToken_;
    std::uint32_t signCount_ = 0;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::optional<Pending> pending_;
    bool touchArmed_ = false;
    Fault fault_ = Fault::None;
    SoftKeyCounts counts_;
    std::atomic<int> inside_{0};
    std::atomic<int> overlaps_{0};
};

// Called (from whatever thread) when two calls overlap on one key. The default writes a line to
// standard error; the FIDO tests install one that fails the running test.
using OverlapReporter = void (*)(const std::string& path);
void setOverlapReporter(OverlapReporter reporter);

// Plugs a key in: from now on the manifest lists it (after the keys plugged before).
std::shared_ptr<SoftKey> plugSoftKey(SoftKeyScript script);
// Unplugs every key: the manifest lists none (the objects stay alive).
void unplugAllSoftKeys();
// The key a path names, or null.
std::shared_ptr<SoftKey> findSoftKey(const std::string& path);
// Extra manifest entries without path or texts (as a broken library could report them).
void setBlankManifestEntries(int count);

// What the interposer saw of the library's start: fido_init calls, and listings or opens made
// before the first of them.
struct LibraryStart {
    int inits = 0;
    int callsBeforeInit = 0;
};
LibraryStart libraryStart();
void noteLibraryInit();
void noteLibraryCall();

// The libfido2 functions of a soft key: set both on a device before opening it by a soft key's
// path. True when the path names a soft key and the functions were set.
bool attachSoftKeyFunctions(void* fidoDev, const std::string& path);
// Fills a libfido2 device list as fido_dev_info_manifest does.
int softManifest(void* fidoDevInfo, std::size_t ilen, std::size_t* olen);

}  // namespace qk::test::fido
