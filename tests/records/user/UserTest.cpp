/*
 * Checks how user records are filled from the text of a login name and how they are turned back
 * into printable names. Tests that build records straight from text, or from nothing, pass them to
 * one helper that compares the fields; the two formatting tests run tables through free functions
 * instead. Tests that depend on the computer's domain start in a fresh process, because that
 * domain is cached per process. With the test hooks built in, a last test watches the password's
 * memory as it is released.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/util/SecureBuffer.h"
#include "records/User.h"
#include "tests/records/user/ComputerFixture.h"
#include "tests/support/Rerun.h"

namespace qk {
namespace {

struct UserFields {
    std::string name;
    std::string upn;
    std::string flatName;
    std::string dnsName;
    bool isLocal;
};

// Besides the expected values, this insists that uid, password and login status are still unset:
// building a user from text fills in names only. The checks do not stop at the first mismatch, and
// `where` tells which table row failed.
void expectUser(const User& user, const UserFields& expected, const std::string& where) {
    EXPECT_EQ(user.name, expected.name) << where;
    EXPECT_EQ(user.getName(), expected.name) << where;
    EXPECT_EQ(user.upn, expected.upn) << where;
    EXPECT_EQ(user.uid, "") << where;
    EXPECT_EQ(user.domain.flatName, expected.flatName) << where;
    EXPECT_EQ(user.domain.dnsName, expected.dnsName) << where;
    EXPECT_EQ(user.domain.isLocal, expected.isLocal) << where;
    EXPECT_TRUE(user.password.empty()) << where;
    EXPECT_FALSE(user.loginFlowStatus.has_value()) << where;
}

TEST(User, StartsEmptyWithANonLocalDomain) {
    const auto user = std::make_shared<User>();
    expectUser(*user, {"", "", "", "", false}, "base");
}

using LightweightUserOnDomainComputer = test::DomainComputerTest;
using LightweightUserOnStandaloneComputer = test::StandaloneComputerTest;

struct LightweightCase {
    std::string text;
    UserFields expected;
};

TEST_F(LightweightUserOnDomainComputer, ReadsEachNameForm) {
    QK_IN_A_FRESH_PROCESS();
    // A domain typed as a prefix keeps its spelling: SALES is not the computer's domain, so its
    // DNS name becomes SALES.example.com. Both "." and the host name mean the local computer and
    // give the flat name ".", but the DNS name follows the input, "myhost" for the first and
    // "MYHOST" for the second.
    const LightweightCase cases[] = {
        {"CORP\\alice", {"alice", "", "CORP", "corp.example.com", false}},
        {"SALES\\alice", {"alice", "", "SALES", "SALES.example.com", false}},
        {".\\alice", {"alice", "", ".", "myhost", true}},
        {"MYHOST\\alice", {"alice", "", ".", "MYHOST", true}},
        // A principal name keeps only the upn: the name part is not taken apart.
        {"alice@corp.example.com", {"", "alice@corp.example.com", "corp", "corp.example.com", false}},
        {"alice@example.org", {"", "alice@example.org", "", "example.org", false}},
        {"alice@myhost", {"", "alice@myhost", ".", "myhost", true}},
        // A bare name is an account of the computer's directory domain.
        {"alice", {"alice", "", "corp", "corp.example.com", false}},
        {"", {"", "", "corp", "corp.example.com", false}},
    };
    for (const LightweightCase& c : cases) {
        const auto user = std::make_shared<LightweightUser>(c.text);
        expectUser(*user, c.expected, c.text);
    }
}

TEST_F(LightweightUserOnStandaloneComputer, BareNameGetsAnEmptyNonLocalDomain) {
    QK_IN_A_FRESH_PROCESS();
    // Without a directory domain there is nothing to fill in, and the bare name is still not taken
    // for a local account: isLocal stays false.
    const auto user = std::make_shared<LightweightUser>("alice");
    expectUser(*user, {"alice", "", "", "", false}, "alice");
}

// An empty flat name drops the backslash too, and an empty user name gives an empty result rather
// than "CORP\".
TEST(User, QualifiedNameNeedsBothParts) {
    struct Case {
        std::string name, flatName, expected;
    };
    const Case cases[] = {
        {"alice", "CORP", "CORP\\alice"},
        {"alice", ".", ".\\alice"},
        {"alice", "", "alice"},
        {"", "CORP", ""},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        const auto user = test::makeUser(c.name, "", c.flatName, "");
        EXPECT_EQ(qualifiedUserName(*user), c.expected) << c.name << " / " << c.flatName;
    }
}

// The order is upn, then name with DNS name, then name with flat name. A stored upn comes back
// with its case unchanged, while a built name has its "@" even when both sides are empty.
TEST(User, PrincipalNameFallsBackToTheDomainNames) {
    struct Case {
        std::string name, upn, flatName, dnsName, expected;
    };
    const Case cases[] = {
        {"alice", "Alice@Corp.example.com", "corp", "corp.example.com", "Alice@Corp.example.com"},
        {"alice", "", "corp", "corp.example.com", "alice@corp.example.com"},
        {"alice", "", "CORP", "", "alice@CORP"},
        {"alice", "", "", "", "alice@"},
        {"", "", "", "", "@"},
    };
    for (const Case& c : cases) {
        const auto user = test::makeUser(c.name, c.upn, c.flatName, c.dnsName);
        EXPECT_EQ(userPrincipalName(*user), c.expected) << c.expected;
    }
}

#ifdef QK_TEST_HOOKS
// The last released array's bytes, seen by the SecureBuffer release observer.
std::vector<unsigned char> gReleased;

TEST(User, PasswordIsWipedWhenTheUserGoes) {
    gReleased.clear();
    test_hooks::setSecureBufferReleaseObserver([](const unsigned char* data, uint64_t size) {
        // Reads one byte beyond `size` so that the terminator is checked as well: "s3cret" has 6
        // characters, hence the 7 bytes expected below.
        gReleased.assign(data, data + size + 1);
    });
    {
        auto user = std::make_shared<User>();
        user->password.assign("s3cret");
        std::shared_ptr<User> worker = user;  // a login-flow thread's copy
        // Drops one of two owners, so nothing may be released yet. `worker` is the last owner and
        // frees the password at the end of this block, while the observer is still set.
        user.reset();
        EXPECT_TRUE(gReleased.empty()) << "released while a holder remains";
    }
    test_hooks::setSecureBufferReleaseObserver(nullptr);
    // Must stop the test on failure, since the loop below would pass on an empty vector.
    ASSERT_EQ(gReleased.size(), 7u);
    for (unsigned char byte : gReleased) EXPECT_EQ(byte, 0);
}
#endif

}  // namespace
}  // namespace qk
