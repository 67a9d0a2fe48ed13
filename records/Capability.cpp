/*
 * Builds capability values and answers questions about them by comparing their type and token type
 * byte for byte. The two constructors with parameters meet in the longer one, which settles the
 * token type of an "oath" capability, so later readers of such a value need no default of their
 * own. The predicates overlap, and "kbq" satisfies none of them. The two name functions only read
 * the capability and return new strings.
 */
#include "records/Capability.h"

#include <initializer_list>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace qk {

namespace {

constexpr std::string_view kOathType = "oath";
constexpr std::string_view kDefaultOathTokenType = "totp";

// Fills only a gap: "oath" with "" becomes "totp", while "oath" with "hotp" and "push" with ""
// stay as they are.
void applyOathDefault(const std::string& type, std::string& tokenType) {
  if (type == kOathType && tokenType.empty()) tokenType = kDefaultOathTokenType;
}

bool isOneOf(const std::string& type, std::initializer_list<std::string_view> types) {
  for (std::string_view t : types) {
    if (type == t) return true;
  }
  return false;
}

}  // namespace

Capability::Capability(std::string capabilityId, std::string name_, std::string type_,
                       std::string tokenType, int64_t counter_)
    : Capability(std::move(capabilityId), std::move(name_), std::move(type_), std::move(tokenType),
                 counter_, 0, 0, std::string()) {}

Capability::Capability(std::string capabilityId, std::string name_, std::string type_,
                       std::string tokenType, int64_t counter_, int64_t usedTimes,
                       int64_t lastTimeUsed, std::string lastDomainUsed)
    : capability_id(std::move(capabilityId)),
      name(std::move(name_)),
      type(std::move(type_)),
      token_type(std::move(tokenType)),
      counter(counter_),
      used_times(usedTimes),
      last_time_used(lastTimeUsed),
      last_domain_used(std::move(lastDomainUsed)) {
  // Must work on the members: the constructor's own tokenType has already been moved from at this
  // point.
  applyOathDefault(type, token_type);
}

bool Capability::operator==(const Capability& other) const {
  return capability_id == other.capability_id && type == other.type &&
         token_type == other.token_type && name == other.name;
}

bool isFido2Capability(const std::string& type) { return type == "fido2"; }

bool isInvokableCapability(const std::string& type) {
  return isOneOf(type, {"call", "email", "sms", "push", "help_desk"});
}

bool isAcceptableCapability(const std::string& type) {
  return isOneOf(type,
                 {"push_accept", "push_accept_symbol", "push_accept_biometric", "push_accept_link"});
}

// Covers every invokable type plus "oath", "yubikey" and "pin", whose codes need no sending. A
// type added to isInvokableCapability does not appear here by itself.
bool isOTPBasedCapability(const std::string& type) {
  return isOneOf(type, {"call", "email", "sms", "push", "help_desk", "oath", "yubikey", "pin"});
}

std::string capabilityTypeName(const Capability& capability) {
  // Built once, under the compiler's thread-safe static initialisation, and only read after.
  // Never destroyed either: a detached capabilities worker may still name one at exit.
  static const std::unordered_map<std::string, std::string>& names = *new std::unordered_map<std::string, std::string>{
      {"call", "PHONE"},
      {"sms", "SMS"},
      {"email", "EMAIL"},
      {"oath", "OATH"},
      {"push", "PUSHNOTIFICATION"},
      {"push_accept", "PUSHACCEPT"},
      {"push_accept_symbol", "SYMBOL2ACCEPT"},
      {"push_accept_biometric", "BIOMETRIC2ACCEPT"},
      {"push_accept_link", "LINK2ACCEPT"},
      {"help_desk", "HELP"},
      {"kbq", "KBA"},
      {"yubikey", "YUBIKEY"},
      {"pin", "PIN"},
      {"fido2", "FIDO2"},
  };
  auto it = names.find(capability.type);
  return it == names.end() ? std::string("NONE") : it->second;
}

std::string maskedCapabilityName(const Capability& capability) {
  const std::string& name = capability.name;
  if (name.empty()) return std::string();

  // The token type counts too, so a "push_accept_link" capability with "email_link" is masked as
  // an address.
  if (capability.type == "email" || capability.token_type == "email_link") {
    const std::size_t at = name.find('@');
    if (at == std::string::npos || at == 0) return name;
    std::string masked = name;
    if (at == 1) {
      masked[0] = '*';
    } else {
      for (std::size_t i = 1; i < at; ++i) masked[i] = '*';
    }
    return masked;
  }

  if (capability.type == "sms" || capability.type == "call" ||
      capability.token_type == "sms_link") {
    constexpr std::size_t kVisible = 4;
    // A fixed "#" reveals neither the digits nor their number. Returning here also keeps the
    // unsigned subtraction below from wrapping.
    if (name.size() <= kVisible) return std::string("#");
    std::string masked = name;
    // Nine bytes such as "+15551234" become "#####1234".
    for (std::size_t i = 0; i < name.size() - kVisible; ++i) masked[i] = '#';
    return masked;
  }

  return name;
}

}  // namespace qk
