#pragma once

// The install-without-identity-provider flag: a host installed while the identity provider could
// not be reached carries the row "installed_without_idp" (empty owner) in the preferences store
// until the first login at which the provider answers. The row's presence is the flag; its value
// is never read.
//
//   bool firstConnectionPending = handleFirstIDPConnection();   // once per authentication
//
// None of these throws. The process caches the first successful read of the row (two atomic
// bytes: known, present); only cleanInstalationWithoutIDP changes the cached answer, to false.
// A process that holds the answer does not see another process's change to the row.

namespace qk {

inline constexpr const char installedWithoutIdpKey[] = "installed_without_idp";

// The cached answer, or whether the row exists (then cached). Any failure answers false and
// leaves the cache unknown, so the next call asks the store again.
bool isWorkingWithoutFirstIDPConnection();

// Deletes the row (a missing row is no failure) and caches "not present". False on any failure,
// the cache left as it was.
bool cleanInstalationWithoutIDP();

// Writes the row with the integer 1. False on any failure. The cache is not touched.
bool storeInstalationWithoutIDP();

// Whether the first connection to the identity provider is still pending: asks the flag and the
// provider's online state (always both); when both are true, removes the flag and answers false,
// or, when the removal fails, logs it and answers true. An online check that fails counts as
// offline.
bool handleFirstIDPConnection();

}  // namespace qk
