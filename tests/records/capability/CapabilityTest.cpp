/*
 * Pins down the capability record and the free functions that sort, name and mask capabilities by
 * type. The record tests cover both constructors, the token type default for oath, and which
 * fields equality looks at. The type tests are tables run through loops, so a new type needs a row
 * in each table that should cover it. Type strings are compared exactly throughout, and the tables
 * include near misses to hold that rule.
 */
#include "records/Capability.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using qk::Capability;

// The order matters: NamesForLoginResults pairs this list by index with its own list of names, so
// a type added here needs its name at the same position there.
const std::vector<std::string> kAllTypes = {
    "call", "sms", "email", "oath", "push", "push_accept", "push_accept_symbol",
    "push_accept_biometric", "push_accept_link", "help_desk", "kbq", "yubikey", "pin", "fido2"};

// This form takes id, name, type, token type and counter. The usage fields are not arguments and
// must start at zero or empty.
TEST(Capability, IdentityProviderConstructorStartsWithoutUsage) {
  Capability c("id-1", "+15550100", "sms", "", 7);
  EXPECT_EQ(c.capability_id, "id-1");
  EXPECT_EQ(c.name, "+15550100");
  EXPECT_EQ(c.type, "sms");
  EXPECT_EQ(c.token_type, "");
  EXPECT_EQ(c.counter, 7);
  EXPECT_EQ(c.used_times, 0);
  EXPECT_EQ(c.last_time_used, 0);
  EXPECT_EQ(c.last_domain_used, "");
}

TEST(Capability, OathWithoutTokenTypeIsTotp) {
  EXPECT_EQ(Capability("a", "n", "oath", "", 0).token_type, "totp");
  EXPECT_EQ(Capability("a", "n", "oath", "hotp", 0).token_type, "hotp");
  // The longer constructor, which also takes the usage fields, must apply the same default as the
  // short one.
  EXPECT_EQ(Capability("a", "n", "oath", "", 1, 2, 3, "D").token_type, "totp");
  // Only the exact type "oath" gets the default.
  EXPECT_EQ(Capability("a", "n", "OATH", "", 0).token_type, "");
  EXPECT_EQ(Capability("a", "n", "push", "", 0).token_type, "");
}

// The numbers all differ, so two swapped arguments among counter, use count and time would show
// up.
TEST(Capability, FullConstructorKeepsEveryField) {
  Capability c("id", "name", "oath", "hotp", 5, 6, 1700000000, "CORP");
  EXPECT_EQ(c.counter, 5);
  EXPECT_EQ(c.used_times, 6);
  EXPECT_EQ(c.last_time_used, 1700000000);
  EXPECT_EQ(c.last_domain_used, "CORP");
}

// Counter, use count, last time and last domain are left out of the comparison, so a record with
// other usage data still equals the same capability: 1, 2, 3, "D" against 99, 98, 97, "other".
TEST(Capability, EqualityComparesIdTypeTokenTypeAndName) {
  const Capability base("id", "name", "oath", "hotp", 1, 2, 3, "D");
  EXPECT_EQ(base, Capability("id", "name", "oath", "hotp", 99, 98, 97, "other"));

  struct Variant {
    const char* what;
    Capability other;
  };
  // Each variant changes one compared field and keeps the usage data of base, so a failure points
  // at that field. The id and name variants differ only in letter case, which must count as a
  // difference.
  const std::vector<Variant> differing = {
      {"id", Capability("ID", "name", "oath", "hotp", 1, 2, 3, "D")},
      {"name", Capability("id", "Name", "oath", "hotp", 1, 2, 3, "D")},
      {"type", Capability("id", "name", "sms", "hotp", 1, 2, 3, "D")},
      {"token type", Capability("id", "name", "oath", "totp", 1, 2, 3, "D")},
  };
  for (const auto& v : differing) {
    EXPECT_FALSE(base == v.other) << v.what;
    EXPECT_TRUE(base != v.other) << v.what;
  }
}

TEST(CapabilityTypes, Classification) {
  struct Row {
    std::string type;
    bool fido2, invokable, acceptable, otpBased;
  };
  // Every invokable type in the table is also OTP-based, but not the reverse: oath, yubikey and
  // pin take a passcode without being invoked. The acceptable types and fido2 are in no other
  // group, and kbq is in none at all.
  const std::vector<Row> rows = {
      {"call", false, true, false, true},
      {"sms", false, true, false, true},
      {"email", false, true, false, true},
      {"oath", false, false, false, true},
      {"push", false, true, false, true},
      {"push_accept", false, false, true, false},
      {"push_accept_symbol", false, false, true, false},
      {"push_accept_biometric", false, false, true, false},
      {"push_accept_link", false, false, true, false},
      {"help_desk", false, true, false, true},
      {"kbq", false, false, false, false},
      {"yubikey", false, false, false, true},
      {"pin", false, false, false, true},
      {"fido2", true, false, false, false},
      // Comparison is exact and case-sensitive.
      {"FIDO2", false, false, false, false},
      {"Sms", false, false, false, false},
      {"push_accept ", false, false, false, false},
      {"", false, false, false, false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(qk::isFido2Capability(r.type), r.fido2) << r.type;
    EXPECT_EQ(qk::isInvokableCapability(r.type), r.invokable) << r.type;
    EXPECT_EQ(qk::isAcceptableCapability(r.type), r.acceptable) << r.type;
    EXPECT_EQ(qk::isOTPBasedCapability(r.type), r.otpBased) << r.type;
  }
}

TEST(CapabilityTypes, NamesForLoginResults) {
  const std::vector<std::string> names = {
      "PHONE", "SMS", "EMAIL", "OATH", "PUSHNOTIFICATION", "PUSHACCEPT", "SYMBOL2ACCEPT",
      "BIOMETRIC2ACCEPT", "LINK2ACCEPT", "HELP", "KBA", "YUBIKEY", "PIN", "FIDO2"};
  // An ASSERT, because the loop indexes names by the size of kAllTypes and would read past the end
  // if names were shorter.
  ASSERT_EQ(names.size(), kAllTypes.size());
  for (std::size_t i = 0; i < kAllTypes.size(); ++i) {
    EXPECT_EQ(qk::capabilityTypeName(Capability("id", "n", kAllTypes[i], "", 0)), names[i])
        << kAllTypes[i];
  }
  // "OATH" is a result name, not a type, so it is unknown as input just like "sms " with its
  // trailing space.
  for (const char* unknown : {"", "OATH", "webauthn", "sms "}) {
    EXPECT_EQ(qk::capabilityTypeName(Capability("id", "n", unknown, "", 0)), "NONE") << unknown;
  }
}

TEST(CapabilityTypes, MaskedNames) {
  struct Row {
    std::string type, tokenType, name, shown;
  };
  // The type decides the mask, not the look of the name: an oath name that is an address stays
  // readable. For push_accept_link the token type decides between the two masks. An address keeps
  // its length, so "jonathan" becomes "j" and seven stars, but a single character before the at
  // sign is hidden too. A phone number of 12 bytes becomes eight "#" and its last four bytes.
  const std::vector<Row> rows = {
      // E-mail: first character and everything from the first at sign on stay visible.
      {"email", "", "jonathan@example.com", "j*******@example.com"},
      {"email", "", "j@example.com", "*@example.com"},
      {"email", "", "jo@example.com", "j*@example.com"},
      {"email", "", "@example.com", "@example.com"},
      {"email", "", "no-at-sign", "no-at-sign"},
      {"email", "", "a@b@c", "*@b@c"},
      {"push_accept_link", "email_link", "mary@example.org", "m***@example.org"},
      // Phone: all but the last four bytes hidden; four bytes or fewer become one "#".
      {"sms", "", "+15550100123", "########0123"},
      {"call", "", "5551", "#"},
      {"call", "", "12", "#"},
      {"call", "", "12345", "#2345"},
      {"push_accept_link", "sms_link", "+4915112345678", "##########5678"},
      // Everything else, and empty names, as they are.
      {"push", "", "Pixel 7", "Pixel 7"},
      {"oath", "totp", "jonathan@example.com", "jonathan@example.com"},
      {"sms", "", "", ""},
      {"email", "", "", ""},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(qk::maskedCapabilityName(Capability("id", r.name, r.type, r.tokenType, 0)), r.shown)
        << r.type << "/" << r.tokenType << " " << r.name;
  }
}

}  // namespace
