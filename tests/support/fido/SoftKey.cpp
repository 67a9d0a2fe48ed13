/*
 * Plays FIDO2 security keys in software underneath libfido2, which talks to them through replaced
 * open, close, send and receive functions. A command sent to a key is decoded at once and leaves
 * one pending answer with the moment it becomes readable; the following receive waits for that
 * moment, for a touch or for a fault. Assertions and the PIN exchange use real P-256, AES and HMAC
 * computations, so the client's own checks run against them. A process-wide registry finds keys by
 * path and feeds the device list. Each key's mutex covers its state, while a separate atomic
 * counter notices two transport calls on the same key at once.
 */
#include "tests/support/fido/SoftKey.h"

#include <cbor.h>
#include <fido.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace qk::test::fido {

namespace {

// The command numbers as libfido2 hands them to transport functions, without the high bit that
// marks an initial HID frame.
constexpr std::uint8_t kCmdInit = 0x06;
constexpr std::uint8_t kCmdCbor = 0x10;
constexpr std::uint8_t kCmdCancel = 0x11;

// First byte of a CBOR message: it selects the authenticator operation, and the CBOR parameters
// follow it.
constexpr std::uint8_t kCborMakeCred = 0x01;
constexpr std::uint8_t kCborGetAssert = 0x02;
constexpr std::uint8_t kCborGetInfo = 0x04;
constexpr std::uint8_t kCborClientPin = 0x06;

constexpr std::uint8_t kStatusOk = 0x00;
constexpr std::uint8_t kStatusInvalidCommand = 0x01;
constexpr std::uint8_t kStatusInvalidCbor = 0x12;
constexpr std::uint8_t kStatusPinAuthInvalid = 0x33;
constexpr std::uint8_t kStatusPinNotSet = 0x35;

using Bytes = std::vector<std::uint8_t>;

// Used while no test has installed a reporter: it prints the overlap and fails nothing.
void defaultReporter(const std::string& path) {
    std::fprintf(stderr, "soft key %s: two calls overlap\n", path.c_str());
}
// Atomic because the transport calls that read it may run on other threads than the one that
// replaces it.
std::atomic<OverlapReporter> reporter{defaultReporter};

// The caller owns the returned key and frees it with EVP_PKEY_free.
EVP_PKEY* newP256() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (key == nullptr) throw std::runtime_error("soft key: no P-256 key");
    return key;
}

// The P-256 key of a fixed private scalar (hexadecimal), so that two processes plugging the same
// script hold the same credential key.
EVP_PKEY* p256FromScalar(const std::string& hex) {
    BIGNUM* scalar = nullptr;
    if (BN_hex2bn(&scalar, hex.c_str()) == 0) throw std::runtime_error("soft key: bad private scalar");
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    EC_POINT* pub = group != nullptr ? EC_POINT_new(group) : nullptr;
    unsigned char encoded[65];
    // The public point is the scalar times the curve's generator, written uncompressed: one 0x04
    // byte, 32 bytes of x and 32 of y, hence the 65.
    const bool made = pub != nullptr && EC_POINT_mul(group, pub, scalar, nullptr, nullptr, nullptr) == 1 &&
                      EC_POINT_point2oct(group, pub, POINT_CONVERSION_UNCOMPRESSED, encoded, sizeof encoded, nullptr) ==
                          sizeof encoded;
    EVP_PKEY* key = nullptr;
    if (made) {
        OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
        OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
        OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_PRIV_KEY, scalar);
        OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, encoded, sizeof encoded);
        OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
        EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
        // Private scalar and public point go in together, since EVP_PKEY_KEYPAIR asks for a whole
        // pair. The parameter array must live until this import is done.
        if (context == nullptr || EVP_PKEY_fromdata_init(context) != 1 ||
            EVP_PKEY_fromdata(context, &key, EVP_PKEY_KEYPAIR, params) != 1) {
            key = nullptr;
        }
        EVP_PKEY_CTX_free(context);
        OSSL_PARAM_free(params);
        OSSL_PARAM_BLD_free(build);
    }
    EC_POINT_free(pub);
    EC_GROUP_free(group);
    // The scalar is a private key, so its memory is wiped as it is freed.
    BN_clear_free(scalar);
    if (key == nullptr) throw std::runtime_error("soft key: no key from the private scalar");
    return key;
}

// Gives the uncompressed point, 65 bytes: 0x04 at index 0, x at 1 to 32, y at 33 to 64. clientPin
// cuts the two coordinates out by these positions.
Bytes point(EVP_PKEY* key) {
    Bytes out(65);
    size_t len = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, out.data(), out.size(), &len) != 1 ||
        len != 65)
        throw std::runtime_error("soft key: public point");
    return out;
}

// Builds the client's public key from the two coordinates of its COSE key. Coordinates that are
// not exactly 32 bytes, or an import that fails, give null; otherwise the caller frees the key.
EVP_PKEY* peerKey(const Bytes& x, const Bytes& y) {
    if (x.size() != 32 || y.size() != 32) return nullptr;
    Bytes pub{0x04};
    pub.insert(pub.end(), x.begin(), x.end());
    pub.insert(pub.end(), y.begin(), y.end());
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size());
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* key = nullptr;
    if (ctx == nullptr || EVP_PKEY_fromdata_init(ctx) != 1 ||
        EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
        key = nullptr;
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    return key;
}

// Protocol 1 shared secret: SHA-256 of the ECDH x coordinate.
Bytes sharedSecret(EVP_PKEY* own, EVP_PKEY* peer) {
    // A failed derivation returns an empty secret. aes256cbc refuses a key that is not 32 bytes,
    // so the failure reaches clientPin as an empty PIN hash and ends as an invalid PIN.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(own, nullptr);
    Bytes z(32);
    size_t len = z.size();
    const bool ok = ctx != nullptr && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
                    EVP_PKEY_derive(ctx, z.data(), &len) == 1 && len == 32;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) return {};
    Bytes secret(32);
    SHA256(z.data(), z.size(), secret.data());
    return secret;
}

// PIN protocol 1 uses a zero initialisation vector and no padding, so output and input have the
// same length: 16 bytes for the PIN hash, 32 for the PIN token. Input that is empty or not a
// multiple of 16 gives an empty result.
Bytes aes256cbc(const Bytes& key, const Bytes& in, bool encrypt) {
    if (key.size() != 32 || in.empty() || in.size() % 16 != 0) return {};
    const unsigned char iv[16] = {};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // OpenSSL may ask for up to one block more than the input while it works, so the buffer has 16
    // spare bytes and is cut to the real length at the end.
    Bytes out(in.size() + 16);
    int n1 = 0, n2 = 0;
    const bool ok = EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv, encrypt ? 1 : 0) == 1 &&
                    EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                    EVP_CipherUpdate(ctx, out.data(), &n1, in.data(), static_cast<int>(in.size())) == 1 &&
                    EVP_CipherFinal_ex(ctx, out.data() + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return {};
    out.resize(static_cast<size_t>(n1 + n2));
    return out;
}

Bytes sign(EVP_PKEY* key, const Bytes& message) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t len = 0;
    Bytes sig;
    // The first EVP_DigestSign call only asks for the largest possible size. A DER-encoded ECDSA
    // signature varies in length, so the second call's length trims the buffer. A failure gives an
    // empty signature.
    if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
        EVP_DigestSign(ctx, nullptr, &len, message.data(), message.size()) == 1) {
        sig.resize(len);
        if (EVP_DigestSign(ctx, sig.data(), &len, message.data(), message.size()) == 1) sig.resize(len);
        else sig.clear();
    }
    EVP_MD_CTX_free(ctx);
    return sig;
}

// --- CBOR helpers ---

struct Item {
    // Owns one reference to a decoded request and drops it on every return path. Pointers got from
    // member() point into this tree and must not outlive it.
    cbor_item_t* item = nullptr;
    explicit Item(cbor_item_t* i) : item(i) {}
    ~Item() {
        if (item) cbor_decref(&item);
    }
    Item(const Item&) = delete;
    Item& operator=(const Item&) = delete;
};

cbor_item_t* bytes(const Bytes& b) { return cbor_build_bytestring(b.data(), b.size()); }
// The smallest width, as authenticators encode them (libfido2 reads COSE keys only so).
cbor_item_t* intItem(int v) {
    // CBOR stores a negative v as -1 - v: -25 becomes 24 and -3 becomes 2. One byte therefore
    // reaches from -256 to 255, and anything further takes two.
    const unsigned magnitude = static_cast<unsigned>(v >= 0 ? v : -1 - v);
    if (magnitude < 256)
        return v >= 0 ? cbor_build_uint8(static_cast<uint8_t>(magnitude)) : cbor_build_negint8(static_cast<uint8_t>(magnitude));
    return v >= 0 ? cbor_build_uint16(static_cast<uint16_t>(magnitude)) : cbor_build_negint16(static_cast<uint16_t>(magnitude));
}
// Hands both new items over to the map: cbor_move gives up the caller's reference while the map
// takes its own. A definite map refuses pairs beyond its declared size, so the size given at
// creation has to cover every put.
void put(cbor_item_t* map, cbor_item_t* key, cbor_item_t* value) {
    cbor_map_add(map, cbor_pair{cbor_move(key), cbor_move(value)});
}

// Forms a CTAP reply: the status byte, then the serialized map if there is one. It takes over the
// map and releases it, so callers must not touch the map afterwards. Errors are the single status
// byte.
Bytes answer(std::uint8_t status, cbor_item_t* map = nullptr) {
    Bytes out{status};
    if (map != nullptr) {
        unsigned char* buf = nullptr;
        size_t size = 0;
        const size_t n = cbor_serialize_alloc(map, &buf, &size);
        out.insert(out.end(), buf, buf + n);
        free(buf);
        cbor_decref(&map);
    }
    return out;
}

// Undoes the encoding of intItem: a stored 2 in a negative item reads as -3. Text and other key
// types return false and leave *out alone.
bool intKey(const cbor_item_t* key, int* out) {
    if (cbor_isa_uint(key)) {
        *out = static_cast<int>(cbor_get_int(key));
        return true;
    }
    if (cbor_isa_negint(key)) {
        *out = -1 - static_cast<int>(cbor_get_int(key));
        return true;
    }
    return false;
}

// Copies the content out, so the result outlives the item. An item of another type, or a string
// sent in chunks, gives an empty result.
Bytes byteString(const cbor_item_t* item) {
    if (!cbor_isa_bytestring(item) || !cbor_bytestring_is_definite(item)) return {};
    return Bytes(cbor_bytestring_handle(item), cbor_bytestring_handle(item) + cbor_bytestring_length(item));
}

std::string text(const cbor_item_t* item) {
    if (!cbor_isa_string(item) || !cbor_string_is_definite(item)) return {};
    return std::string(reinterpret_cast<const char*>(cbor_string_handle(item)), cbor_string_length(item));
}

// Borrowed result: no reference is added, so the caller must not release it. Null and non-map
// items give null, which lets lookups be nested. The first pair with the key wins.
const cbor_item_t* member(const cbor_item_t* map, int key) {
    if (map == nullptr || !cbor_isa_map(map)) return nullptr;
    cbor_pair* pairs = cbor_map_handle(map);
    for (size_t i = 0; i < cbor_map_size(map); ++i) {
        int k = 0;
        if (intKey(pairs[i].key, &k) && k == key) return pairs[i].value;
    }
    return nullptr;
}

const cbor_item_t* member(const cbor_item_t* map, const std::string& key) {
    if (map == nullptr || !cbor_isa_map(map)) return nullptr;
    cbor_pair* pairs = cbor_map_handle(map);
    for (size_t i = 0; i < cbor_map_size(map); ++i) {
        if (text(pairs[i].key) == key) return pairs[i].value;
    }
    return nullptr;
}

// --- registry ---

struct Registry {
    std::mutex mutex;
    // The keys that softManifest lists. Unplugging empties this list alone.
    std::vector<std::shared_ptr<SoftKey>> plugged;
    // libfido2 holds raw SoftKey pointers as device handles, and this list keeps those pointers
    // valid after a key is unplugged.
    std::vector<std::shared_ptr<SoftKey>> everKnown;  // never released: see the header
    int blank = 0;
    // Counts the keys plugged so far and is not reset by unplugging, so generated paths do not
    // repeat.
    int next = 0;
};
Registry& registry() {
    // Allocated once and not destroyed, so a device closed during program exit still finds its key
    // alive.
    static Registry* r = new Registry;
    return *r;
}

// The handle is what ioOpen returned for this device.
SoftKey* keyOf(fido_dev_t* dev) { return static_cast<SoftKey*>(fido_dev_io_handle(dev)); }

// Looks the key up by path, lets it refuse, and only then counts an open. The raw pointer it
// returns becomes the handle of every later call.
void* ioOpen(const char* path) {
    auto key = findSoftKey(path != nullptr ? path : "");
    if (!key || !key->open()) return nullptr;
    key->opened();
    return key.get();
}
void ioClose(void* handle) {
    if (handle != nullptr) static_cast<SoftKey*>(handle)->closed();
}
// The transport functions carry whole messages, so no HID reports are read or written; these two
// fill the table and fail if called.
int ioRead(void*, unsigned char*, size_t, int) { return -1; }
int ioWrite(void*, const unsigned char*, size_t) { return -1; }
int trRx(fido_dev_t* dev, uint8_t cmd, unsigned char* buf, size_t len, int ms) {
    SoftKey* key = keyOf(dev);
    return key != nullptr ? key->receive(cmd, buf, len, ms) : -1;
}
int trTx(fido_dev_t* dev, uint8_t cmd, const unsigned char* buf, size_t len) {
    SoftKey* key = keyOf(dev);
    return key != nullptr ? key->transmit(cmd, buf, len) : -1;
}
const fido_dev_io_t kIo = {ioOpen, ioClose, ioRead, ioWrite};
const fido_dev_transport_t kTransport = {trRx, trTx};

}  // namespace

// Marks one transport call on the key; a second one entering meanwhile is an overlap.
class SoftKey::CallGuard {
public:
    explicit CallGuard(SoftKey& key) : key_(key) {
        // Counts entries with an atomic instead of the key's mutex, because the mutex would make
        // the second caller wait and hide the overlap. Methods must therefore create the guard
        // before they lock. A receive holds it for its whole wait, so a cancel sent from another
        // thread meanwhile is reported.
        if (key_.inside_.fetch_add(1) != 0) {
            key_.overlaps_.fetch_add(1);
            reporter.load()(key_.path());
        }
    }
    ~CallGuard() { key_.inside_.fetch_sub(1); }
    CallGuard(const CallGuard&) = delete;
    CallGuard& operator=(const CallGuard&) = delete;

private:
    SoftKey& key_;
};

SoftKey::SoftKey(SoftKeyScript script)
    : script_(std::move(script)),
      key_(script_.privateScalarHex.empty() ? newP256() : p256FromScalar(script_.privateScalarHex)),
      pinToken_(32),
      fault_(script_.fault) {
    // One random PIN token serves for the key's whole life: clientPin hands it out encrypted, and
    // getAssertion checks the client's HMAC with it.
    RAND_bytes(pinToken_.data(), static_cast<int>(pinToken_.size()));
}

SoftKey::~SoftKey() {
    EVP_PKEY_free(key_);
    EVP_PKEY_free(agreementKey_);
}

std::vector<std::uint8_t> SoftKey::publicPoint() const { return point(key_); }

// Called by the test, not by libfido2, so it takes no call guard. A request already waiting
// becomes readable now; otherwise the touch is kept for the next request. Early touches do not add
// up: two of them still serve one request.
void SoftKey::touch() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pending_ && pending_->needsTouch) {
        pending_->never = false;
        pending_->readyAt = std::chrono::steady_clock::now();
    } else {
        touchArmed_ = true;
    }
    changed_.notify_all();
}

void SoftKey::setFault(Fault fault) {
    std::lock_guard<std::mutex> lock(mutex_);
    fault_ = fault;
    // Wakes a blocked receive so that it looks at the new fault at once and not at its next
    // time-out.
    changed_.notify_all();
}

Fault SoftKey::fault() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fault_;
}

bool SoftKey::open() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted before the fault is looked at, so refused attempts are included; opened() counts the
    // successful ones.
    ++counts_.openAttempts;
    return fault_ != Fault::Gone;
}

SoftKeyCounts SoftKey::counts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_;
}

int SoftKey::openHandles() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_.opens - counts_.closes;
}

// Waits until every open has its close and tells whether that happened in time. A key that was not
// opened yet counts as closed.
bool SoftKey::waitClosed(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return counts_.opens == counts_.closes; });
}

void SoftKey::opened() {
    CallGuard guard(*this);
    std::lock_guard<std::mutex> lock(mutex_);
    ++counts_.opens;
    // An answer left from an earlier handle must not be read as the reply to this one's first
    // command.
    pending_.reset();
    changed_.notify_all();
}

void SoftKey::closed() {
    CallGuard guard(*this);
    std::lock_guard<std::mutex> lock(mutex_);
    ++counts_.closes;
    pending_.reset();
    changed_.notify_all();
}

// The caller holds the mutex. There is one slot, so a new answer replaces one that was not read.
void SoftKey::answerNow(std::uint8_t cmd, std::vector<std::uint8_t> bytesOut) {
    Pending p;
    p.cmd = cmd;
    p.answer = std::move(bytesOut);
    p.readyAt = std::chrono::steady_clock::now();
    pending_ = std::move(p);
    changed_.notify_all();
}

// The reply's content is fixed here, and only its release waits for the touch. An early touch is
// used up first; otherwise the script decides: with a delay of 50 the reply is readable 50 ms
// after the request, and with kNeverTouched it waits for touch() or a cancel.
void SoftKey::answerAtTouch(std::vector<std::uint8_t> bytesOut) {
    Pending p;
    p.cmd = kCmdCbor;
    p.answer = std::move(bytesOut);
    p.needsTouch = true;
    const auto now = std::chrono::steady_clock::now();
    if (touchArmed_) {
        touchArmed_ = false;
        p.readyAt = now;
    } else if (script_.touchDelayMs == kNeverTouched) {
        p.never = true;
    } else {
        p.readyAt = now + std::chrono::milliseconds(script_.touchDelayMs);
    }
    pending_ = std::move(p);
    changed_.notify_all();
}

int SoftKey::transmit(std::uint8_t cmd, const unsigned char* buf, std::size_t len) {
    CallGuard guard(*this);
    std::lock_guard<std::mutex> lock(mutex_);
    if (fault_ == Fault::Gone) return -1;
    switch (cmd) {
        case kCmdInit: {
            // The request is an 8-byte nonce that the reply repeats so the client can recognise
            // it. With 4 bytes of channel, 4 of versions and 1 of capabilities the reply has 17
            // bytes.
            if (len != 8) return -1;
            Bytes init(buf, buf + 8);
            init.insert(init.end(), {0x51, 0x4b, 0x00, 0x01});  // channel id
            init.insert(init.end(), {2, 1, 0, 0});               // protocol, version
            init.push_back(script_.u2fOnly ? 0x01 : 0x05);       // wink, CBOR for FIDO2 keys
            answerNow(cmd, std::move(init));
            break;
        }
        case kCmdCancel:
            ++counts_.cancels;
            // Only a request that needs a touch can be cancelled; its reply is replaced by the
            // cancel status, readable at once. With nothing of that kind pending, a cancel is
            // counted and gets no reply.
            if (pending_ && pending_->needsTouch) answerNow(kCmdCbor, answer(kCtapKeepaliveCancel));
            break;
        case kCmdCbor:
            if (script_.u2fOnly || len == 0) {
                // No receive asks for command 0xFF, so the mismatch check there turns this entry
                // into a failed read.
                answerNow(0xFF, {});  // a U2F key has no CBOR channel: the read fails
                break;
            }
            cbor(buf, len);
            break;
        default:
            answerNow(cmd, answer(kStatusInvalidCommand));
            break;
    }
    return static_cast<int>(len);
}

// Waits up to ms milliseconds for the pending answer, or without limit when ms is negative. A
// time-out leaves the answer in place, so a later receive can still fetch it.
int SoftKey::receive(std::uint8_t cmd, unsigned char* buf, std::size_t len, int ms) {
    CallGuard guard(*this);
    std::unique_lock<std::mutex> lock(mutex_);
    ++counts_.reads;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
    while (true) {
        // Faults come before the pending answer, so setting one fails the read even if an answer
        // is ready.
        if (fault_ == Fault::FailReads || fault_ == Fault::Gone) {
            ++counts_.failedReads;
            return -1;
        }
        // A silent key withholds even a ready answer until the fault changes or the time is up.
        const bool held = fault_ == Fault::Silent;
        if (!held && pending_ && !pending_->never && std::chrono::steady_clock::now() >= pending_->readyAt) break;
        if (held) {
            if (ms < 0) {
                changed_.wait(lock);
                continue;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                ++counts_.failedReads;
                return -1;
            }
            changed_.wait_until(lock, deadline);
            continue;
        }
        std::chrono::steady_clock::time_point until = deadline;
        // Sleeps until the answer is due or the deadline, whichever is earlier: with ms 100 and an
        // answer due in 30 ms it wakes after 30. For a negative ms the deadline is just the start
        // time, so the due time replaces it.
        if (pending_ && !pending_->never && (ms < 0 || pending_->readyAt < until)) until = pending_->readyAt;
        // No time limit and nothing with a due time: only a notification from touch, setFault or a
        // new answer can end this wait.
        if (ms < 0 && !(pending_ && !pending_->never)) {
            changed_.wait(lock);
        } else {
            if (std::chrono::steady_clock::now() >= deadline && ms >= 0) {
                ++counts_.failedReads;
                return -1;
            }
            changed_.wait_until(lock, until);
        }
    }
    Pending p = std::move(*pending_);
    pending_.reset();
    // The answer is already taken out, so a reply to another command or one too big for the buffer
    // is lost, and failedReads does not count it.
    if (p.cmd != cmd || p.answer.size() > len) return -1;
    std::memcpy(buf, p.answer.data(), p.answer.size());
    return static_cast<int>(p.answer.size());
}

// Runs under transmit's lock, which also guarantees at least the command byte. Every command
// leaves an answer pending.
void SoftKey::cbor(const unsigned char* buf, std::size_t len) {
    switch (buf[0]) {
        case kCborGetInfo:
            answerNow(kCmdCbor, getInfo());
            break;
        case kCborMakeCred: {
            // No credential is ever made: this command serves as a plain touch request. Once
            // touched, the key replies with the scripted status or, without one, with "PIN not
            // set" or "PIN invalid", depending on whether it has a PIN.
            ++counts_.touchRequests;
            std::uint8_t status = script_.touchStatus;
            if (status == 0) status = script_.pin.empty() ? kStatusPinNotSet : kCtapPinInvalid;
            answerAtTouch(answer(status));
            break;
        }
        case kCborClientPin:
            answerNow(kCmdCbor, clientPin(buf + 1, len - 1));
            break;
        case kCborGetAssert: {
            ++counts_.assertionRequests;
            // The assertion is computed and counted before the touch, and its errors wait for the
            // touch too.
            Bytes out = getAssertion(buf + 1, len - 1);
            answerAtTouch(std::move(out));
            break;
        }
        default:
            answerNow(kCmdCbor, answer(kStatusInvalidCommand));
            break;
    }
}

std::vector<std::uint8_t> SoftKey::getInfo() const {
    // Six entries under the keys CTAP gives them, in ascending order as canonical CBOR wants; an
    // entry added here needs a larger map size.
    cbor_item_t* map = cbor_new_definite_map(6);
    cbor_item_t* versions = cbor_new_definite_array(1);
    cbor_array_push(versions, cbor_move(cbor_build_string("FIDO_2_0")));
    put(map, cbor_build_uint8(1), versions);
    cbor_item_t* ext = cbor_new_definite_array(script_.extensions.size());
    for (const auto& e : script_.extensions) cbor_array_push(ext, cbor_move(cbor_build_string(e.c_str())));
    put(map, cbor_build_uint8(2), ext);
    const Bytes aaguid = {0x51, 0x4b, 0x53, 0x4f, 0x46, 0x54, 0x4b, 0x45, 0x59, 0, 0, 0, 0, 0, 0, 1};
    put(map, cbor_build_uint8(3), bytes(aaguid));
    cbor_item_t* options = cbor_new_definite_map(3);
    put(options, cbor_build_string("rk"), cbor_build_bool(true));
    put(options, cbor_build_string("up"), cbor_build_bool(true));
    // False means that the key can take a PIN but has none set, which is different from leaving
    // the option out.
    put(options, cbor_build_string("clientPin"), cbor_build_bool(!script_.pin.empty()));
    put(map, cbor_build_uint8(4), options);
    put(map, cbor_build_uint8(5), cbor_build_uint16(1200));
    cbor_item_t* protocols = cbor_new_definite_array(1);
    cbor_array_push(protocols, cbor_move(cbor_build_uint8(1)));
    put(map, cbor_build_uint8(6), protocols);
    return answer(kStatusOk, map);
}

std::vector<std::uint8_t> SoftKey::clientPin(const unsigned char* buf, std::size_t len) {
    cbor_load_result result;
    Item request(cbor_load(buf, len, &result));
    if (request.item == nullptr) return answer(kStatusInvalidCbor);
    int sub = 0;
    const cbor_item_t* subItem = member(request.item, 2);
    if (subItem == nullptr || !intKey(subItem, &sub)) return answer(kStatusInvalidCbor);
    if (sub == 1) {  // getRetries
        cbor_item_t* map = cbor_new_definite_map(1);
        // A fixed count: wrong PINs are recorded in the counters but do not lower it.
        put(map, cbor_build_uint8(3), cbor_build_uint8(8));
        return answer(kStatusOk, map);
    }
    if (sub == 2) {  // getKeyAgreement
        // Each request makes a new key pair, so a secret agreed with the previous one no longer
        // fits. Freeing null on the first request does nothing.
        EVP_PKEY_free(agreementKey_);
        agreementKey_ = newP256();
        const Bytes p = point(agreementKey_);
        cbor_item_t* cose = cbor_new_definite_map(5);
        put(cose, intItem(1), intItem(2));     // kty EC2
        put(cose, intItem(3), intItem(-25));   // ECDH-ES + HKDF-256
        put(cose, intItem(-1), intItem(1));    // P-256
        put(cose, intItem(-2), bytes(Bytes(p.begin() + 1, p.begin() + 33)));
        put(cose, intItem(-3), bytes(Bytes(p.begin() + 33, p.end())));
        cbor_item_t* map = cbor_new_definite_map(1);
        put(map, cbor_build_uint8(1), cose);
        return answer(kStatusOk, map);
    }
    if (sub == 5) {  // getPinToken
        if (script_.pin.empty()) return answer(kStatusPinNotSet);
        const cbor_item_t* platform = member(request.item, 3);
        EVP_PKEY* peer = peerKey(byteString(member(platform, -2)), byteString(member(platform, -3)));
        if (peer == nullptr || agreementKey_ == nullptr) {
            EVP_PKEY_free(peer);
            return answer(kStatusInvalidCbor);
        }
        const Bytes secret = sharedSecret(agreementKey_, peer);
        EVP_PKEY_free(peer);
        const Bytes hashEnc = byteString(member(request.item, 6));
        // The client sends the first 16 bytes of the PIN's SHA-256, encrypted with the shared
        // secret, so the same 16 bytes of the scripted PIN are compared.
        const Bytes hash = aes256cbc(secret, hashEnc, false);
        unsigned char pinHash[32];
        SHA256(reinterpret_cast<const unsigned char*>(script_.pin.data()), script_.pin.size(), pinHash);
        if (hash.size() != 16 || std::memcmp(hash.data(), pinHash, 16) != 0) {
            ++counts_.wrongPins;
            return answer(kCtapPinInvalid);
        }
        // The scripted status applies only after a correct PIN; a wrong one is still reported as
        // wrong.
        if (script_.pinTokenStatus != 0) return answer(script_.pinTokenStatus);
        cbor_item_t* map = cbor_new_definite_map(1);
        put(map, cbor_build_uint8(2), bytes(aes256cbc(secret, pinToken_, true)));
        return answer(kStatusOk, map);
    }
    return answer(kStatusInvalidCommand);
}

std::vector<std::uint8_t> SoftKey::getAssertion(const unsigned char* buf, std::size_t len) {
    cbor_load_result result;
    Item request(cbor_load(buf, len, &result));
    if (request.item == nullptr) return answer(kStatusInvalidCbor);
    const std::string rpId = text(member(request.item, 1));
    const Bytes cdh = byteString(member(request.item, 2));
    // A scripted failure overrides both the PIN check and the credential lookup.
    if (script_.assertStatus != 0) return answer(script_.assertStatus);
    const cbor_item_t* pinAuthItem = member(request.item, 6);
    const bool withPin = pinAuthItem != nullptr;
    if (withPin) {
        unsigned char mac[32];
        unsigned int macLen = 0;
        // The client proves it holds the PIN token with the first 16 bytes of an HMAC over the
        // client data hash. Without this parameter the assertion goes on, but without the
        // user-verified flag.
        HMAC(EVP_sha256(), pinToken_.data(), static_cast<int>(pinToken_.size()), cdh.data(), cdh.size(), mac, &macLen);
        const Bytes pinAuth = byteString(pinAuthItem);
        if (pinAuth.size() != 16 || std::memcmp(pinAuth.data(), mac, 16) != 0) return answer(kStatusPinAuthInvalid);
    }
    // The first allowed credential this key holds for the relying party.
    std::optional<Bytes> credential;
    if (rpId == script_.rpId) {
        const cbor_item_t* allow = member(request.item, 3);
        // Without an allow list the key offers its first credential. With one, the client's order
        // decides, and an id the key does not hold is passed over.
        if (allow == nullptr || !cbor_isa_array(allow) || cbor_array_size(allow) == 0) {
            if (!script_.credentials.empty()) credential = script_.credentials.front();
        } else {
            for (size_t i = 0; i < cbor_array_size(allow) && !credential; ++i) {
                cbor_item_t* entry = cbor_array_get(allow, i);
                // The id is copied before the entry's reference is dropped, because member() only
                // lends a pointer into it.
                const Bytes id = byteString(member(entry, std::string("id")));
                cbor_decref(&entry);
                for (const auto& own : script_.credentials)
                    if (own == id) credential = own;
            }
        }
    }
    if (!credential) return answer(kCtapNoCredentials);

    ++counts_.assertions;
    if (withPin) ++counts_.assertionsWithPin;
    Bytes authData(32);
    SHA256(reinterpret_cast<const unsigned char*>(rpId.data()), rpId.size(), authData.data());
    authData.push_back(withPin ? 0x05 : 0x01);  // UP, and UV with the PIN
    const std::uint32_t count = ++signCount_;
    // The counter goes in big-endian: 258 becomes 00 00 01 02. With the 32-byte hash and the flag
    // byte, the authenticator data has 37 bytes.
    for (int shift = 24; shift >= 0; shift -= 8) authData.push_back(static_cast<std::uint8_t>(count >> shift));
    Bytes signedBytes = authData;
    // The signature covers the authenticator data followed by the client data hash, the order in
    // which a verifier joins them.
    signedBytes.insert(signedBytes.end(), cdh.begin(), cdh.end());
    Bytes sig = sign(key_, signedBytes);
    // Flipping a bit of the last byte changes the signature's value but not its DER lengths, so it
    // still parses and fails only at verification.
    if (script_.corruptSignature && !sig.empty()) sig.back() ^= 0x01;

    cbor_item_t* map = cbor_new_definite_map(3);
    cbor_item_t* cred = cbor_new_definite_map(2);
    put(cred, cbor_build_string("id"), bytes(*credential));
    put(cred, cbor_build_string("type"), cbor_build_string("public-key"));
    put(map, cbor_build_uint8(1), cred);
    put(map, cbor_build_uint8(2), bytes(authData));
    put(map, cbor_build_uint8(3), bytes(sig));
    return answer(kStatusOk, map);
}

namespace {
std::atomic<int> libraryInits{0};
std::atomic<int> libraryCallsBeforeInit{0};
}  // namespace

LibraryStart libraryStart() { return LibraryStart{libraryInits.load(), libraryCallsBeforeInit.load()}; }
void noteLibraryInit() { libraryInits.fetch_add(1); }
void noteLibraryCall() {
    // Once an initialisation has been noted, calls are no longer counted, so a non-zero count
    // means libfido2 was used too early.
    if (libraryInits.load() == 0) libraryCallsBeforeInit.fetch_add(1);
}

void setOverlapReporter(OverlapReporter r) { reporter.store(r != nullptr ? r : defaultReporter); }

std::shared_ptr<SoftKey> plugSoftKey(SoftKeyScript script) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (script.path.empty()) script.path = "softkey://" + std::to_string(r.next);
    ++r.next;
    auto key = std::make_shared<SoftKey>(std::move(script));
    r.plugged.push_back(key);
    r.everKnown.push_back(key);
    return key;
}

// The keys leave the device list but stay findable by path, and open handles to them keep working.
void unplugAllSoftKeys() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.plugged.clear();
    r.blank = 0;
}

std::shared_ptr<SoftKey> findSoftKey(const std::string& path) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Looks through unplugged keys too, so a device remembered from an earlier listing can still
    // be opened.
    for (const auto& key : r.everKnown)
        if (key->path() == path) return key;
    return nullptr;
}

void setBlankManifestEntries(int count) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.blank = count;
}

// For a path that is no soft key the device is left untouched and the result is false. It must run
// before the device is opened, because libfido2 refuses new functions on an open one.
bool attachSoftKeyFunctions(void* fidoDev, const std::string& path) {
    if (!findSoftKey(path)) return false;
    auto* dev = static_cast<fido_dev_t*>(fidoDev);
    return fido_dev_set_io_functions(dev, &kIo) == FIDO_OK &&
           fido_dev_set_transport_functions(dev, &kTransport) == FIDO_OK;
}

// Fills libfido2's device list with the plugged keys and then the blank entries, up to ilen: two
// keys and one blank give *olen 3. On an error *olen is not written.
int softManifest(void* fidoDevInfo, std::size_t ilen, std::size_t* olen) {
    auto* list = static_cast<fido_dev_info_t*>(fidoDevInfo);
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    std::size_t n = 0;
    for (const auto& key : r.plugged) {
        if (n >= ilen) break;
        // Takes the key's mutex while the registry's is held, so code holding a key's mutex must
        // not call into the registry. The index stays put for a skipped key, which keeps the list
        // without gaps.
        if (key->fault() == Fault::Gone) continue;
        const SoftKeyScript& s = key->script();
        const int rc = fido_dev_info_set(list, n, s.path.c_str(), s.manufacturer.c_str(), s.product.c_str(), &kIo,
                                         &kTransport);
        if (rc != FIDO_OK) return rc;
        ++n;
    }
    // Blank entries are left as fido_dev_info_new made them: no path, no texts.
    for (int i = 0; i < r.blank && n < ilen; ++i) ++n;
    *olen = n;
    return FIDO_OK;
}

}  // namespace qk::test::fido
