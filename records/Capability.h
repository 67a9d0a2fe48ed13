#pragma once

#include <cstdint>
#include <string>

namespace qk {

// One second-factor method of a user, as the identity provider lists it and as the datastore
// keeps it. Passed by value everywhere; copy and move are member-wise.
struct Capability {
  std::string capability_id;     // the identity provider's identifier of the method
  std::string name;              // display value: phone number, e-mail address, device name
  std::string type;              // method type, such as "oath", "push", "sms"
  std::string token_type;        // "totp" or "hotp" for "oath"; "email_link", "sms_link", ...
  int64_t counter = 0;           // HOTP counter as the identity provider knows it
  int64_t used_times = 0;        // number of logins with this method (kept by the datastore)
  int64_t last_time_used = 0;    // seconds since the epoch of the last use, 0 when never used
  std::string last_domain_used;  // domain given with the last use

  Capability() = default;

  // From identity-provider data: no usage yet. An "oath" capability without a token type is
  // a time-based token.
  Capability(std::string capabilityId, std::string name, std::string type, std::string tokenType,
             int64_t counter);

  // Every field, as the datastore reads a stored row back. The same "oath" rule applies.
  Capability(std::string capabilityId, std::string name, std::string type, std::string tokenType,
             int64_t counter, int64_t usedTimes, int64_t lastTimeUsed,
             std::string lastDomainUsed);

  // Same method when id, type, token type and name match byte for byte; the counter and the
  // usage fields change with every login and say nothing about which method it is.
  bool operator==(const Capability& other) const;
};

bool isFido2Capability(const std::string& type);
// Methods whose code or request the identity provider sends out when asked.
bool isInvokableCapability(const std::string& type);
// Push methods that the user accepts on the mobile app.
bool isAcceptableCapability(const std::string& type);
// Methods that end with the user typing a code.
bool isOTPBasedCapability(const std::string& type);

// The identity provider's name of the capability's type, for login-result notices; "NONE" for
// a type it has no name for.
std::string capabilityTypeName(const Capability& capability);

// The capability's name with its private part hidden, for menus and prompts: e-mail addresses
// keep their first character and everything from the at sign on, phone numbers their last four
// bytes.
std::string maskedCapabilityName(const Capability& capability);

}  // namespace qk
