#pragma once

#include <string>

#include "core/util/SecureBuffer.h"

namespace qk {

// True when `password` is the account's password on this computer; false otherwise, and false
// whenever it cannot be verified. The password is never logged.
//
// - An account with an entry in the shadow database is checked there: crypt_r of the password
//   with the stored hash, compared in constant time. A locked entry ('!' or '*' first) or an
//   empty hash never matches.
// - Any other account (a directory user known through NSS) goes through a nested PAM
//   authentication on the host's common password stack, "common-auth" (Debian family) or
//   "password-auth" (Red Hat family), and only when that stack, followed through its
//   includes, does not load this module: a stack that does is never run.
//
// The user name is the login name as the login gave it; `domainFlatName` only goes into the
// trace line, since NSS and the PAM stack resolve the account from the login name themselves.
bool isValidSystemPassword(const std::string& userName, const std::string& domainFlatName,
                           const SecureBuffer& password);

// Whether the PAM stack `service` in `pamDir` could load this module: true when it, or a stack
// it takes in through "@include", "include" or "substack", names pam_zt_authenticator, and
// also when one of these files cannot be read or the includes nest too deep.
bool pamStackMayLoadAgent(const std::string& pamDir, const std::string& service);

}  // namespace qk
