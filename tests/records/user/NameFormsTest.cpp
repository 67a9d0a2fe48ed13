/*
 * Checks how the text of a login name is cut into domain and user, and how its form is classified.
 * The split tests work on text alone and need no fixture. The classification runs one shared table
 * on a domain computer and on a standalone one, because the same answers are expected on both.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "records/User.h"
#include "tests/records/user/ComputerFixture.h"
#include "tests/support/Rerun.h"

namespace qk {
namespace {

using Split = std::pair<std::string, std::string>;  // (domain, user)

struct SplitCase {
    std::string text;
    Split expected;
};

TEST(NameForms, SplitUpnTakesTheFirstTwoPiecesAroundAt) {
    // The default domain is used only when there is no "@" at all: "alice@" gives an empty domain,
    // not the default. A backslash does not separate here, and anything after a second "@" is
    // dropped.
    const SplitCase cases[] = {
        {"alice@corp.example.com", {"corp.example.com", "alice"}},
        {"alice@corp@dropped", {"corp", "alice"}},
        {"alice@", {"", "alice"}},
        {"@corp", {"corp", ""}},
        {"alice", {"default", "alice"}},
        {"", {"default", ""}},
        {"CORP\\alice", {"default", "CORP\\alice"}},
    };
    for (const SplitCase& c : cases) {
        EXPECT_EQ(splitUpn(c.text, "default"), c.expected) << c.text;
    }
}

TEST(NameForms, SplitDownLevelNameTakesTheFirstTwoPiecesAroundBackslash) {
    // The order is reversed, with the domain in front of the separator. "CORP\" therefore gives an
    // empty user, and "alice@corp" stays whole as a user of the default domain.
    const SplitCase cases[] = {
        {"CORP\\alice", {"CORP", "alice"}},
        {"\\alice", {"", "alice"}},
        {"CORP\\", {"CORP", ""}},
        {"CORP\\alice\\dropped", {"CORP", "alice"}},
        {"alice", {"default", "alice"}},
        {"", {"default", ""}},
        {"alice@corp", {"default", "alice@corp"}},
    };
    for (const SplitCase& c : cases) {
        EXPECT_EQ(splitDownLevelName(c.text, "default"), c.expected) << c.text;
    }
}

struct KindCase {
    std::string text;
    UserNameKind expected;
};

// The "@" form depends on the computer's join type, which is never Azure here: it reads as a
// principal name whether or not the computer is in a directory domain.
const KindCase kKindCases[] = {
    {"alice", UserNameKind::UsernameOnly},
    {"", UserNameKind::UsernameOnly},
    {"CORP\\alice", UserNameKind::DownLevel},
    {"\\alice", UserNameKind::DownLevel},
    {".\\alice", UserNameKind::DownLevel},
    {"AzureAD\\bob", UserNameKind::AzureAD},
    {"azuread\\bob", UserNameKind::DownLevel},
    {"AZUREAD\\bob", UserNameKind::DownLevel},
    {"AzureAD\\bob@corp.example.com", UserNameKind::AzureAD},
    {"CORP\\bob@corp.example.com", UserNameKind::DownLevel},
    {"bob@corp.example.com", UserNameKind::Upn},
    {"bob@AzureAD", UserNameKind::Upn},
    {"bob@", UserNameKind::Upn},
    {"@", UserNameKind::Upn},
};

void expectKinds() {
    for (const KindCase& c : kKindCases) {
        EXPECT_EQ(getUserNameKind(c.text), c.expected) << c.text;
    }
}

using NameFormsOnDomainComputer = test::DomainComputerTest;
using NameFormsOnStandaloneComputer = test::StandaloneComputerTest;

TEST_F(NameFormsOnDomainComputer, KindOfEachForm) {
    QK_IN_A_FRESH_PROCESS();
    // Without this check a broken fixture could run the table on the wrong kind of computer and
    // still pass, since both kinds expect the same results.
    ASSERT_EQ(getDomainJoinType(), ActiveDirectory);
    expectKinds();
}

TEST_F(NameFormsOnStandaloneComputer, KindOfEachForm) {
    QK_IN_A_FRESH_PROCESS();
    ASSERT_EQ(getDomainJoinType(), NotJoined);
    expectKinds();
}

TEST_F(NameFormsOnStandaloneComputer, KindNeedsNoEnvironment) {
    QK_IN_A_FRESH_PROCESS();
    // Users are built before the Environment exists; reading a principal name must not need it.
    test::resetEnvironment();
    EXPECT_EQ(getUserNameKind("bob@corp.example.com"), UserNameKind::Upn);
}

}  // namespace
}  // namespace qk
