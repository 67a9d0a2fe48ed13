#pragma once

// At the end of an authentication the identity provider is told how it ended (success,
// cancelled, aborted) and with which kind of second factor. The notice is informational: it
// never changes the PAM result, and a failure to send it is only logged. Providers accept it
// from API version 2 on; with an older configured version it is skipped with a warning.
//
//   NotifyAuthenticationSuccess(user, chosen);
//   NotifyAuthenticationCancelled(user, Capability());   // no capability chosen: type "NONE"
//
// None of them returns a result. They throw nothing, except resource exhaustion
// (core/error/ResourceExhaustion.h), which the caller must not turn into a success.

#include <memory>
#include <string>

#include "records/Capability.h"

namespace qk {

class User;

// Notice statuses.
inline constexpr int kNoticeSuccess = 1;
inline constexpr int kNoticeCancelled = 2;
inline constexpr int kNoticeAborted = 3;

void NotifyAuthenticationSuccess(const std::shared_ptr<User>& user, const Capability& capability);
void NotifyAuthenticationCancelled(const std::shared_ptr<User>& user, const Capability& capability);
void NotifyAuthenticationAborted(const std::shared_ptr<User>& user, const Capability& capability);

// The common body: skipped (WARN) below API v2, and for an empty user; the client's error code is
// ignored; a qk::Exception is logged at ERROR.
void notifyAuthenticationResult(const std::shared_ptr<User>& user, int status, const std::string& typeName);

// True when the number of `version` is smaller than the number of `reference`; a version's
// number is formed by its digits from the first digit on ("v2", "V2" and "2" are 2, "v10" is 10).
bool compareApiVersion(const std::string& version, const std::string& reference);

}  // namespace qk
