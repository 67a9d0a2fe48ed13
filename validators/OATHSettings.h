#pragma once

#include <cstdint>
#include <string>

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
};

}  // namespace qk
