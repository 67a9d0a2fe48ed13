// pam_sm_authenticate of the console module through a real PAM stack: connection facts, the
// texts around the authentication, the failure policy and the log set-up.

#include <gtest/gtest.h>
#include <security/pam_appl.h>

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>
#include <utmp.h>

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

#include "core/error/ComponentExceptions.h"
#include "core/error/Exception.h"
#include "core/error/ServiceFailure.h"
#include "pam/LoginFlowResolution.h"
#include "records/LoginFlowStatus.h"
#include "pam/LoginFlowStatusCache.h"
#include "pam/PamConversation.h"
#include "core/system/Utmp.h"
#include "network/idp/RequestSigning.h"
#include "services/settings/ConfigurationDB.h"
#include "tests/core/system/SystemTestSupport.h"
#include "tests/support/ForkedChild.h"
#include "tests/support/MockAuthenticator.h"
#include "tests/pam/EntryPointsFixture.h"

namespace qk::test {
namespace {

// Drives pam_sm_authenticate with a replaceable authentication and checks the texts shown, the
// log, the syslog and the returned code. A test sets entryScenario, result_ or a fault, then calls
// login with the expected code and gets back the texts. calls_ records what the authentication
// received; calls_ and syslog_ grow from login to login, so tests clear them where they count
// entries. throwAt raises a fault at a chosen step to exercise the failure policy. The function
// here builds the expected framed notice, padding the title on the left up to titleWidth, which
// must not be below the title's length because the subtraction is unsigned.
std::string notice(const std::string& title, const std::string& text) {
    return kFrame + "\n" + std::string(static_cast<std::size_t>(titleWidth(title.size())) - title.size(), ' ') +
           title + "\n" + text + "\n" + kFrame;
}

// The configured custom message comes first, then \r\n and the module's own text.
const std::string kInternalErrorNotice = notice("Failed", "Call 555.\r\nInternal error.");
const std::string kFatalNotice = notice("Fatal error", kFatalText);

TEST_F(EntryPointsTest, OnlyARemotePamHostMakesTheLoginRemote) {
    QK_UNDER_PAM_WRAPPER();
    const struct {
        std::optional<std::string> rhost;
        std::string line;
        AuthenticateCall call;
    } cases[] = {
        {std::nullopt,
         "PAM network connection information: { host ip = '', session ip = '' , remote connection = false , "
         "remote session = false }",
         {"alice", false, true, ""}},
        {"localhost",
         "PAM network connection information: { host ip = '', session ip = '' , remote connection = false , "
         "remote session = false }",
         {"alice", false, true, ""}},
        {":0",
         "PAM network connection information: { host ip = '', session ip = '' , remote connection = false , "
         "remote session = false }",
         {"alice", false, true, ""}},
        {"203.0.113.7",
         "PAM network connection information: { host ip = '203.0.113.7' , remote connection = true , remote "
         "session = true }",
         {"alice", true, false, "203.0.113.7"}},
    };
    // The log is not emptied between logins, so the expected list grows with the cases; comparing
    // it whole shows that each login adds exactly one such line.
    std::vector<std::string> expectedLines;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rhost.value_or("(unset)"));
        entryScenario.rhost = c.rhost;
        calls_.clear();
        EXPECT_EQ(login(PAM_SUCCESS), (std::vector<std::string>{kRetrieving, kProcessing}));
        ASSERT_EQ(calls_.size(), 1u);
        EXPECT_EQ(calls_[0].userName, c.call.userName);
        EXPECT_EQ(calls_[0].isRemote, c.call.isRemote);
        EXPECT_EQ(calls_[0].localSession, c.call.localSession);
        EXPECT_EQ(calls_[0].hostIp, c.call.hostIp);
        expectedLines.push_back(c.line);
        EXPECT_EQ(logLinesWith("PAM network connection information"), expectedLines);
    }
    // A login that succeeds writes nothing to the syslog; the lines there belong to failures.
    EXPECT_TRUE(syslog_.empty());
    // The product name of every call heads the banner.
    EXPECT_FALSE(logLinesWith("Korvane Brannoc Linux - PAM module 23.09.04").empty()) << logText();
}

// The terminal's utmp host marks the session as remote, and is logged, only when PAM_RHOST
// names no other machine; it never makes the connection remote.
TEST_F(EntryPointsTest, TheTerminalsUtmpHostOnlyMarksTheSession) {
    if (!runningAsRoot()) GTEST_SKIP() << kNeedsRoot;
    QK_UNDER_PAM_WRAPPER();
    // Runs in a child because the replaced standard input, the mount namespace and the mount would
    // otherwise stay with the test process.
    auto child = runInChild([this] {
        // The slave side of a pseudo terminal can be opened only after grantpt and unlockpt on its
        // master, so these steps keep this order.
        const int master = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        // Copied into a string at once, as ptsname returns a static buffer that a later call may
        // overwrite.
        const std::string slaveName = ptsname(master);
        const int slave = open(slaveName.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(slave, 0);
        // Standard input becomes the terminal that the utmp records below name, which ties this
        // process to those records.
        ASSERT_EQ(dup2(slave, STDIN_FILENO), STDIN_FILENO);
        // A private /run, so the fixture utmp never reaches the real one.
        enterPrivateMountNamespace();
        mountTmpfs("/var/run");
        // localhost falls back to the utmp host just as an unset PAM_RHOST does. A utmp host of :0
        // is logged but keeps the session local. The first host carries a newline and an escape
        // sequence, which must show up in the log as \n and \x1B.
        const struct {
            std::optional<std::string> rhost;
            std::string utmpHost;
            std::string line;
            AuthenticateCall call;
        } cases[] = {
            {std::nullopt, "198.51.100.9\n\x1b[1m",
             "{ host ip = '', session ip = '198.51.100.9\\n\\x1B[1m' , remote connection = false , remote "
             "session = true }",
             {"alice", false, false, ""}},
            {"localhost", "198.51.100.9",
             "{ host ip = '', session ip = '198.51.100.9' , remote connection = false , remote session = true }",
             {"alice", false, false, ""}},
            {std::nullopt, ":0",
             "{ host ip = '', session ip = ':0' , remote connection = false , remote session = false }",
             {"alice", false, true, ""}},
            {"203.0.113.7", "198.51.100.9",
             "{ host ip = '203.0.113.7' , remote connection = true , remote session = true }",
             {"alice", true, false, "203.0.113.7"}},
        };
        std::vector<std::string> expectedLines;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.line);
            // Zeroed first, so that whatever the two copies below leave unfilled stays NUL padded.
            struct utmp record {};
            record.ut_type = USER_PROCESS;
            const std::string line = terminalLineOf(slaveName);
            // The utmp fields are fixed arrays that need no terminator when full, so the copy is
            // cut at the field's size and writes no NUL itself.
            std::memcpy(record.ut_line, line.data(), std::min(line.size(), sizeof record.ut_line));
            std::memcpy(record.ut_host, c.utmpHost.data(), std::min(c.utmpHost.size(), sizeof record.ut_host));
            // utmp is a sequence of raw fixed-size records, so the bytes of one struct make a
            // complete file with a single entry.
            writeTextFile("/var/run/utmp", std::string(reinterpret_cast<const char*>(&record), sizeof record));
            entryScenario.rhost = c.rhost;
            calls_.clear();
            login(PAM_SUCCESS);
            ASSERT_EQ(calls_.size(), 1u);
            EXPECT_EQ(calls_[0].isRemote, c.call.isRemote);
            EXPECT_EQ(calls_[0].localSession, c.call.localSession);
            EXPECT_EQ(calls_[0].hostIp, c.call.hostIp);
            expectedLines.push_back("PAM network connection information: " + c.line);
            EXPECT_EQ(logLinesWith("PAM network connection information"), expectedLines);
        }
    });
    EXPECT_TRUE(child.ok()) << child.describe();
}

// The retrieving text is sent before the authentication runs, the processing text only after it
// succeeded. PAM_SERVICE_ERR as a plain result brings no notice and no syslog line; the same code
// caused by an exception brings both, as the exhaustion test shows.
TEST_F(EntryPointsTest, RejectedLoginsGetNoProcessingText) {
    QK_UNDER_PAM_WRAPPER();
    for (const int code : {PAM_AUTH_ERR, PAM_MAXTRIES, PAM_SERVICE_ERR}) {
        SCOPED_TRACE(code);
        // result_ is what the replaced authentication returns, and login expects the host to
        // receive the same code.
        result_ = code;
        EXPECT_EQ(login(code), std::vector<std::string>{kRetrieving});
    }
    EXPECT_TRUE(syslog_.empty());
}

TEST_F(EntryPointsTest, AFailingUserQueryEndsTheCallWithItsCodeAndNoText) {
    QK_UNDER_PAM_WRAPPER();
    entryScenario.clearUser = true;  // pam_get_user asks, and libpamtest has no answer
    EXPECT_TRUE(login(PAM_CONV_ERR).empty());
    EXPECT_TRUE(calls_.empty());
    EXPECT_EQ(logLinesWith(" - Unable to obtain the username."),
              std::vector<std::string>{" - Unable to obtain the username."});
    EXPECT_EQ(logLinesWith("PAMZTAuthenticator - pam_sm_authenticate result"),
              std::vector<std::string>{"PAMZTAuthenticator - pam_sm_authenticate result = 'PAM_CONV_ERR'."});
    // The call ends before the connection facts are logged and before the first text is sent,
    // which is why login returned no text at all.
    EXPECT_TRUE(logLinesWith("PAM network connection information").empty());
}

// The user is built after the retrieving text and before the authentication, so that text is
// shown, the notice follows it and calls_ stays empty.
TEST_F(EntryPointsTest, AnAccountThatCannotBeBuiltIsUnknown) {
    QK_UNDER_PAM_WRAPPER();
    entryScenario.user = "AzureAD\\carol";
    EXPECT_EQ(login(PAM_USER_UNKNOWN),
              (std::vector<std::string>{
                  kRetrieving, notice("Failed", "Call 555.\r\nThe account was not found. Please contact your "
                                                "administrator for assistance.")}));
    EXPECT_TRUE(calls_.empty());
    const std::vector<std::string> lines = {
        "PAMZTAuthenticator - pam_sm_authenticate - User creation error: AzureAD users are not supported.",
        "PAMZTAuthenticator - pam_sm_authenticate result = PAM_USER_UNKNOWN"};
    // Both lines go to the syslog and to the module's log with the same wording.
    EXPECT_EQ(syslog_, lines);
    EXPECT_EQ(logLinesWith("PAMZTAuthenticator - pam_sm_authenticate"), lines);
}

// A failure marked as refusing the login, as a tampered file or a busy store is reported.
class MarkedFailure : public Exception, public ServiceFailure {
public:
    // The ServiceFailure base is the mark. An Exception without it, such as 1024 "broken" in a
    // later test, lets the login continue in a root host.
    MarkedFailure() : Exception(1238, "pam_login.log is a hard link", log::DEBUG) {}
};

// The caller's real uid in a setuid host (su, sudo): 65534 while the effective ids stay 0.
class NonRootCaller {
public:
    // Only the real uid changes. The effective and saved ids stay 0, so the module keeps root's
    // rights while the caller no longer counts as root. A constructor cannot return the result, so
    // tests must check ok() before relying on it.
    NonRootCaller() { ok_ = ::setresuid(65534, 0, 0) == 0; }
    // Raising the real uid to 0 again works because the effective uid never left 0. Doing it here
    // restores it on an early return from a failed ASSERT as well.
    ~NonRootCaller() { (void)::setresuid(0, 0, 0); }
    // A copy's destructor would give the real uid back to root while the first object is still in
    // use.
    NonRootCaller(const NonRootCaller&) = delete;
    NonRootCaller& operator=(const NonRootCaller&) = delete;
    bool ok() const { return ok_; }

private:
    bool ok_ = false;
};

// The notice without an environment: no custom error text, which lives in the configuration.
const std::string kBareInternalErrorNotice = notice("Failed", "Internal error.");

using Fault = std::function<void()>;
// One exception to raise and the text expected for it in the syslog. The fault is a callable
// rather than a stored exception, so that a value like 42, which is no exception object, can be
// thrown too.
struct FailureCase {
    const char* label;
    Fault fault;
    // The part after "Fatal error: ". Some exception classes put their own name in front, as in
    // "KeyValueDBException: open" for a message of "open".
    std::string text;
};

// Running out of memory, threads or descriptors, and the marked failures never let a login
// through unchecked, in any host and at any step, the environment's construction included.
TEST_F(EntryPointsTest, ExhaustionAndMarkedFailuresAnswerServiceErrorEverywhere) {
    QK_UNDER_PAM_WRAPPER();
    // errno values count in the generic and in the system category alike. A store reports errno as
    // an offset: EMFILE is 24 on Linux, so 1024 + EMFILE is code 1048, which refuses the login.
    // Texts of standard exceptions are taken from an equal object's what(), since their wording
    // belongs to the library.
    const FailureCase cases[] = {
        {"bad_alloc", [] { throw std::bad_alloc(); }, std::bad_alloc().what()},
        {"EAGAIN", [] { throw std::system_error(EAGAIN, std::generic_category(), "thread"); },
         std::system_error(EAGAIN, std::generic_category(), "thread").what()},
        {"ENOMEM", [] { throw std::system_error(ENOMEM, std::system_category(), "mmap"); },
         std::system_error(ENOMEM, std::system_category(), "mmap").what()},
        {"EMFILE", [] { throw std::system_error(EMFILE, std::system_category(), "socket"); },
         std::system_error(EMFILE, std::system_category(), "socket").what()},
        {"ENFILE", [] { throw std::system_error(ENFILE, std::generic_category(), "open"); },
         std::system_error(ENFILE, std::generic_category(), "open").what()},
        {"1036", [] { throw Exception(1036, "Cannot allocate memory", log::DEBUG); }, "Cannot allocate memory"},
        {"1231", [] { throw KeyValueDBException(1231, "out of memory"); }, "KeyValueDBException: out of memory"},
        {"store out of descriptors", [] { throw KeyValueDBException(1024 + EMFILE, "open"); },
         "KeyValueDBException: open"},
        {"fatal error with a memory code", [] { throw FatalErrorException(1036, "no memory"); },
         "FatalErrorException: no memory"},
        {"marked failure", [] { throw MarkedFailure(); }, "pam_login.log is a hard link"},
    };
    const std::string failed = "PAMZTAuthenticator - pam_sm_authenticate result = PAM_SERVICE_ERR";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        syslog_.clear();
        // At this step no configuration is available yet, so neither the retrieving text nor the
        // custom error message can be shown.
        throwAt(test_hooks::EntryPointStep::Environment, c.fault);
        EXPECT_EQ(login(PAM_SERVICE_ERR), std::vector<std::string>{kBareInternalErrorNotice});
        // From user creation on the environment exists, so the notice carries the custom message
        // and follows the retrieving text.
        for (const auto step : {test_hooks::EntryPointStep::UserCreation, test_hooks::EntryPointStep::Authentication}) {
            throwAt(step, c.fault);
            EXPECT_EQ(login(PAM_SERVICE_ERR), (std::vector<std::string>{kRetrieving, kInternalErrorNotice}));
        }
        const std::string fatal = "PAMZTAuthenticator - pam_sm_authenticate - Fatal error: " + c.text;
        // Three logins ran since the list was cleared, one per step, and each adds a fatal line
        // and a result line, which makes six entries in that order.
        EXPECT_EQ(syslog_, (std::vector<std::string>{fatal, failed, fatal, failed, fatal, failed}));
    }
    // The fault at the authentication step is raised before the replaced authentication is
    // entered, so no call is recorded.
    EXPECT_TRUE(calls_.empty());
}

// In a root host every other failure lets the login go on with the rest of the stack.
TEST_F(EntryPointsTest, OtherFailuresOfARootHostLetTheLoginContinueWithTheFatalNotice) {
    // These are the counterparts of the exhaustion cases. EACCES and ENOSPC are system errors but
    // not exhaustion, and a KeyValueDBException with code 1250 passes where 1231 refuses, so the
    // code and not the class decides.
    QK_UNDER_PAM_WRAPPER();
    const struct {
        test_hooks::EntryPointStep step;
        FailureCase failure;
    } cases[] = {
        {test_hooks::EntryPointStep::Authentication,
         {"other system error", [] { throw std::system_error(EACCES, std::generic_category(), "open"); },
          std::system_error(EACCES, std::generic_category(), "open").what()}},
        {test_hooks::EntryPointStep::Authentication,
         {"full disk", [] { throw std::system_error(ENOSPC, std::generic_category(), "write"); },
          std::system_error(ENOSPC, std::generic_category(), "write").what()}},
        {test_hooks::EntryPointStep::UserCreation,
         {"other qk exception", [] { throw Exception(1024, "broken", log::DEBUG); }, "broken"}},
        {test_hooks::EntryPointStep::Authentication,
         {"fatal error", [] { throw FatalErrorException(1137, "failed"); }, "FatalErrorException: failed"}},
        {test_hooks::EntryPointStep::Authentication,
         {"standard exception", [] { throw std::runtime_error("odd"); }, "odd"}},
        {test_hooks::EntryPointStep::Authentication, {"not an exception", [] { throw 42; }, "Unknown Exception."}},
        {test_hooks::EntryPointStep::Environment,
         {"unreadable configuration", [] { throw KeyValueDBException(1250, "not a database"); },
          "KeyValueDBException: not a database"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failure.label);
        syslog_.clear();
        throwAt(c.step, c.failure.fault);
        std::vector<std::string> texts;
        // The retrieving text depends on the environment, so a fault while that is being built
        // leaves the fatal notice as the only text.
        if (c.step != test_hooks::EntryPointStep::Environment) texts.push_back(kRetrieving);
        texts.push_back(kFatalNotice);
        EXPECT_EQ(login(PAM_SUCCESS), texts);
        // The suffix "(with errors)" is what tells this result apart from a real success in the
        // syslog.
        EXPECT_EQ(syslog_, (std::vector<std::string>{
                               "PAMZTAuthenticator - pam_sm_authenticate - Fatal error: " + c.failure.text,
                               "PAMZTAuthenticator - pam_sm_authenticate result = PAM_SUCCESS (with errors)"}));
    }
    EXPECT_TRUE(calls_.empty());
}

// A caller who is not root controls the process (limits, descriptors): no internal failure lets
// the login through there, a missing configuration store least of all.
TEST_F(EntryPointsTest, ANonRootCallerIsRefusedOnEveryInternalFailure) {
    QK_UNDER_PAM_WRAPPER();
    if (!runningAsRoot()) GTEST_SKIP() << kNeedsRoot;
    const FailureCase cases[] = {
        {"other qk exception", [] { throw Exception(1024, "broken", log::DEBUG); }, "broken"},
        {"fatal error", [] { throw FatalErrorException(1137, "failed"); }, "FatalErrorException: failed"},
        {"not an exception", [] { throw 42; }, "Unknown Exception."},
    };
    const std::string failed = "PAMZTAuthenticator - pam_sm_authenticate result = PAM_SERVICE_ERR";
    // Has to stay in scope for all logins below, because its destructor makes the caller root
    // again.
    const NonRootCaller caller;
    ASSERT_TRUE(caller.ok());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        syslog_.clear();
        throwAt(test_hooks::EntryPointStep::Environment, c.fault);
        EXPECT_EQ(login(PAM_SERVICE_ERR), std::vector<std::string>{kBareInternalErrorNotice});
        throwAt(test_hooks::EntryPointStep::Authentication, c.fault);
        EXPECT_EQ(login(PAM_SERVICE_ERR), (std::vector<std::string>{kRetrieving, kInternalErrorNotice}));
        const std::string fatal = "PAMZTAuthenticator - pam_sm_authenticate - Fatal error: " + c.text;
        EXPECT_EQ(syslog_, (std::vector<std::string>{fatal, failed, fatal, failed}));
    }
    // Without removing the fault, the login below would fail on the injected exception and not on
    // the absent store.
    test_hooks::setEntryPointFault(nullptr);
    syslog_.clear();
    resetEnvironment();  // and there is no configuration store in this folder
    EXPECT_EQ(login(PAM_SERVICE_ERR), std::vector<std::string>{kBareInternalErrorNotice});
    // The size is asserted before indexing. Only the result line is compared, as the text of the
    // first depends on how opening the store failed.
    ASSERT_EQ(syslog_.size(), 2u);
    EXPECT_EQ(syslog_[1], failed);
    EXPECT_TRUE(calls_.empty());
}

TEST_F(EntryPointsTest, AnEnvironmentThatCannotBeBuiltGivesTheFatalNoticeInARootHost) {
    QK_UNDER_PAM_WRAPPER();
    resetEnvironment();  // and there is no configuration store in this folder
    EXPECT_EQ(login(PAM_SUCCESS), std::vector<std::string>{kFatalNotice});
    EXPECT_TRUE(calls_.empty());
    ASSERT_EQ(syslog_.size(), 2u);
    // rfind with position 0 matches at the start only, so this checks the prefix and leaves the
    // store's own error text open.
    EXPECT_EQ(syslog_[0].rfind("PAMZTAuthenticator - pam_sm_authenticate - Fatal error: ", 0), 0u) << syslog_[0];
    EXPECT_EQ(syslog_[1], "PAMZTAuthenticator - pam_sm_authenticate result = PAM_SUCCESS (with errors)");
}

// "." and ".." would become dot segments of the provider's paths (/users/../factors).
TEST_F(EntryPointsTest, DotSegmentNamesAreUnknownAccounts) {
    QK_UNDER_PAM_WRAPPER();
    // With a domain in front, the part after the backslash is what counts: CORP\.. is refused just
    // like a bare "..".
    for (const char* name : {".", "..", "CORP\\..", "CORP\\."}) {
        SCOPED_TRACE(name);
        syslog_.clear();
        entryScenario.user = name;
        EXPECT_EQ(login(PAM_USER_UNKNOWN),
                  (std::vector<std::string>{
                      kRetrieving, notice("Failed", "Call 555.\r\nThe account was not found. Please contact your "
                                                    "administrator for assistance.")}));
        EXPECT_EQ(syslog_, (std::vector<std::string>{
                               "PAMZTAuthenticator - pam_sm_authenticate - User creation error: Dot segments are not "
                               "user names.",
                               "PAMZTAuthenticator - pam_sm_authenticate result = PAM_USER_UNKNOWN"}));
    }
    // Dots inside a name are no segment of their own.
    entryScenario.user = "a..b";
    login(PAM_SUCCESS);
    // calls_ was not cleared in this test, so a single entry also shows that none of the four
    // refused names reached the authentication.
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0].userName, "a..b");
}

// Each login starts its own reading of what the User-Agent names, and leaves no descriptor of
// the log open in the host when it returns.
TEST_F(EntryPointsTest, EachLoginReadsTheUserAgentSourcesAndClosesTheLog) {
    QK_UNDER_PAM_WRAPPER();
    // Counts the descriptors that lead to the log by reading the links in /proc/self/fd. For a
    // number that is not open readlink returns -1, and the entry is skipped.
    const auto logDescriptors = [] {
        int found = 0;
        for (int fd = 0; fd < 1024; ++fd) {
            char link[PATH_MAX];
            const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
            // readlink writes no terminator, so the string is built from the returned length.
            if (n > 0 && std::string(link, static_cast<std::size_t>(n)).find("pam_login.log") != std::string::npos) {
                ++found;
            }
        }
        return found;
    };
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        (void)makeUserAgent();
        // The call above has filled the cache, so the next makeUserAgent must leave this counter
        // alone; that makes it a steady starting point for the login.
        const unsigned before = test_hooks::userAgentSourceReads();
        (void)makeUserAgent();
        EXPECT_EQ(test_hooks::userAgentSourceReads(), before);
        login(PAM_SUCCESS);
        EXPECT_FALSE(logText().empty());
        // Checked after logText showed that something was logged, so zero means the log was closed
        // and not that it was never opened.
        EXPECT_EQ(logDescriptors(), 0);
        (void)makeUserAgent();
        // The login discarded the earlier reading. The login and the call after it together cost
        // exactly one new reading, for example from 4 to 5.
        EXPECT_EQ(test_hooks::userAgentSourceReads(), before + 1);
    }
}

// Names from outside reach the log escaped, one line each, and are passed on unchanged.
// The real authenticateUser behind the entry point, its resolution replaced: a refusal, and a
// resolution that ran out of memory or threads.
TEST_F(EntryPointsTest, TheAuthenticationsOutcomeReachesTheHost) {
    QK_UNDER_PAM_WRAPPER();
    // Passing null takes out the replacement, so the module's own authenticateUser runs in this
    // test.
    test_hooks::setAuthenticateUser(nullptr);
    Configuration c;
    c.lang_locale = "en_US";
    // The blanks around the text are deliberate: the expected notice shows "Call 555." without
    // them.
    c.custom_error_message = " Call 555. ";
    auto idp = std::make_shared<::testing::NiceMock<MockAuthenticator>>();
    installEnvironment(c, 3, idp);
    using Resolution = std::function<LoginFlow::LoginFlowStatus()>;
    const auto resolveBy = [](Resolution resolution) {
        // The resolution is captured by value because the hook is called after resolveBy has
        // returned.
        test_hooks::setLoginFlowResolver([resolution](const std::shared_ptr<User>&, bool, bool, const std::string&,
                                                      bool, bool, bool, CapabilitiesFunction) { return resolution(); });
    };

    // A rejected attempt comes back as PAM_MAXTRIES. It is an ordinary verdict, so it brings no
    // notice and no syslog line.
    resolveBy([] { return LoginFlow::LoginFlowStatus(LoginFlow::RejectLoginAttempt, {}, "", LoginFlow::Adaptive, 5); });
    // Many start/authenticate/end cycles of one process.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(login(PAM_MAXTRIES), std::vector<std::string>{kRetrieving}) << i;
    EXPECT_TRUE(syslog_.empty());

    const struct {
        const char* label;
        Resolution resolution;
        std::string text;
    } exhausted[] = {
        {"bad_alloc", []() -> LoginFlow::LoginFlowStatus { throw std::bad_alloc(); }, std::bad_alloc().what()},
        {"EAGAIN",
         []() -> LoginFlow::LoginFlowStatus {
             throw std::system_error(EAGAIN, std::generic_category(), "pthread_create");
         },
         std::system_error(EAGAIN, std::generic_category(), "pthread_create").what()},
    };
    for (const auto& c : exhausted) {
        SCOPED_TRACE(c.label);
        syslog_.clear();
        resolveBy(c.resolution);
        // Here the exception starts inside the real authenticateUser and must pass through it to
        // the entry point, with the same result as a fault injected at the step itself.
        EXPECT_EQ(login(PAM_SERVICE_ERR), (std::vector<std::string>{kRetrieving, kInternalErrorNotice}));
        EXPECT_EQ(syslog_, (std::vector<std::string>{
                               "PAMZTAuthenticator - pam_sm_authenticate - Fatal error: " + c.text,
                               "PAMZTAuthenticator - pam_sm_authenticate result = PAM_SERVICE_ERR"}));
    }
    test_hooks::setLoginFlowResolver(nullptr);
    // Waits for the background workers, so that none of them runs on into the next test.
    EXPECT_TRUE(test_hooks::waitForLoginFlowWorkers(std::chrono::seconds(30)));
}

TEST_F(EntryPointsTest, HostAndUserNamesAreEscapedInLogLinesOnly) {
    QK_UNDER_PAM_WRAPPER();
    // Written raw, the newline would start a second log line and the escape sequence would act on
    // a terminal showing the log.
    entryScenario.rhost = "203.0.113.7\n\x1b[2Jforged";
    entryScenario.user = "bob\nfake\x1b";
    login(PAM_SUCCESS);
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0].hostIp, "203.0.113.7\n\x1b[2Jforged");
    EXPECT_EQ(calls_[0].userName, "bob\nfake\x1b");
    EXPECT_EQ(logLinesWith("PAM network connection information"),
              std::vector<std::string>{"PAM network connection information: { host ip = "
                                       "'203.0.113.7\\n\\x1B[2Jforged' , remote connection = true , remote "
                                       "session = true }"});
    EXPECT_TRUE(logLinesWith("forged").size() == 1u) << logText();

    // The class decides here: UserCreationException with 1137 answers PAM_USER_UNKNOWN, while
    // FatalErrorException with the same 1137 lets a root host's login continue.
    throwAt(test_hooks::EntryPointStep::UserCreation,
            [] { throw UserCreationException(1137, "no account 'bob\nfake\x1b'"); });
    login(PAM_USER_UNKNOWN);
    ASSERT_EQ(syslog_.size(), 2u);
    // The syslog line is escaped as well, although the name reaches it inside an exception's
    // message.
    EXPECT_EQ(syslog_[0], "PAMZTAuthenticator - pam_sm_authenticate - User creation error: no account "
                          "'bob\\nfake\\x1B'");
    EXPECT_EQ(logLinesWith("PAMZTAuthenticator - pam_sm_authenticate - User creation error"),
              std::vector<std::string>{syslog_[0]});
}

TEST_F(EntryPointsTest, AMissingStoredLevelBecomesDebugAndIsStored) {
    QK_UNDER_PAM_WRAPPER();
    { ConfigurationDB store(ConfigurationDB::OpenOrCreate); }
    log::setLevel(log::INFO);  // the notice is written at the level it finds
    login(PAM_SUCCESS);
    EXPECT_EQ(log::getLevel(), log::DEBUG);
    // getLoggingLevel reads the stored value and log::getLevel the one in force, so the two checks
    // cover the saving and the switching.
    EXPECT_EQ(getLoggingLevel(), log::DEBUG);
    EXPECT_EQ(logLinesWith("Unable to get current logging level from db"),
              std::vector<std::string>{
                  "Unable to get current logging level from db, saving 'debug' level as default."});
    EXPECT_TRUE(logLinesWith("Unable no set").empty());

    // A stored level is made current at every call.
    setLoggingLevel(log::TRACE);
    login(PAM_SUCCESS);
    EXPECT_EQ(log::getLevel(), log::TRACE);
    // Still one line from the first login: the second found a stored level and did not write the
    // notice again.
    EXPECT_EQ(logLinesWith("Unable to get current logging level from db").size(), 1u);
}

TEST_F(EntryPointsTest, WithoutAStoreTheDebugLevelCannotBeStored) {
    QK_UNDER_PAM_WRAPPER();
    // Starts away from DEBUG, so that finding DEBUG afterwards proves that the login changed the
    // level.
    log::setLevel(log::ERROR);
    login(PAM_SUCCESS);
    EXPECT_EQ(log::getLevel(), log::DEBUG);
    EXPECT_EQ(logLinesWith("Unable no set"), std::vector<std::string>{"Unable no set 'debug' logging level on db."});
    EXPECT_TRUE(syslog_.empty());  // SELinux is off here: the context check passes
    // The store is still absent after the login: failing to save the level does not create one.
    EXPECT_ANY_THROW(getLoggingLevel());
}

// A host that cancels its PAM thread while the module works: the cancel waits until the service
// function has returned and then acts in the host, instead of unwinding through the module's
// handlers (an abort).
std::atomic<bool> cancelledInsideTheModule{false};

TEST_F(EntryPointsTest, AHostThatCancelsItsThreadCancelsItAfterTheCall) {
    QK_UNDER_PAM_WRAPPER();
    // The cancelled thread and the replaced hook are kept out of the test process.
    auto child = runInChild([this] {
        // The cancel arrives deep inside the module, which then reaches a cancellation point.
        test_hooks::setAuthenticateUser([](pam_handle_t*, const std::shared_ptr<User>&, bool, bool,
                                           const std::string&) {
            // The request stays pending while cancellation is disabled. Were it enabled, the
            // pthread_testcancel below would end the thread here and the flag would stay false.
            pthread_cancel(pthread_self());
            pthread_testcancel();
            cancelledInsideTheModule = true;
            return PAM_SUCCESS;
        });
        using Self = std::remove_pointer_t<decltype(this)>;
        pthread_t thread;
        ASSERT_EQ(pthread_create(
                      &thread, nullptr,
                      [](void* test) -> void* {
                          // The thread gets the test object through its void pointer, because a
                          // lambda with captures would not convert to the function pointer
                          // pthread_create takes.
                          static_cast<Self*>(test)->login(PAM_SUCCESS);
                          pthread_testcancel();  // the host's own cancellation point, at the latest
                          return nullptr;
                      },
                      this),
                  0);
        void* result = nullptr;
        ASSERT_EQ(pthread_join(thread, &result), 0);
        // A thread that ran to its end would give nullptr, so this value shows that the cancel did
        // act once the module had returned.
        EXPECT_EQ(result, PTHREAD_CANCELED);
        EXPECT_TRUE(cancelledInsideTheModule);
        for (auto entry : {&pam_sm_setcred, &pam_sm_acct_mgmt, &pam_sm_chauthtok}) {
            int state = -1;
            EXPECT_EQ(entry(nullptr, 0, 0, nullptr), PAM_SUCCESS);
            // Setting the state is the way to read it: the previous one comes back in state.
            // Starting from -1 makes sure the value compared was really written.
            pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &state);
            EXPECT_EQ(state, PTHREAD_CANCEL_ENABLE);  // the host's state is back
        }
    });
    EXPECT_TRUE(child.ok()) << child.describe();
}

// The null handle shows that these functions answer without needing anything from the PAM
// transaction.
TEST(EntryPoints, TheOtherServiceFunctionsOnlyAnswerSuccess) {
    EXPECT_EQ(pam_sm_setcred(nullptr, 0, 0, nullptr), PAM_SUCCESS);
    EXPECT_EQ(pam_sm_acct_mgmt(nullptr, 0, 0, nullptr), PAM_SUCCESS);
    EXPECT_EQ(pam_sm_chauthtok(nullptr, 0, 0, nullptr), PAM_SUCCESS);
}

}  // namespace
}  // namespace qk::test
