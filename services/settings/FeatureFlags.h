#pragma once

// The first-login suggestion and the user's "don't ask again" answer to it. A user who logs in
// with the password alone and has no second factors stored may be asked to log in with them,
// so that they are kept for offline logins; answering "na" stores a row that stops the question
// for that user.
//
//   if (is_feature_enabled(userName, true)) ...ask...;
//   store_dont_ask_again(userName, true);
//
// The answer is the preferences-store row "dont_ask_again_suggest_first_login" owned by the
// user name (owners compare without regard to ASCII case), an integer: non-zero means "don't
// ask again".

#include <string>

namespace qk {

inline constexpr const char dontAskAgainSuggestFirstLoginKey[] = "dont_ask_again_suggest_first_login";

// False while the configuration's suggest_first_login is off or a grace-period login runs
// (the store is not opened then), and when the user's row is not 0. A missing row counts as 0.
// Otherwise true, or, when requireOnline is set, the identity provider's online state. Every
// failure other than the missing row (the Environment, the store, IsOnline) is thrown.
bool is_feature_enabled(const std::string& userName, bool requireOnline);

// Writes the user's row (1 or 0). Failures are thrown; the row is then left as it was.
void store_dont_ask_again(const std::string& userName, bool answer);

// Sets the answer in the Environment's in-memory preferences only; touches no file.
void store_dont_ask_again_in_memory(const std::string& userName, bool answer);

}  // namespace qk
