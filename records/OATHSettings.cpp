/*
 * Holds one capability's OATH settings and checks typed codes against them. validateOATH picks
 * TOTP or HOTP by token_type; validateTOTP and validateHOTP turn their numbers into a base counter
 * and a window, and validateOATHCounterRange computes and compares the codes. The checks are
 * const: a matched counter is handed back while interval_counter stays as it was, so a caller has
 * to store it for a later HOTP check to start behind it.
 */
#include "records/OATHSettings.h"

#include <openssl/crypto.h>

#include <utility>

#include "core/error/ErrorCodes.h"
#include "records/OATHGenerator.h"
#include "records/ValidatorClock.h"

namespace qk {

namespace {

// Overwrites every byte the string's buffer holds, the unused capacity included (a moved-from
// string keeps its old characters in its inline buffer), then empties it. OPENSSL_cleanse is
// not removed by the optimiser.
void wipe(std::string& text) noexcept {
  // Growing to the capacity needs no reallocation and brings the spare bytes within size(), so the
  // cleanse covers them too.
  text.resize(text.capacity());
  OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

}  // namespace

OATHSettings::OATHSettings(std::string seed_, int64_t intervalCounter, int64_t offset_,
                           int64_t length_, std::string capabilityId, std::string tokenType)
    : seed(std::move(seed_)),
      interval_counter(intervalCounter),
      offset(offset_),
      length(length_),
      capability_id(std::move(capabilityId)),
      token_type(std::move(tokenType)) {}

OATHSettings::OATHSettings(OATHSettings&& other) noexcept
    : seed(std::move(other.seed)),
      interval_counter(other.interval_counter),
      offset(other.offset),
      length(other.length),
      capability_id(std::move(other.capability_id)),
      token_type(std::move(other.token_type)) {
  wipe(other.seed);
}

OATHSettings& OATHSettings::operator=(const OATHSettings& other) {
  if (this != &other) {
    // Assigning over the old seed could free its buffer or leave the tail of a longer seed behind,
    // so it is overwritten beforehand.
    wipe(seed);
    seed = other.seed;
    interval_counter = other.interval_counter;
    offset = other.offset;
    length = other.length;
    capability_id = other.capability_id;
    token_type = other.token_type;
  }
  return *this;
}

OATHSettings& OATHSettings::operator=(OATHSettings&& other) noexcept {
  if (this != &other) {
    wipe(seed);
    seed = std::move(other.seed);
    wipe(other.seed);
    interval_counter = other.interval_counter;
    offset = other.offset;
    length = other.length;
    capability_id = std::move(other.capability_id);
    token_type = std::move(other.token_type);
  }
  return *this;
}

OATHSettings::~OATHSettings() { wipe(seed); }

void OATHSettings::clear() {
  wipe(seed);
  capability_id.clear();
  interval_counter = 0;
  offset = 0;
  length = 0;
}

int OATHSettings::validateOATHCounterRange(int64_t base, const SecureBuffer& code, int64_t from,
                                           int64_t to, bool& matched, int64_t& counter) const {
  matched = false;
  counter = 0;
  if (length < 1 || length > 8) return ZT_EINVAL;
  // Settings come from the provider unchecked: a window past the ceiling is refused before any
  // code is computed, or one check could spin for seconds on the host's thread (and, wide
  // enough, take any code).
  int64_t span = 0;
  // span is one less than the number of codes: -100 to 100 gives 200, which is 201 codes and the
  // largest window accepted.
  if (from <= to && (__builtin_sub_overflow(to, from, &span) || span >= kMaxWindowCodes)) {
    return ZT_EINVAL;
  }
  SecureBuffer key;
  int rc = decodeOATHKey(seed, key);
  if (rc != 0) return rc;
  // Placed after the decoding, so that a bad seed is reported even when the window is empty.
  if (from > to) return 0;
  int64_t first = 0;
  int64_t last = 0;
  if (__builtin_add_overflow(base, from, &first) || __builtin_add_overflow(base, to, &last)) {
    return ZT_EINVAL;
  }

  const OATHGenerator generator("SHA1", key.data, key.size, static_cast<uint32_t>(length));
  SecureBuffer generated;
  // The end is tested before the increment, because last may be the largest int64_t and stepping
  // past it would overflow.
  for (int64_t current = first;; ++current) {
    // A counter below 0 (a clock before the epoch) is computed as its unsigned 64-bit form.
    rc = generator.generate(static_cast<uint64_t>(current), generated);
    if (rc == 0) {
      counter = current;
      // The sizes must agree before the comparison reads code.size bytes from both buffers. The
      // time CRYPTO_memcmp takes does not show where the first difference lies.
      if (generated.size == code.size && code.data != nullptr &&
          CRYPTO_memcmp(generated.data, code.data, code.size) == 0) {
        matched = true;
        break;
      }
    }
    if (current == last) break;
  }
  generated.clear();
  return rc;
}

int OATHSettings::validateHOTP(int64_t lastCounter, const SecureBuffer& code, bool& matched,
                               int64_t& counter) const {
  // With lastCounter 41 and offset 3 the counters are 42, 43 and 44. An offset of 0 or less makes
  // the window empty, so nothing matches.
  return validateOATHCounterRange(lastCounter, code, 1, offset, matched, counter);
}

int OATHSettings::validateTOTP(int64_t unixTime, const SecureBuffer& code, bool& matched,
                               int64_t& counter) const {
  matched = false;
  counter = 0;
  const int64_t step = interval_counter;
  if (step <= 0) return ZT_EINVAL;
  int64_t driftSeconds = 0;
  if (__builtin_mul_overflow(offset, int64_t{60}, &driftSeconds)) return ZT_EINVAL;
  // An offset of 1 minute with 30-second steps gives w = 2; at time 1000 the base is 33 and steps
  // 31 to 35 are tried. With 90-second steps w is 0 and just the current step counts.
  const int64_t w = driftSeconds / step;
  int64_t from = 0;
  if (__builtin_sub_overflow(int64_t{0}, w, &from)) return ZT_EINVAL;
  return validateOATHCounterRange(unixTime / step, code, from, w, matched, counter);
}

int OATHSettings::validateOATH(const SecureBuffer& code, bool& matched, int64_t& counter) const {
  matched = false;
  counter = 0;
  if (token_type == "totp") {
    if (interval_counter <= 0) return ZT_EINVAL;
    return validateTOTP(validatorUnixTime(), code, matched, counter);
  }
  if (token_type == "hotp") return validateHOTP(interval_counter, code, matched, counter);
  return ZT_EINVAL;
}

}  // namespace qk
