/*
 * Checks how readOsReleaseFile turns os-release text into its three string fields. The
 * parameterised test writes each case to a temporary file, reads it back through the function and
 * compares the result. Two plain tests keep the failure paths apart: a path that does not exist
 * leaves the fields empty, while one that opens but fails on reading yields the kernel's name and
 * release.
 */
#include "core/system/OsRelease.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <ostream>
#include <string>

#include "tests/core/system/SystemTestSupport.h"
#include "tests/support/TempDir.h"

namespace qk {
namespace {

struct OsReleaseCase {
    const char* name;
    const char* content;
    const char* prettyName;
    const char* id;
    const char* versionId;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const OsReleaseCase& c, std::ostream* out) { *out << c.name; }

class OsReleaseFixture : public ::testing::TestWithParam<OsReleaseCase> {};

TEST_P(OsReleaseFixture, ReadsTheThreeFields) {
    const OsReleaseCase& c = GetParam();
    test::TempDir dir;
    const std::string path = dir.file("os-release");
    test::writeTextFile(path, c.content);

    const OsRelease release = readOsReleaseFile(path);
    EXPECT_EQ(release.prettyName, c.prettyName);
    EXPECT_EQ(release.id, c.id);
    EXPECT_EQ(release.versionId, c.versionId);
}

// In Quirks the last PRETTY_NAME line holds "a=b" in quotes; the cut at the inner '=' leaves a
// quote and a, and the quote is dropped too, giving a. Its id stays empty because "ID" has no '=',
// and "ID " and " ID" are not the key ID. RedHat has no final newline, so the last line must count
// without one.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, OsReleaseFixture,
    ::testing::Values(
        OsReleaseCase{"Ubuntu",
                      "# comment=ignored\n\nNAME=\"Ubuntu\"\nPRETTY_NAME=\"Ubuntu 22.04.3 LTS\"\n"
                      "ID=ubuntu\nID_LIKE=debian\nVERSION_ID=\"22.04\"\n",
                      "Ubuntu 22.04.3 LTS", "ubuntu", "22.04"},
        OsReleaseCase{"RedHat",
                      "NAME=\"Red Hat Enterprise Linux\"\nVERSION_ID=\"9.2\"\nID=\"rhel\"\n"
                      "PRETTY_NAME=\"Red Hat Enterprise Linux 9.2 (Plow)\"",
                      "Red Hat Enterprise Linux 9.2 (Plow)", "rhel", "9.2"},
        // A value ends at its own first '='; keys are exact and case-sensitive; a line without
        // '=' is skipped; a later line wins.
        OsReleaseCase{"Quirks",
                      "PRETTY_NAME=first\nPRETTY_NAME=\"a=b\"\npretty_name=lower\nID\n"
                      "ID =spaced\n ID=indented\nVERSION_ID=\n",
                      "a", "", ""},
        OsReleaseCase{"Empty", "", "", "", ""}),
    [](const ::testing::TestParamInfo<OsReleaseCase>& info) { return std::string(info.param.name); });

TEST(OsRelease, MissingFileGivesEmptyFields) {
    test::TempDir dir;
    const OsRelease release = readOsReleaseFile(dir.file("absent"));
    EXPECT_EQ(release.prettyName, "");
    EXPECT_EQ(release.id, "");
    EXPECT_EQ(release.versionId, "");
}

TEST(OsRelease, ReadErrorFallsBackToKernelName) {
    // A directory opens but cannot be read: the description comes from uname.
    test::TempDir dir;
    struct utsname name {};
    ASSERT_EQ(uname(&name), 0);

    // Passing the directory itself makes the read fail after a successful open. The expected text
    // is sysname, one space, then release.
    const OsRelease release = readOsReleaseFile(dir.path());
    EXPECT_EQ(release.prettyName, std::string(name.sysname) + " " + name.release);
    EXPECT_EQ(release.id, "");
}

}  // namespace
}  // namespace qk
