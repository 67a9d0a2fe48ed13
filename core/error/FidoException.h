#pragma once

// The failures of libfido2 calls, by what happened: a key without credentials for the relying
// party, a wrong or blocked PIN, a time-out, a cancelled request, anything else. Each carries
// libfido2's own code beside the program code, so the touch threads and the validator can
// catch by type and still report the library's reason.
//
//   if (int r = fido_dev_get_assert(dev, assert, pin); r != FIDO_OK)
//       throwFidoException("fido_dev_get_assert", r, "Assertion error");

#include <string>

#include "core/error/Exception.h"
#include "core/util/Concat.h"

namespace qk::fido {

class FidoException : public Exception {
public:
    // Text "<function>: <message>"; logs itself once, at the exception level.
    FidoException(const std::string& function, int fidoCode, const std::string& message, int code);
    ~FidoException() override;

    // libfido2's code (FIDO_ERR_*, or a negative transport code); 0 for the program's own steps.
    int fidoCode() const noexcept { return fidoCode_; }

private:
    int fidoCode_ = 0;
};

// libfido2 codes 5, 47 and 58.
class FidoActTimeoutEx : public FidoException {
public:
    using FidoException::FidoException;
    ~FidoActTimeoutEx() override;
};

// 34.
class FidoInvalidCredentialEx : public FidoException {
public:
    using FidoException::FidoException;
    ~FidoInvalidCredentialEx() override;
};

// 35.
class FidoUserActPendingEx : public FidoException {
public:
    using FidoException::FidoException;
    ~FidoUserActPendingEx() override;
};

// 45.
class FidoKeepaliveCancelEx : public FidoException {
public:
    using FidoException::FidoException;
    ~FidoKeepaliveCancelEx() override;
};

// 46: the key holds no credential for the relying party (the name is spelled so).
class FidoUNoCredentialsgEx : public FidoException {
public:
    using FidoException::FidoException;
    ~FidoUNoCredentialsgEx() override;
};

// 49 and 52: the key refused the PIN, or has blocked it.
class FidoPinInvalidEx : public FidoException {
public:
    using FidoException::FidoException;
    ~FidoPinInvalidEx() override;
};

// These two derive from qk::Exception directly: a catch of FidoException does not see them.
// The touch threads catch them; nothing throws them.
class FidoCtap2NoServiceException : public Exception {
public:
    using Exception::Exception;
    ~FidoCtap2NoServiceException() override;
};

class FidoCtap2NotConnectedDeviceException : public Exception {
public:
    using Exception::Exception;
    ~FidoCtap2NotConnectedDeviceException() override;
};

// The program code libfido2's `fidoCode` maps to (1426, 1434, 1436, 1439 or 1024).
int programCodeForFidoError(int fidoCode) noexcept;

// Logs ERROR "FidoException: <function>  <message>", then throws the class that `fidoCode`
// maps to, with the message followed, for a non-zero code, by
// ", fido error: (<code>) <libfido2's text>".
[[noreturn]] void throwFidoException(const std::string& function, int fidoCode,
                                     const std::string& message);

// The same with the message joined from parts, e.g. ("Unable to access device at ", path).
template <class P0, class P1, class... P>
[[noreturn]] void throwFidoException(const std::string& function, int fidoCode, const P0& part0,
                                     const P1& part1, const P&... parts) {
    throwFidoException(function, fidoCode, concat(part0, part1, parts...));
}

// Logs ERROR "fido error: <code> at: <function>" and throws as throwFidoException does: the
// reaction to every failing libfido2 call.
[[noreturn]] void failFidoCall(const std::string& function, int fidoCode, const std::string& message);

namespace webauthn {
// A failure of the WebAuthn steps: "<component>: <message>" with the given code.
class WebAuthnException : public Exception {
public:
    WebAuthnException(int code, const std::string& component, const std::string& message);
    ~WebAuthnException() override;
};
}  // namespace webauthn

}  // namespace qk::fido
