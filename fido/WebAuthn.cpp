/*
 * Carries a WebAuthn login from the identity provider's challenge to its verdict. assert_begin
 * fetches the challenge and builds an AssertBeginResponse, whose constructor also produces the
 * client data JSON. assert_get has a key sign over the hash of that JSON and collects the answer,
 * and assert_finish sends it back for checking. The JSON is built once and the same bytes are both
 * hashed and returned, since the signature would not verify against a differently written text.
 * The session id passes through unchanged to tie the finish to its begin.
 */
#include "fido/WebAuthn.h"

#include <cbor.h>

#include <nlohmann/json.hpp>

#include "core/error/ErrorCodes.h"
#include "core/error/Exception.h"
#include "core/error/FidoException.h"
#include "core/log/TraceScope.h"
#include "core/util/Encoding.h"
#include "fido/FidoHelpers.h"
#include "network/idp/Authenticator.h"
#include "records/Environment.h"

namespace qk::fido::webauthn {

namespace {

// The overwrite has to come before clear(), which only resets the length and leaves the characters
// in memory. Only the current size() is covered, so wipe a string before shortening it.
void wipe(std::string& text) noexcept {
    secureWipe(text.data(), text.size());
    text.clear();
}

// Owns a libfido2 assertion for one scope.
struct AssertHolder {
    // The destructor also runs when a setter or the key throws. Do not copy a holder, as both
    // copies would free the same assertion.
    fido_assert_t* assert;
    ~AssertHolder() { freeAssert(assert); }
};

SecureBuffer base64Of(const unsigned char* bytes, std::size_t len) {
    if (bytes == nullptr || len == 0) return {};
    return base64EncodeSecure(SecureBuffer(bytes, len));
}

// libfido2 keeps the authenticator data as a CBOR byte string: its raw bytes, or empty.
SecureBuffer authenticatorData(const fido_assert_t* assert) {
    // Index 0 is the first statement of the assertion; assert_get reads the id and signature from
    // the same index, so the three belong together.
    const unsigned char* ptr = fido_assert_authdata_ptr(assert, 0);
    const std::size_t len = fido_assert_authdata_len(assert, 0);
    if (ptr == nullptr || len == 0) return {};
    cbor_load_result result;
    cbor_item_t* item = cbor_load(ptr, len, &result);
    SecureBuffer out;
    // The type is tested before the handle is used, and an indefinite string is refused because
    // its bytes lie in separate chunks. For 37 bytes of authenticator data libfido2 holds 39, the
    // header 0x58 0x25 and the data; only the 37 are base64 encoded.
    if (item != nullptr && cbor_isa_bytestring(item) && cbor_bytestring_is_definite(item))
        out = base64Of(cbor_bytestring_handle(item), cbor_bytestring_length(item));
    // cbor_load made its own copy of the bytes, so that copy is wiped before cbor_decref frees it.
    // Malformed CBOR gives a null item and an empty result.
    if (item != nullptr) {
        if (cbor_isa_bytestring(item) && cbor_bytestring_is_definite(item))
            secureWipe(cbor_bytestring_handle(item), cbor_bytestring_length(item));
        cbor_decref(&item);
    }
    return out;
}

}  // namespace

SecureBuffer get_client_data_json(const std::string& type, const SecureBuffer& challenge, const std::string& origin) {
    TraceScope scope("get_client_data_json");
    std::string challengeText(challenge.text());
    std::string url = base64ToBase64Url(challengeText);
    wipe(challengeText);
    const bool hasScheme = origin.rfind("http://", 0) == 0 || origin.rfind("https://", 0) == 0;
    nlohmann::json object = {{"type", type}, {"challenge", url}, {"origin", hasScheme ? origin : "https://" + origin}};
    wipe(url);
    std::string text = object.dump();  // compact; members sorted by name
    // The JSON object holds its own copy of the challenge, so it is wiped in place through a
    // reference, and only after dump() has read it.
    wipe(object["challenge"].get_ref<std::string&>());
    SecureBuffer out{std::string_view(text)};
    wipe(text);
    return out;
}

AssertBeginResponse::AssertBeginResponse(const std::string& rpId, const SecureBuffer& challenge_,
                                         UserVerification userVerification,
                                         const std::vector<SecureBuffer>& allowedCredentials,
                                         const SecureBuffer& sessionId, std::int64_t timeout_)
    : challenge(challenge_),
      rp_id(rpId),
      user_verification(userVerification),
      allowed_credentials(allowedCredentials),
      session_id(sessionId),
      timeout(timeout_) {
    // The relying party id doubles as the origin, and get_client_data_json puts the scheme in
    // front when it has none.
    client_data_json = get_client_data_json("webauthn.get", challenge, rp_id);
    if (client_data_json.data == nullptr || client_data_json.size == 0)
        throw Exception(ZT_ERRNO_BASE, "AssertBeginResponse", "Failed to generate client data json.", exceptionLogLevel);
}

// The match is exact and in lower case; an empty or unknown value throws and so fails assert_begin
// instead of falling back to a default.
UserVerification translateUserVerification(const std::string& text) {
    TraceScope scope("translateUserVerification");
    if (text == "discouraged") return UserVerification::Discouraged;
    if (text == "preferred") return UserVerification::Preferred;
    if (text == "required") return UserVerification::Required;
    throw Exception(ZT_ERRNO_BASE, "translateUserVerification", "Invalid user_verification value", exceptionLogLevel);
}

AssertBeginResponse assert_begin(const std::string& userName) {
    TraceScope scope("assert_begin");
    AssertBeginRecord record;
    // Declared after the record, so it is destroyed first and wipes the plain strings on every way
    // out, including the throws below.
    struct WipeRecord {
        AssertBeginRecord& r;
        ~WipeRecord() {
            for (auto& [id, type] : r.allowCredentials) wipe(id);
            wipe(r.challenge);
            wipe(r.sessionId);
        }
    } wipeRecord{record};
    const int rc = identityProvider()->FidoAssertBegin(userName, record);
    if (rc != 0) throw WebAuthnException(rc, "assert_begin", "Failed trying to do FIDO init.");
    std::vector<SecureBuffer> ids;
    for (const auto& credential : record.allowCredentials)
        ids.push_back(SecureBuffer{std::string_view(credential.first.c_str())});  // up to a zero byte
    // Going through c_str() cuts the text at the first zero byte, as for the ids above, whereas
    // the wipe at the end covers the full string.
    const SecureBuffer challenge{std::string_view(record.challenge.c_str())};
    const SecureBuffer sessionId{std::string_view(record.sessionId.c_str())};
    const UserVerification uv = translateUserVerification(record.userVerification);
    return AssertBeginResponse(record.rpId, challenge, uv, ids, sessionId, record.timeout);
}

AssertGetResponse assert_get(const AssertBeginResponse& begin, Fido2Device& device, const SecureBuffer& pin) {
    TraceScope scope("assert_get");
    AssertHolder holder{newAssertWithRp(begin.rp_id)};
    // An empty list adds nothing, which leaves the key to look for credentials stored on itself.
    for (const SecureBuffer& id : begin.allowed_credentials) allowCredential(holder.assert, id);
    setAssertClientDataHash(holder.assert, begin.client_data_json);
    // No presence, verification or extension option: the key's defaults apply.
    device.get_assert(holder.assert, pin);

    AssertGetResponse out;
    out.credential_id = base64Of(fido_assert_id_ptr(holder.assert, 0), fido_assert_id_len(holder.assert, 0));
    out.authenticator_data = authenticatorData(holder.assert);
    out.client_data_json = base64EncodeSecure(begin.client_data_json);
    out.signature = base64Of(fido_assert_sig_ptr(holder.assert, 0), fido_assert_sig_len(holder.assert, 0));
    out.session_id = begin.session_id;
    return out;
}

// Opens the key for this one assertion; the client lives until the inner assert_get has returned,
// since that works on its device by reference.
AssertGetResponse assert_get(const AssertBeginResponse& begin, const DeviceInfo& info, const SecureBuffer& pin) {
    TraceScope scope("assert_get");
    Fido2Client client = create(info);
    client.device->connect();
    return assert_get(begin, *client.device, pin);
}

bool assert_finish(const AssertGetResponse& result, const std::string& userName) {
    TraceScope scope("assert_finish");
    std::string clientData(result.client_data_json.text()), authData(result.authenticator_data.text()),
        signature(result.signature.text()), credentialId(result.credential_id.text()),
        sessionId(result.session_id.text());
    // Starts as false, so a call that succeeds without setting it counts as not verified. False is
    // thus a refused signature, while a failed call throws.
    bool verified = false;
    const int rc = identityProvider()->FidoAssertFinish(userName, clientData, authData, signature,
                                                                           credentialId, sessionId, verified);
    // Wiped before the return code is looked at, so the copies are gone on the throwing path too.
    for (std::string* text : {&clientData, &authData, &signature, &credentialId, &sessionId}) wipe(*text);
    if (rc != 0) throw WebAuthnException(rc, "assert_finish", "Failed trying to do FIDO finish.");
    return verified;
}

void cancel(Fido2Device& device) {
    TraceScope scope("cancel");
    device.cancel();
}

}  // namespace qk::fido::webauthn
