#pragma once

// The host's own account check (the local password check of the OTP validator) against fixture
// account files instead of this machine's.

#include <crypt.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include "tests/core/system/SystemTestSupport.h"
#include "tests/support/ForkedChild.h"
#include "tests/support/TempDir.h"

namespace qk::test {

// Runs `body` in a child whose account files are fixtures: alice, with the password
// "login-password" in the shadow file, and a PAM folder that runs no stack, so the host's own
// account check never reaches this machine's accounts. Needs root (a private mount namespace).
inline void withHostAccounts(const std::function<void()>& body) {
    auto child = runInChild([&] {
        TempDir dir;
        writeTextFile(dir.file("passwd"), "root:x:0:0:root:/root:/bin/sh\nalice:x:1001:1001::/home/alice:/bin/sh\n");
        crypt_data data{};
        const std::string hash = crypt_r("login-password", "$6$fixturesalt$", &data);
        writeTextFile(dir.file("shadow"), "root:*:19000:0:99999:7:::\nalice:" + hash + ":19000:0:99999:7:::\n");
        ASSERT_EQ(::mkdir(dir.file("pam.d").c_str(), 0755), 0);
        writeTextFile(dir.file("pam.d/other"), "auth required pam_deny.so\n");
        enterPrivateMountNamespace();
        bindOver(dir.file("passwd"), "/etc/passwd");
        bindOver(dir.file("shadow"), "/etc/shadow");
        bindOver(dir.file("pam.d"), "/etc/pam.d");
        body();
    });
    EXPECT_TRUE(child.ok()) << child.describe();
}

}  // namespace qk::test
