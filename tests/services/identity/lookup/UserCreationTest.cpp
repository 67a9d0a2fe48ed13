#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/error/ComponentExceptions.h"
#include "core/log/Log.h"
#include "services/identity/LinuxUser.h"
#include "tests/services/identity/lookup/LookupWorld.h"
#include "tests/support/CaptureStderr.h"

namespace qk::test {
namespace {

using ::testing::Contains;
using ::testing::Not;

struct NameForm {
    const char* label;
    const char* loginName;
    const char* sssdExtra;  // lines added to sssd.conf
    const char* name;
    const char* upn;
    const char* flatName;
    const char* dnsName;
    bool isLocal;
    const char* uid;  // empty: no account found
};

// Names the row in test listings instead of dumping its bytes.
void PrintTo(const NameForm& form, std::ostream* out) { *out << form.label; }

std::string expectedUserLine(const NameForm& form) {
    return std::string("DEBUG User: {uid: '") + form.uid + "', name: '" + form.name + "', upn: '" +
           form.upn + "', domain: {flat name: '" + form.flatName + "', dns name: '" + form.dnsName +
           "', is local: " + (form.isLocal ? "true" : "false") + "}}";
}

class UserNameFormTest : public LookupWorldTest, public ::testing::WithParamInterface<NameForm> {};

TEST_P(UserNameFormTest, BuildsTheUserAndLooksItUp) {
    const NameForm& form = GetParam();
    writeSssdConf(form.sssdExtra);
    QK_RUN_UNDER_NSS_WRAPPER(nss_);

    CaptureStderr capture;
    const std::shared_ptr<User> user = createUser(form.loginName, 5);
    const std::vector<std::string> lines = levelAndText(capture.release());

    ASSERT_NE(user, nullptr);
    EXPECT_EQ(user->name, form.name);
    EXPECT_EQ(user->getName(), form.name);
    EXPECT_EQ(user->upn, form.upn);
    EXPECT_EQ(user->domain.flatName, form.flatName);
    EXPECT_EQ(user->domain.dnsName, form.dnsName);
    EXPECT_EQ(user->domain.isLocal, form.isLocal);
    EXPECT_EQ(user->uid, form.uid);
    EXPECT_THAT(lines, Contains(std::string("DEBUG > LinuxUser(username='") + form.loginName + "')"));
    EXPECT_THAT(lines, Contains(expectedUserLine(form)));
    EXPECT_THAT(lines, Not(Contains(::testing::StartsWith("ERROR "))));
}

const NameForm kNameForms[] = {
    // A local account: domain ".", the upn is the name.
    {"LocalAccount", "bob", "", "bob", "bob", ".", "myhost", true, "1001"},
    // Not in the passwd file (bobby is, but whole names are compared): a directory account
    // looked up by its upn.
    {"PrefixOfLocalAccount", "bobb", "", "bobb", "bobb@corp.example.com", "corp", "corp.example.com",
     false, ""},
    {"DirectoryBareName", "carol", "", "carol", "carol@corp.example.com", "corp", "corp.example.com",
     false, "200001"},
    // Looked up by the login name as given.
    {"DownLevel", "CORP\\carol", "", "carol", "", "CORP", "corp.example.com", false, "200001"},
    {"Upn", "carol@corp.example.com", "", "carol", "carol@corp.example.com", "corp",
     "corp.example.com", false, "200001"},
    // The host name as domain makes the account local, looked up by the user part.
    {"DownLevelHostName", "myhost\\bob", "", "bob", "bob", ".", "myhost", true, "1001"},
    // A upn on the host name is local but keeps its flat name and is looked up as given.
    {"UpnHostName", "bob@myhost", "", "bob", "bob@myhost", "myhost", "myhost", true, ""},
    {"UnknownUser", "dave", "", "dave", "dave@corp.example.com", "corp", "corp.example.com", false, ""},
    {"DefaultDomainSuffix", "dave", "default_domain_suffix = example.org\n", "dave",
     "dave@example.org", "", "example.org", false, ""},
    {"FullyQualifiedNamesOnly", "dave", "use_fully_qualified_names = True\n", "dave", "dave", ".",
     "myhost", true, ""},
    {"EmptyName", "", "", "", "@corp.example.com", "corp", "corp.example.com", false, ""},
};

INSTANTIATE_TEST_SUITE_P(Forms, UserNameFormTest, ::testing::ValuesIn(kNameForms),
                         [](const ::testing::TestParamInfo<NameForm>& info) { return std::string(info.param.label); });

class UserCreationTest : public LookupWorldTest {};

TEST_F(UserCreationTest, AzureADUsersAreRefused) {
    CaptureStderr capture;
    try {
        createUser("AzureAD\\carol", 5);
        FAIL() << "no exception";
    } catch (const UserCreationException& e) {
        EXPECT_EQ(e.code(), 1137);
        EXPECT_STREQ(e.what(), "AzureAD users are not supported.");
    }
    const std::vector<std::string> lines = levelAndText(capture.release());
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "DEBUG Exception: AzureAD users are not supported., error: 1137"),
              2);
}

TEST_F(UserCreationTest, LookupTimeOutLeavesTheUserWithoutUid) {
    // The lookup thread is still asleep when the process exits.
    slowDown("getpwnam_r", 5000);
    QK_RUN_UNDER_NSS_WRAPPER(nss_);

    CaptureStderr capture;
    const auto start = std::chrono::steady_clock::now();
    const std::shared_ptr<User> user = createUser("carol", 1);
    const long long elapsed = msSince(start);
    const std::vector<std::string> lines = levelAndText(capture.release());

    EXPECT_GE(elapsed, 1000);
    EXPECT_LT(elapsed, 1000 + kMarginMs);
    EXPECT_EQ(user->uid, "");
    EXPECT_EQ(user->upn, "carol@corp.example.com");
    EXPECT_THAT(lines, Contains("ERROR Timeout when getting user info for user 'carol@corp.example.com'"));
}

// A login name is outside text: control characters in it are escaped wherever it is logged, so
// a CR LF in it cannot end a line early and forge one of its own.
TEST_F(UserCreationTest, ControlCharactersInALoginNameStayInOneLogLine) {
    slowDown("getpwnam_r", 5000);
    QK_RUN_UNDER_NSS_WRAPPER(nss_);

    CaptureStderr capture;
    const std::shared_ptr<User> user = createUser("ev\r\nERROR   1 forged\x1b\\carol\t", 1);
    const std::string bytes = capture.release();
    EXPECT_EQ(user->uid, "");

    for (const std::string& line : logLines(bytes)) {
        EXPECT_EQ(line.rfind("BAD:", 0), std::string::npos) << line;
        EXPECT_EQ(line.rfind("UNTERMINATED:", 0), std::string::npos) << line;
    }
    const std::vector<std::string> lines = levelAndText(bytes);
    const std::string escaped = "ev\\r\\nERROR   1 forged\\x1B\\carol\\t";
    EXPECT_THAT(lines, Contains("DEBUG > LinuxUser(username='" + escaped + "')"));
    EXPECT_THAT(lines, Contains("ERROR Timeout when getting user info for user '" + escaped + "'"));
    EXPECT_THAT(lines, Contains(::testing::HasSubstr("flat name: 'ev\\r\\nERROR   1 forged\\x1B'")));
    EXPECT_THAT(lines, Contains(::testing::HasSubstr("name: 'carol\\t'")));
}

TEST_F(UserCreationTest, AbandonedLookupEndsWithoutTouchingTheUser) {
    slowDown("getpwnam_r", 1500, "carol@corp.example.com");
    QK_RUN_UNDER_NSS_WRAPPER(nss_);

    const std::shared_ptr<User> late = createUser("carol", 1);
    EXPECT_EQ(late->uid, "");
    // Let the abandoned lookup answer into a result nobody waits for.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(late->uid, "");
    // Later lookups are not disturbed by it.
    EXPECT_EQ(createUser("bob", 1)->uid, "1001");
    EXPECT_EQ(createUser("CORP\\carol", 5)->uid, "200001");
}

TEST_F(UserCreationTest, GetpwnamWithTimeoutCopiesTheAccountOut) {
    QK_RUN_UNDER_NSS_WRAPPER(nss_);
    const std::optional<AccountEntry> carol = getpwnam_with_timeout(5, "carol@corp.example.com");
    ASSERT_TRUE(carol.has_value());
    EXPECT_EQ(carol->name, "carol@corp.example.com");
    EXPECT_EQ(carol->uid, 200001u);
    EXPECT_EQ(carol->gid, 200100u);
    EXPECT_FALSE(getpwnam_with_timeout(5, "carol").has_value());
}

}  // namespace
}  // namespace qk::test
