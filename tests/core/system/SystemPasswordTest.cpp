/*
 * Checks the system password test in two parts. The first feeds small pam.d directories to
 * pamStackMayLoadAgent, which decides whether a stack could load this module. The second runs
 * isValidSystemPassword in a forked child whose account files and PAM directory are replaced by
 * fixtures, and so needs root. There, accounts in the shadow file are told apart from directory
 * users, who are known only to the PAM stack, and a stack that may load this module must not be
 * run.
 */
#include "core/system/SystemPassword.h"

#include <crypt.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tests/core/system/SystemTestSupport.h"
#include "tests/support/ForkedChild.h"
#include "tests/support/TempDir.h"

namespace qk {
namespace {

// ---- Does a stack load this module? ---------------------------------------------------------

struct StackCase {
    const char* name;
    std::vector<std::pair<const char*, const char*>> files;  // file name in pam.d, content
    // Also true when the answer cannot be known: a missing stack or a missing included file counts
    // as one that may load the module.
    bool mayLoad;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const StackCase& c, std::ostream* out) { *out << c.name; }

class StackCheck : public ::testing::TestWithParam<StackCase> {};

TEST_P(StackCheck, FollowsIncludesAndIgnoresComments) {
    const StackCase& c = GetParam();
    test::TempDir dir;
    for (const auto& [file, content] : c.files) test::writeTextFile(dir.file(file), content);
    // The search always starts at common-auth; other files count only if an include leads to them.
    EXPECT_EQ(pamStackMayLoadAgent(dir.path(), "common-auth"), c.mayLoad);
}

// The expected answer follows the chain of files: in IncludeAndSubstack, common-auth leads to a, a
// to b, and b names the module. The leading '-' in a does not hide its line. CleanIncludeCycle
// returns to its starting file, so the walk must notice files it has already seen, or it would not
// end.
INSTANTIATE_TEST_SUITE_P(
    Table, StackCheck,
    ::testing::Values(
        StackCase{"DebianDefault",
                  {{"common-auth",
                    "# here are the per-package modules\n"
                    "auth\t[success=1 default=ignore]\tpam_unix.so nullok\n"
                    "auth\trequisite\t\t\tpam_deny.so\nauth\trequired\t\t\tpam_permit.so\n"}},
                  false},
        StackCase{"ConsoleModule", {{"common-auth", "auth required pam_zt_authenticator.so\n"}}, true},
        StackCase{"GraphicalModuleByPath",
                  {{"common-auth", "auth [success=done default=die] /usr/local/lib/pam/pam_zt_authenticator_gnome.so\n"}},
                  true},
        StackCase{"CommentedOut", {{"common-auth", "#auth required pam_zt_authenticator.so\nauth required pam_unix.so # pam_zt_authenticator.so\n"}}, false},
        StackCase{"DebianInclude",
                  {{"common-auth", "@include mfa\nauth required pam_unix.so\n"}, {"mfa", "auth required pam_zt_authenticator.so\n"}},
                  true},
        StackCase{"IncludeAndSubstack",
                  {{"common-auth", "auth include a\n"}, {"a", "-auth substack b\n"}, {"b", "auth optional pam_zt_authenticator.so\n"}},
                  true},
        StackCase{"CleanIncludeCycle",
                  {{"common-auth", "auth include a\n"}, {"a", "auth include common-auth\nauth required pam_unix.so\n"}},
                  false},
        StackCase{"MissingInclude", {{"common-auth", "auth include absent\n"}}, true},
        StackCase{"MissingStack", {}, true},
        StackCase{"ContinuedLine", {{"common-auth", "auth required \\\n  pam_zt_authenticator.so\n"}}, true},
        // A comment ends at its own line, even when it ends in a backslash.
        StackCase{"CommentDoesNotSwallowNextLine",
                  {{"common-auth", "# old setting \\\nauth include mfa\n"}, {"mfa", "auth required pam_zt_authenticator.so\n"}},
                  true}),
    [](const ::testing::TestParamInfo<StackCase>& info) { return std::string(info.param.name); });

// ---- The password check, on fixture accounts ------------------------------------------------

std::string hashOf(const std::string& password) {
    // "$6$" selects SHA-512 crypt. With no random bytes passed in, the library draws its own, so
    // the hash differs on every run and must be created before the shadow file is written.
    char salt[CRYPT_GENSALT_OUTPUT_SIZE] = {};
    EXPECT_NE(crypt_gensalt_rn("$6$", 5000, nullptr, 0, salt, sizeof(salt)), nullptr);
    // crypt_r needs this structure zeroed before its first use. The result points into it, so it
    // is copied into the returned string before the structure goes out of scope.
    struct crypt_data data {};
    const char* hash = crypt_r(password.c_str(), salt, &data);
    EXPECT_NE(hash, nullptr);
    return hash != nullptr ? hash : "";
}

constexpr const char* kRight = "right-pass";

// Checks whether the nested stack got the password: succeeds only for kRight.
constexpr const char* kCheckScript =
    "#!/bin/sh\n"
    "pw=$(tr -d '\\000')\n"
    "[ \"$pw\" = 'right-pass' ]\n";

struct Fixture {
    // The defaults let a test pass just a stack in braces, which is then stored as common-auth
    // with no extra files.
    Fixture(std::string stack, std::string name = "common-auth",
            std::vector<std::pair<std::string, std::string>> extra = {})
        : pamStack(std::move(stack)), stackName(std::move(name)), extraPamFiles(std::move(extra)) {}

    std::string pamStack;  // content of the password stack ("" for none); @CHECK@ names the script
    std::string stackName;
    // File name in pam.d and its content, written as given: @CHECK@ is not replaced here.
    std::vector<std::pair<std::string, std::string>> extraPamFiles;
};

// Runs `body` in a child whose /etc/passwd, /etc/shadow and /etc/pam.d are fixtures: alice
// (password kRight) and a locked account in the shadow file, and the given PAM stack.
void runWithAccounts(const Fixture& fixture, const std::function<void()>& body) {
    // Everything is built and mounted inside the child, so the fixture accounts vanish with it and
    // the parent sees only the outcome.
    auto child = test::runInChild([&] {
        test::TempDir dir;
        const std::string hash = hashOf(kRight);
        test::writeTextFile(dir.file("passwd"),
                            "root:x:0:0:root:/root:/bin/sh\n"
                            "alice:x:1001:1001::/home/alice:/bin/sh\n"
                            "locked:x:1002:1002::/home/locked:/bin/sh\n"
                            "nopass:x:1003:1003::/home/nopass:/bin/sh\n");
        // The locked entry is alice's valid hash behind a '!', so the right password is refused
        // there only because of the lock. The nopass entry has an empty hash field.
        test::writeTextFile(dir.file("shadow"),
                            "root:*:19000:0:99999:7:::\n"
                            "alice:" + hash + ":19000:0:99999:7:::\n"
                            "locked:!" + hash + ":19000:0:99999:7:::\n"
                            "nopass::19000:0:99999:7:::\n");
        const std::string script = dir.file("check.sh");
        test::writeTextFile(script, kCheckScript);
        // pam_exec starts the script as a program, so it needs the execute bit.
        ASSERT_EQ(chmod(script.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(dir.file("pam.d").c_str(), 0755), 0);
        // PAM falls back to "other" for a service without its own file; denying there keeps a
        // missing stack from letting anyone in.
        test::writeTextFile(dir.file("pam.d/other"), "auth required pam_deny.so\n");
        if (!fixture.pamStack.empty()) {
            std::string stack = fixture.pamStack;
            // Replaces each marker, 7 characters long, with the script's path. The loop ends
            // because the path does not contain the marker itself.
            for (std::size_t at; (at = stack.find("@CHECK@")) != std::string::npos;) stack.replace(at, 7, script);
            test::writeTextFile(dir.file("pam.d/" + fixture.stackName), stack);
        }
        for (const auto& [name, content] : fixture.extraPamFiles) test::writeTextFile(dir.file("pam.d/" + name), content);

        // The fixtures are complete before they are mounted, and the body runs last, so it sees
        // all three replacements together.
        test::enterPrivateMountNamespace();
        test::bindOver(dir.file("passwd"), "/etc/passwd");
        test::bindOver(dir.file("shadow"), "/etc/shadow");
        test::bindOver(dir.file("pam.d"), "/etc/pam.d");
        body();
    });
    EXPECT_TRUE(child.ok()) << child.describe();
}

bool check(const std::string& user, const std::string& password) {
    return isValidSystemPassword(user, ".", SecureBuffer(std::string_view(password)));
}

// On success pam_unix skips one module, jumping over pam_deny to pam_permit. Any other result is
// ignored, so the next line is pam_deny, which ends the stack with a refusal.
constexpr const char* kDebianStack =
    "auth [success=1 default=ignore] pam_unix.so nullok nodelay\n"
    "auth requisite pam_deny.so\n"
    "auth required pam_permit.so\n";

TEST(SystemPassword, ShadowAccounts) {
    if (!test::runningAsRoot()) GTEST_SKIP() << test::kNeedsRoot;
    // "right-pas" is one character short, so a match on a prefix would show. The nopass account is
    // refused even with an empty password, although the stack says nullok.
    runWithAccounts({kDebianStack}, [] {
        EXPECT_TRUE(check("alice", kRight));
        EXPECT_FALSE(check("alice", "wrong-pass"));
        EXPECT_FALSE(check("alice", "right-pas"));
        EXPECT_FALSE(check("alice", ""));
        EXPECT_FALSE(check("locked", kRight));
        EXPECT_FALSE(check("nopass", ""));
        EXPECT_FALSE(check("nopass", kRight));
        EXPECT_FALSE(check("", kRight));
        // Not in the shadow file: the host's stack (pam_unix) does not know the user either.
        EXPECT_FALSE(check("nobody-here", kRight));
    });
}

TEST(SystemPassword, DirectoryAccountsThroughTheDebianStack) {
    if (!test::runningAsRoot()) GTEST_SKIP() << test::kNeedsRoot;
    // This user is in neither fixture account file, so the answer comes from the script alone.
    // expose_authtok hands it the password on standard input, with a closing zero byte that the
    // script strips before comparing.
    runWithAccounts({"auth required pam_exec.so quiet expose_authtok @CHECK@\n"}, [] {
        EXPECT_TRUE(check("directory-user", kRight));
        EXPECT_FALSE(check("directory-user", "wrong-pass"));
    });
}

TEST(SystemPassword, DirectoryAccountsThroughTheRedHatStack) {
    if (!test::runningAsRoot()) GTEST_SKIP() << test::kNeedsRoot;
    // Only password-auth exists in this fixture, with no common-auth beside it, so success shows
    // that the second name is tried as well.
    Fixture fixture{"auth required pam_exec.so quiet expose_authtok @CHECK@\n", "password-auth"};
    runWithAccounts(fixture, [] {
        EXPECT_TRUE(check("directory-user", kRight));
        EXPECT_FALSE(check("directory-user", "wrong-pass"));
    });
}

// The module is named only in the included mfa file, so the includes must be followed before the
// stack is started. Once running, the sufficient pam_permit line would succeed before mfa had any
// say.
TEST(SystemPassword, StackThatLoadsThisModuleIsNeverRun) {
    if (!test::runningAsRoot()) GTEST_SKIP() << test::kNeedsRoot;
    // pam_permit alone would let anyone in: a false answer shows the stack did not run.
    runWithAccounts({"auth sufficient pam_permit.so\n@include mfa\n", "common-auth",
                     {{"mfa", "auth required /usr/local/lib/pam/pam_zt_authenticator.so\n"}}},
                    [] { EXPECT_FALSE(check("directory-user", kRight)); });
}

TEST(SystemPassword, NoPasswordStackAnswersFalse) {
    if (!test::runningAsRoot()) GTEST_SKIP() << test::kNeedsRoot;
    // An empty stack writes no file, which leaves only "other" in pam.d. The directory user has
    // nothing that could confirm the password, while alice is still checked against her shadow
    // hash.
    runWithAccounts({""}, [] {
        EXPECT_FALSE(check("directory-user", kRight));
        EXPECT_TRUE(check("alice", kRight));  // the shadow check needs no stack
    });
}

}  // namespace
}  // namespace qk
