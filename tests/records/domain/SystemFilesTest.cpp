/*
 * Checks how a fixed system path becomes the path that is read. A path set for one file wins over
 * a root, a root is put in front of the fixed path, and with neither the fixed path comes back
 * unchanged. These settings outlive a single call, so the fixture clears them after each test. The
 * group file can also be redirected through the system layer, and the last test checks that both
 * ways agree.
 */
#include "records/SystemFiles.h"

#include <gtest/gtest.h>

#include <string>

#include "core/system/SystemFiles.h"

namespace qk {
namespace {

const char* const kAllFixedPaths[] = {sysfile::kPasswd, sysfile::kHostname, sysfile::kGroup,
                                      sysfile::kSambaConf, sysfile::kSssdConf};

class SystemFilesTest : public ::testing::Test {
protected:
    void TearDown() override { test::resetSystemFilePaths(); }
};

TEST_F(SystemFilesTest, FixedPathsAreReadAsTheyAreByDefault) {
    EXPECT_STREQ(sysfile::kPasswd, "/etc/passwd");
    EXPECT_STREQ(sysfile::kHostname, "/etc/hostname");
    EXPECT_STREQ(sysfile::kGroup, "/etc/group");
    EXPECT_STREQ(sysfile::kSambaConf, "/etc/samba/smb.conf");
    EXPECT_STREQ(sysfile::kSssdConf, "/etc/sssd/sssd.conf");
    for (const char* path : kAllFixedPaths) EXPECT_EQ(systemFilePath(path), path);
}

TEST_F(SystemFilesTest, RootMovesEveryPathAndOverridesWinOverIt) {
    // The root's trailing slash is dropped, because a fixed path starts with its own:
    // "/tmp/fixture/" and "/etc/group" give "/tmp/fixture/etc/group".
    test::setSystemFileRoot("/tmp/fixture/");
    for (const char* path : kAllFixedPaths) EXPECT_EQ(systemFilePath(path), std::string("/tmp/fixture") + path);

    test::setSystemFilePath(sysfile::kSssdConf, "/tmp/other/sssd.conf");
    EXPECT_EQ(systemFilePath(sysfile::kSssdConf), "/tmp/other/sssd.conf");
    EXPECT_EQ(systemFilePath(sysfile::kSambaConf), "/tmp/fixture/etc/samba/smb.conf");

    // An empty path removes the setting for this file only, so the root applies to it again.
    test::setSystemFilePath(sysfile::kSssdConf, "");
    EXPECT_EQ(systemFilePath(sysfile::kSssdConf), "/tmp/fixture/etc/sssd/sssd.conf");

    test::setSystemFileRoot("");
    for (const char* path : kAllFixedPaths) EXPECT_EQ(systemFilePath(path), path);
}

TEST_F(SystemFilesTest, GroupFileSharesTheGroupPathOfTheSystemLayer) {
    test::setSystemFilePath(sysfile::kGroup, "/tmp/fixture/group");
    EXPECT_EQ(getGroupFilePath(), "/tmp/fixture/group");
    EXPECT_EQ(systemFilePath(sysfile::kGroup), "/tmp/fixture/group");

    // A group path set through the system layer also wins over a root, even one set after it.
    setGroupFilePathForTest("/tmp/elsewhere/group");
    test::setSystemFileRoot("/tmp/root");
    EXPECT_EQ(systemFilePath(sysfile::kGroup), "/tmp/elsewhere/group");

    setGroupFilePathForTest("");
    EXPECT_EQ(systemFilePath(sysfile::kGroup), "/tmp/root/etc/group");

    // Gives the reset a group path to clear, which must vanish from both layers.
    test::setSystemFilePath(sysfile::kGroup, "/tmp/fixture/group");
    test::resetSystemFilePaths();
    EXPECT_EQ(getGroupFilePath(), "/etc/group");
    for (const char* path : kAllFixedPaths) EXPECT_EQ(systemFilePath(path), path);
}

}  // namespace
}  // namespace qk
