#pragma once

#include <cstdint>
#include <string>

#include "core/util/SecureBuffer.h"

namespace qk {

// The cached OATH settings of one capability, as the identity provider hands them out and as
// the datastore's oath table keeps them. The seed is the shared secret: every copy of it that
// this object lets go of is overwritten first.
struct OATHSettings {
  std::string seed;              // RFC 4648 Base32 text of the shared secret
  int64_t interval_counter = 0;  // TOTP: time step in seconds; HOTP: last counter used
  int64_t offset = 0;            // TOTP: tolerated drift in minutes; HOTP: counters tried ahead
  int64_t length = 0;            // number of digits of a code
  std::string capability_id;     // the capability the settings belong to
  std::string token_type;        // "totp" or "hotp"

  // The most codes one check computes: TOTP w = offset * 60 / interval_counter up to 100 on
  // each side, HOTP offset up to 201.
  static constexpr int64_t kMaxWindowCodes = 201;

  OATHSettings() = default;
  OATHSettings(std::string seed, int64_t intervalCounter, int64_t offset, int64_t length,
               std::string capabilityId, std::string tokenType);

  OATHSettings(const OATHSettings& other) = default;
  OATHSettings(OATHSettings&& other) noexcept;
  OATHSettings& operator=(const OATHSettings& other);
  OATHSettings& operator=(OATHSettings&& other) noexcept;
  ~OATHSettings();

  // Forgets the seed (wiped), the capability id and the numbers; the token type stays.
  void clear();

  // The checks of a typed code. Each sets `matched` false and `counter` 0 first, and returns 0 or
  // an error code; only `matched` says whether the code was accepted. On success `counter` is
  // the counter that matched or, without a match, the last counter whose code was computed.
  // ZT_EINVAL for a length outside 1..8 (as stored, before any narrowing), an invalid seed or
  // one without a whole key byte, a TOTP step of 0 or below, a window of more than
  // kMaxWindowCodes codes, and a window whose counters would overflow.

  // TOTP (the validators' clock, steps of interval_counter seconds, offset minutes each way) or
  // HOTP (the offset counters after interval_counter) by token_type; another type is ZT_EINVAL.
  int validateOATH(const SecureBuffer& code, bool& matched, int64_t& counter) const;
  // The counters after `lastCounter`: lastCounter + 1 to lastCounter + offset, never lastCounter.
  int validateHOTP(int64_t lastCounter, const SecureBuffer& code, bool& matched,
                   int64_t& counter) const;
  // The steps around `unixTime`: w = offset * 60 / interval_counter on each side, earliest first.
  int validateTOTP(int64_t unixTime, const SecureBuffer& code, bool& matched,
                   int64_t& counter) const;
  // Counters base + from to base + to, in that order, stopping at the first whose code equals
  // `code` byte for byte. An empty window (from > to) computes nothing and answers 0; a failed
  // computation is skipped, and the last computation's result is returned.
  int validateOATHCounterRange(int64_t base, const SecureBuffer& code, int64_t from, int64_t to,
                               bool& matched, int64_t& counter) const;
};

}  // namespace qk
