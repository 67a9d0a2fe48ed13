/*
 * Runs the begin, assertion, cancel and finish steps that FIDO2Validator's flow calls, and turns a
 * WebAuthnException at begin or finish into an AbortLoginException with the same code and text.
 */
#include "core/error/ComponentExceptions.h"
#include "core/error/FidoException.h"
#include "core/error/LoginCodes.h"
#include "core/log/TraceScope.h"
#include "fido/FIDO2Validator.h"

namespace qk {

FIDO2OnlineValidator::~FIDO2OnlineValidator() = default;

fido::webauthn::AssertGetResponse FIDO2OnlineValidator::_do_get_assertion(
    const fido::Fido2Client& client, const fido::webauthn::AssertBeginResponse& begin, const SecureBuffer& pin) {
    return fido::getAssertion(client, begin, pin);
}

void FIDO2OnlineValidator::_do_cancel(const fido::Fido2Client& client) {
    TraceScope scope("cancel_assertion", "device_path='", client.device->path(), "'");
    fido::webauthn::cancel(*client.device);
}

fido::webauthn::AssertBeginResponse FIDO2OnlineValidator::_do_assert_begin() {
    TraceScope scope("_do_assert_begin");
    try {
        fido::webauthn::AssertBeginResponse begin = fido::webauthn::assert_begin(user->getName());
        // AssertBegin's lone-key check, the touch threads and AssertWithPin all decide on this
        // value, so it must be stored before the request is handed back.
        user_verification = begin.user_verification;
        return begin;
    } catch (const fido::webauthn::WebAuthnException& e) {
        throw AbortLoginException(e.code(), e.what());
    }
}

int FIDO2OnlineValidator::_do_assert_finish(const fido::webauthn::AssertGetResponse& result,
                                            const std::string& userName) {
    TraceScope scope("_do_assert_finish");
    bool accepted = false;
    try {
        accepted = fido::webauthn::assert_finish(result, userName);
    } catch (const fido::webauthn::WebAuthnException& e) {
        throw AbortLoginException(e.code(), e.what());
    }
    // A plain false must end the login just as an exception does, so 0 comes back only for an
    // accepted assertion.
    if (!accepted) throw AbortLoginException(ZT_VALIDATION_INTERNAL_ERROR, "FIDO validation failed.");
    return 0;
}

}  // namespace qk
