/*
 * Checks the record that holds one token's seed and parameters: the order of its constructor
 * arguments, what clearing leaves behind, and that copies and moves carry every field over. A move
 * must also leave the source without its seed.
 */
#include "records/OATHSettings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

namespace {

using qk::OATHSettings;

void expectFields(const OATHSettings& s, const std::string& seed, std::int64_t intervalCounter,
                  std::int64_t offset, std::int64_t length, const std::string& capabilityId,
                  const std::string& tokenType) {
  EXPECT_EQ(s.seed, seed);
  EXPECT_EQ(s.interval_counter, intervalCounter);
  EXPECT_EQ(s.offset, offset);
  EXPECT_EQ(s.length, length);
  EXPECT_EQ(s.capability_id, capabilityId);
  EXPECT_EQ(s.token_type, tokenType);
}

TEST(OATHSettings, DefaultIsEmpty) { expectFields(OATHSettings(), "", 0, 0, 0, "", ""); }

TEST(OATHSettings, ValueConstructorTakesTheSixValuesInOrder) {
  expectFields(OATHSettings("GEZDGNBVGY3TQOJQ", 30, 2, 6, "cap-1", "totp"), "GEZDGNBVGY3TQOJQ", 30, 2,
               6, "cap-1", "totp");
}

TEST(OATHSettings, ClearKeepsOnlyTheTokenType) {
  OATHSettings s("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ", 41, 5, 8, "cap-2", "hotp");
  // The token type survives, so a cleared record still tells HOTP from TOTP.
  s.clear();
  expectFields(s, "", 0, 0, 0, "", "hotp");
}

// The seed handling copies and moves by hand so it can wipe what it lets go of; the values
// must still come out as a member-wise copy or move would give them.
TEST(OATHSettings, CopyAndMoveKeepTheValues) {
  const OATHSettings original("JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP", 7, 3, 6, "cap-3", "hotp");
  auto same = [&](const OATHSettings& s) {
    EXPECT_EQ(s.seed, original.seed);
    EXPECT_EQ(s.interval_counter, 7);
    EXPECT_EQ(s.offset, 3);
    EXPECT_EQ(s.length, 6);
    EXPECT_EQ(s.capability_id, "cap-3");
    EXPECT_EQ(s.token_type, "hotp");
  };

  OATHSettings copy(original);
  same(copy);

  // Starts with a different value in every field, so a field that the assignment forgot would
  // show.
  OATHSettings assigned("SHORT", 1, 1, 1, "x", "totp");
  assigned = original;
  same(assigned);

  OATHSettings moved(std::move(copy));
  same(moved);
  // The standard leaves a moved-from string unspecified, so the empty seed is a promise of this
  // class.
  EXPECT_EQ(copy.seed, "");  // NOLINT(bugprone-use-after-move): the source gives its seed up

  // A string this short usually sits inside the string object, where a move copies the characters;
  // the source must be emptied all the same.
  OATHSettings shortSeed("ABC", 1, 1, 1, "y", "totp");
  OATHSettings target("LONGERSEEDTHANTHEINLINEBUFFERHOLDS", 2, 2, 2, "z", "hotp");
  target = std::move(shortSeed);
  EXPECT_EQ(target.seed, "ABC");
  EXPECT_EQ(target.capability_id, "y");
  EXPECT_EQ(shortSeed.seed, "");  // NOLINT(bugprone-use-after-move)

  // Now the other direction: a long seed replaces the short one.
  target = std::move(moved);
  same(target);
}

}  // namespace
