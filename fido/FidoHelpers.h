#pragma once

// The program's small enumerations in libfido2's terms, and the checked forms of the libfido2
// setters that prepare an assertion or a credential: each failing call is logged and thrown as
// the FIDO exception its code maps to (core/error/FidoException.h).

#include <cstdint>
#include <string>

#include <fido.h>

#include "core/util/SecureBuffer.h"

namespace qk::fido {

enum ALGO_TYPE : std::uint32_t { ALGO_ES256 = 0, ALGO_EDDSA = 1, ALGO_ECDH_ES_HKDF_256 = 2, ALGO_RS256 = 3 };
enum EXT_TYPE : std::uint32_t { EXT_HMAC_SECRET = 0, EXT_CRED_PROTECT = 1 };
enum OPT_TYPE : std::uint32_t { OPT_OMIT = 0, OPT_FALSE = 1, OPT_TRUE = 2 };

// COSE algorithm numbers -7, -8, -25, -257 and back; any other value throws FidoException 1024
// with code 0 ("Unknown or Invalid ...").
int to_fido_algo_t(ALGO_TYPE type);
ALGO_TYPE from_fido_algo_t(int cose);
ALGO_TYPE from_fido_algo_t(const fido_cred_t* cred);
int to_fido_ext_t(EXT_TYPE type);
fido_opt_t to_fido_opt_t(OPT_TYPE type);

// A new assertion for the relying party; the caller frees it with freeAssert.
fido_assert_t* newAssertWithRp(const std::string& rpId);
// Adds the credential whose id is the base64 text; the decoded bytes are wiped afterwards.
void allowCredential(fido_assert_t* assert, const SecureBuffer& idBase64);
// Sets SHA-256 of the client data as the client-data hash.
void setAssertClientDataHash(fido_assert_t* assert, const SecureBuffer& clientData);
void setAssertUp(fido_assert_t* assert, OPT_TYPE up);
void setAssertExtensions(fido_assert_t* assert, EXT_TYPE ext);
void freeAssert(fido_assert_t*& assert) noexcept;

// Credential creation (nothing in the module makes credentials; kept with the setters above).
fido_cred_t* newCredWithRp(const std::string& rpId, const std::string& rpName);
void setCredType(fido_cred_t* cred, ALGO_TYPE type);
void setCredExtensions(fido_cred_t* cred, EXT_TYPE ext);
void setCredUser(fido_cred_t* cred, const SecureBuffer& userId, const std::string& name,
                 const std::string& displayName);
void setCredRk(fido_cred_t* cred, OPT_TYPE rk);
void setCredClientDataHash(fido_cred_t* cred, const SecureBuffer& clientData);
void freeCred(fido_cred_t*& cred) noexcept;
// Base64 of the new credential's id, in a wiped buffer; empty when it has none.
SecureBuffer credIdBase64(const fido_cred_t* cred);

#ifdef QK_TEST_HOOKS
namespace test_hooks {
// While set, every client-data digest of the setters above fails.
void setClientDataDigestFault(bool fail);
}  // namespace test_hooks
#endif

}  // namespace qk::fido
