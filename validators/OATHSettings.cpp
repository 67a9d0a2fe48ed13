/*
 * Manages the lifetime of OATH settings so that the seed is overwritten whenever an object is
 * assigned to, moved from, cleared or destroyed.
 */
#include "validators/OATHSettings.h"

#include <openssl/crypto.h>

#include <utility>

namespace qk {

namespace {

// Overwrites every byte the string's buffer holds, the unused capacity included (a moved-from
// string keeps its old characters in its inline buffer), then empties it. OPENSSL_cleanse is
// not removed by the optimiser.
void wipe(std::string& text) noexcept {
  // Growing to the existing capacity does not reallocate, so the bytes cleansed next are those of
  // the same buffer that held the secret.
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
  // Moving a short string copies its characters, which would leave the seed readable in the
  // source.
  wipe(other.seed);
}

OATHSettings& OATHSettings::operator=(const OATHSettings& other) {
  if (this != &other) {
    // Wiped before the assignment, which may release the old buffer when the new seed needs a
    // larger one. The self-assignment test matters here: without it the seed would be erased
    // before being copied from itself.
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
    // The source loses its seed but keeps its numbers.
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

}  // namespace qk
