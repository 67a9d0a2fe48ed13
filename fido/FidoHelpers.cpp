/*
 * Converts the program's enumerations to libfido2's constants and back, and builds the assertion
 * or credential object that a key is later asked to process. A caller starts with newAssertWithRp
 * or newCredWithRp, applies the setters to the returned pointer and hands it back to freeAssert or
 * freeCred. The setters do not take the object over, so after one throws the caller still has to
 * free it. Both kinds of object get their client-data hash from the same helper.
 */
#include "fido/FidoHelpers.h"

#include <atomic>
#include <vector>

#include "core/error/FidoException.h"
#include "core/util/Digest.h"
#include "core/util/Encoding.h"
#include "fido/Device.h"

namespace qk::fido {

namespace {

#ifdef QK_TEST_HOOKS
// Read after the real digest has run, so a set flag turns even a good result into the failure
// path.
std::atomic<bool> digestFault{false};
#endif

// SHA-256 of the client data; throws FidoException (code 0) at "set_clientdata_hash" on failure.
std::vector<uint8_t> clientDataHash(const SecureBuffer& clientData) {
    std::vector<uint8_t> hash;
    int rc = computeDigest(DigestType::SHA256, clientData.data, clientData.size, hash);
#ifdef QK_TEST_HOOKS
    if (digestFault.load()) rc = 1;
#endif
    // The length is checked as well as the return code, because the bytes go to libfido2 as a
    // finished SHA-256 hash, which has exactly 32.
    if (rc != 0 || hash.size() != 32) throwFidoException("set_clientdata_hash", 0, "SHA256 failed.");
    return hash;
}

// A setter's libfido2 call is evaluated as the first argument, so its code arrives here and
// anything but FIDO_OK ends the setter by exception.
void check(int rc, const char* function, const char* message) {
    if (rc != FIDO_OK) failFidoCall(function, rc, message);
}

}  // namespace

// The switch has no default, so a compiler can warn when a new enumerator is left out. A number
// cast to the type without a case, such as 4, drops out of the switch and throws.
int to_fido_algo_t(ALGO_TYPE type) {
    switch (type) {
        case ALGO_ES256: return COSE_ES256;
        case ALGO_EDDSA: return COSE_EDDSA;
        case ALGO_ECDH_ES_HKDF_256: return COSE_ECDH_ES256;
        case ALGO_RS256: return COSE_RS256;
    }
    throwFidoException("to_fido_algo_t", 0, "Unknown or Invalid ALGO_TYPE: ", static_cast<std::uint32_t>(type));
}

// Must stay the mirror of to_fido_algo_t: ALGO_RS256 (3) becomes -257 there and -257 becomes 3
// again here, while 0 matches no case and throws.
ALGO_TYPE from_fido_algo_t(int cose) {
    switch (cose) {
        case COSE_ES256: return ALGO_ES256;
        case COSE_EDDSA: return ALGO_EDDSA;
        case COSE_ECDH_ES256: return ALGO_ECDH_ES_HKDF_256;
        case COSE_RS256: return ALGO_RS256;
        default: break;
    }
    throwFidoException("from_fido_algo_t", 0, "Unknown or Invalid fido algorithm type: ", cose);
}

ALGO_TYPE from_fido_algo_t(const fido_cred_t* cred) { return from_fido_algo_t(fido_cred_type(cred)); }

int to_fido_ext_t(EXT_TYPE type) {
    switch (type) {
        case EXT_HMAC_SECRET: return FIDO_EXT_HMAC_SECRET;
        case EXT_CRED_PROTECT: return FIDO_EXT_CRED_PROTECT;
    }
    throwFidoException("to_fido_ext_t", 0, "Unknown or Invalid EXT_TYPE: ", static_cast<std::uint32_t>(type));
}

// OPT_OMIT and OPT_FALSE differ: the first leaves the option out of the request, so the key's
// default applies, the second sends an explicit false.
fido_opt_t to_fido_opt_t(OPT_TYPE type) {
    switch (type) {
        case OPT_OMIT: return FIDO_OPT_OMIT;
        case OPT_FALSE: return FIDO_OPT_FALSE;
        case OPT_TRUE: return FIDO_OPT_TRUE;
    }
    throwFidoException("to_fido_opt_t", 0, "Unknown or Invalid OPT_TYPE: ", static_cast<std::uint32_t>(type));
}

fido_assert_t* newAssertWithRp(const std::string& rpId) {
    initialiseLibrary();
    fido_assert_t* assert = fido_assert_new();
    if (assert == nullptr) throwFidoException("fido_assert_new", 0, "Unable to create assertion structure");
    const int rc = fido_assert_set_rp(assert, rpId.c_str());
    if (rc != FIDO_OK) {
        // Nothing owns the assertion yet and failFidoCall throws, so it has to be freed first or
        // it would leak.
        fido_assert_free(&assert);
        failFidoCall("fido_assert_set_rp", rc, "Unable to set relying party");
    }
    return assert;
}

void allowCredential(fido_assert_t* assert, const SecureBuffer& idBase64) {
    const SecureBuffer id = base64DecodeToSecureBuffer(idBase64);  // wiped when it goes
    // libfido2 keeps its own copy of the id and appends it to the allow list, so the decoded
    // buffer may go and repeated calls add further credentials.
    check(fido_assert_allow_cred(assert, id.data, id.size), "fido_assert_allow_cred", "Unable to set credential ID");
}

void setAssertClientDataHash(fido_assert_t* assert, const SecureBuffer& clientData) {
    const std::vector<uint8_t> hash = clientDataHash(clientData);
    check(fido_assert_set_clientdata_hash(assert, hash.data(), hash.size()), "fido_assert_set_clientdata_hash",
          "Unable to set client data hash");
}

void setAssertUp(fido_assert_t* assert, OPT_TYPE up) {
    check(fido_assert_set_up(assert, to_fido_opt_t(up)), "fido_assert_set_up", "Unable to run assert_set_up()");
}

void setAssertExtensions(fido_assert_t* assert, EXT_TYPE ext) {
    check(fido_assert_set_extensions(assert, to_fido_ext_t(ext)), "fido_assert_set_extensions",
          "Unable to set extensions");
}

// Takes the pointer by reference and leaves it null, so a second call on the same variable does
// nothing.
void freeAssert(fido_assert_t*& assert) noexcept {
    if (assert != nullptr) fido_assert_free(&assert);
    assert = nullptr;
}

fido_cred_t* newCredWithRp(const std::string& rpId, const std::string& rpName) {
    initialiseLibrary();
    fido_cred_t* cred = fido_cred_new();
    if (cred == nullptr) throwFidoException("fido_cred_new", 0, "Unable to create credential structure");
    const int rc = fido_cred_set_rp(cred, rpId.c_str(), rpName.c_str());
    if (rc != FIDO_OK) {
        // As in newAssertWithRp, the object is released before the throw because the caller never
        // receives it.
        fido_cred_free(&cred);
        failFidoCall("fido_cred_set_rp", rc, "Unable to set relying party");
    }
    return cred;
}

void setCredType(fido_cred_t* cred, ALGO_TYPE type) {
    check(fido_cred_set_type(cred, to_fido_algo_t(type)), "fido_cred_set_type", "Unable to set credential type");
}

void setCredExtensions(fido_cred_t* cred, EXT_TYPE ext) {
    check(fido_cred_set_extensions(cred, to_fido_ext_t(ext)), "fido_cred_set_extensions", "Unable to set extension");
}

void setCredUser(fido_cred_t* cred, const SecureBuffer& userId, const std::string& name,
                 const std::string& displayName) {
    // The final null is the optional icon, which is left out.
    check(fido_cred_set_user(cred, userId.data, userId.size, name.c_str(), displayName.c_str(), nullptr),
          "fido_cred_set_user", "Unable to set user info");
}

void setCredRk(fido_cred_t* cred, OPT_TYPE rk) {
    check(fido_cred_set_rk(cred, to_fido_opt_t(rk)), "fido_cred_set_rk", "Unable to disable use of resident key");
}

void setCredClientDataHash(fido_cred_t* cred, const SecureBuffer& clientData) {
    const std::vector<uint8_t> hash = clientDataHash(clientData);
    check(fido_cred_set_clientdata_hash(cred, hash.data(), hash.size()), "fido_cred_set_clientdata_hash",
          "Unable to set client data hash");
}

void freeCred(fido_cred_t*& cred) noexcept {
    if (cred != nullptr) fido_cred_free(&cred);
    cred = nullptr;
}

SecureBuffer credIdBase64(const fido_cred_t* cred) {
    const unsigned char* id = fido_cred_id_ptr(cred);
    const size_t len = fido_cred_id_len(cred);
    // A credential that no key has filled in yet has no id, which gives an empty buffer instead of
    // an error.
    if (id == nullptr || len == 0) return {};
    return base64EncodeSecure(SecureBuffer(id, len));
}

#ifdef QK_TEST_HOOKS
namespace test_hooks {
// The fault stays on for later digests until it is called again with false.
void setClientDataDigestFault(bool fail) { digestFault.store(fail); }
}  // namespace test_hooks
#endif

}  // namespace qk::fido
