/*
 * Drives the conversation helpers against a scripted PAM conversation and checks both what the
 * user would see and what becomes of the answers. A test builds a script of answers and failures,
 * calls a helper with the script's handle, then reads the recorded calls back. Answers about to be
 * freed take a second path: an observer hook installed by the fixture copies them into a global
 * list, which must be emptied before each use. Tests that lower a process limit or depend on a
 * value cached per process run in a forked child, so the other tests keep their own state.
 */
#include "pam/PamConversation.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "records/Environment.h"
#include "core/error/ErrorCodes.h"
#include "core/log/Log.h"
#include "pam/ModuleFlavour.h"
#include "tests/support/CaptureStderr.h"
#include "services/settings/InstallWithoutIdp.h"
#include "services/settings/Preferences.h"
#include "tests/services/settings/preferences/PreferencesTestSupport.h"
#include "tests/support/ForkedChild.h"
#include "tests/support/ScriptedPam.h"

namespace qk {
namespace {

// Each answer PAM handed over, as promptUser left it just before freeing it.
std::vector<std::string> releasedAnswers;
// Copies by explicit size, so the zero bytes left by wiping are kept and can be counted. The copy
// has to be made during the call, because the buffer is freed right after it.
void recordAnswer(const char* data, std::size_t size) { releasedAnswers.emplace_back(data, size); }

// Parentheses matter here: with braces the string would be built from the two characters 80 and
// '-', not from eighty dashes.
const std::string kFrame(80, '-');

// The text of a framed notice, as the conversation received it.
std::string notice(const std::string& title, const std::string& text, int width) {
    // The title is right-aligned in a field of the given width: a title of 10 characters with
    // width 45 gets 35 spaces before it. The width must not be below the title's length, or the
    // unsigned subtraction wraps to a huge count and the string constructor throws.
    return kFrame + "\n" + std::string(static_cast<std::size_t>(width) - title.size(), ' ') + title + "\n" + text +
           "\n" + kFrame;
}

// Runs in a private application-data directory with a test Environment (the first-connection
// flag is read from the preferences store there).
class PamConversationTest : public test::PreferencesDirTest {
protected:
    void SetUp() override {
        test::PreferencesDirTest::SetUp();
        // The list is global, so answers recorded by an earlier test would otherwise be counted in
        // this one.
        releasedAnswers.clear();
        test_hooks::setPamAnswerObserver(&recordAnswer);
    }
    void TearDown() override {
        // The hook is global too; left in place, it would go on recording for tests that do not
        // use this fixture.
        test_hooks::setPamAnswerObserver(nullptr);
        test::PreferencesDirTest::TearDown();
    }
    // Changes the live configuration in place. The error notices pick the text up each time they
    // are shown, so one test may call this repeatedly.
    static void setCustomText(const std::string& text) { env()->configuration.custom_error_message = text; }
};

// --- promptUser --------------------------------------------------------------------------

TEST_F(PamConversationTest, BlankAnswersAreAskedAgainAndEveryAnswerIsWipedBeforeItIsFreed) {
    test::ScriptedPam pam({test::answer("  "), test::answer("\t "), test::answer("1234")});
    // The old content shows that the answer replaces what the buffer held and is not added to it.
    SecureBuffer reply("old");
    EXPECT_EQ(promptUser(pam.handle(), "Enter passcode", reply, false, false), PAM_SUCCESS);
    EXPECT_EQ(reply.view(), "1234");
    EXPECT_EQ(reply.size, 4U);
    ASSERT_EQ(pam.calls().size(), 3U);
    for (const test::PamCall& call : pam.calls()) {
        EXPECT_EQ(call.style, PAM_PROMPT_ECHO_OFF);
        EXPECT_EQ(call.text, "Enter passcode");
    }
    // The observer still gets the length of each original answer, here 2, 2 and 4, with only zeros
    // in it. The strings are built by count because a literal made of zero bytes would convert to
    // an empty string.
    EXPECT_EQ(releasedAnswers, (std::vector<std::string>{std::string(2, '\0'), std::string(2, '\0'),
                                                        std::string(4, '\0')}));
}

TEST_F(PamConversationTest, EchoStylesBlanksAllowedAndMissingAnswers) {
    // The last two numbers of a row differ on purpose: calls counts the questions put to the
    // conversation, released the answers that came back and were freed. A missing answer gives 1
    // and 0; a failed call that still hands one back gives 1 and 1, so the error path must wipe
    // and free as well.
    const struct {
        const char* label;
        std::vector<test::ConversationStep> script;
        bool echoOn;
        bool allowBlank;
        int rc;
        std::string reply;
        std::size_t calls;
        std::size_t released;
    } cases[] = {
        {"echo on", {test::answer("yes")}, true, false, PAM_SUCCESS, "yes", 1, 1},
        {"blank allowed", {test::answer("  ")}, false, true, PAM_SUCCESS, "  ", 1, 1},
        {"empty allowed", {test::answer("")}, false, true, PAM_SUCCESS, "", 1, 1},
        {"missing answer ends the asking", {test::noAnswer(), test::answer("x")}, false, false, PAM_SUCCESS, "", 1, 0},
        {"failed call", {test::failure()}, false, false, PAM_CONV_ERR, "", 1, 0},
        {"failed call handing an answer back", {test::failureWithAnswer("secret")}, false, false, PAM_CONV_ERR, "", 1,
         1},
        {"blank, then a failure", {test::answer(" "), test::failure()}, true, false, PAM_CONV_ERR, "", 2, 1},
        // Blanks without end: ten new questions, then a failed conversation.
        {"blanks without end", std::vector<test::ConversationStep>(50, test::answer(" \t")), false, false,
         PAM_CONV_ERR, "", 11, 11},
        {"blanks up to the bound, then an answer",
         [] {
             // Ten blanks use up the ten repeats exactly, and the eleventh call brings "42", which
             // is still accepted. One more blank would have ended in PAM_CONV_ERR, as in the row
             // before.
             std::vector<test::ConversationStep> script(10, test::answer(""));
             script.push_back(test::answer("42"));
             return script;
         }(),
         false, false, PAM_SUCCESS, "42", 11, 11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // SetUp runs once for the whole table, so each row has to empty the list itself.
        releasedAnswers.clear();
        test::ScriptedPam pam(c.script);
        // A failed or missing answer has to leave the buffer empty; the earlier content makes a
        // buffer that was simply not touched show up as a mismatch.
        SecureBuffer reply("previous");
        EXPECT_EQ(promptUser(pam.handle(), "Prompt %s%n", reply, c.echoOn, c.allowBlank), c.rc);
        EXPECT_EQ(reply.view(), c.reply);
        // Fatal on a mismatch, since the next lines index the first call, which would not exist if
        // nothing had been asked.
        ASSERT_EQ(pam.calls().size(), c.calls);
        EXPECT_EQ(pam.calls()[0].style, c.echoOn ? PAM_PROMPT_ECHO_ON : PAM_PROMPT_ECHO_OFF);
        EXPECT_EQ(pam.calls()[0].text, "Prompt %s%n");  // a text, never a format
        ASSERT_EQ(releasedAnswers.size(), c.released);
        for (const std::string& released : releasedAnswers) {
            // An empty answer passes this search as well, so the count checked above is what
            // proves that it was released.
            EXPECT_EQ(released.find_first_not_of('\0'), std::string::npos);
        }
    }
}

// Each answer handed to the observer is all zeros; counted without allocating, since the
// answer's copy below is made to fail for want of memory.
std::size_t wipedAnswers = 0;
// Counted apart from the wiped ones, so that an answer freed with its content differs from one
// that was never freed. The test below raises both counters in its child only; the parent's copies
// stay 0.
std::size_t unwipedAnswers = 0;
// An answer of size 0 counts as wiped, because the loop finds no byte that differs from zero.
void countAnswer(const char* data, std::size_t size) {
    bool wiped = true;
    for (std::size_t i = 0; i < size; ++i) wiped = wiped && data[i] == '\0';
    ++(wiped ? wipedAnswers : unwipedAnswers);
}

// An answer too large to copy under the address-space limit is still wiped and freed; the
// failure goes on to the caller.
TEST_F(PamConversationTest, AnAnswerThatCannotBeCopiedIsStillWipedAndFreed) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers reserve their shadow memory up front and abort, rather than throw, when an
    // address-space limit refuses an allocation.
    GTEST_SKIP() << "an address-space limit cannot be set under a sanitizer";
#endif
    // The limit covers the whole process and a lowered hard limit cannot be raised again without
    // privilege, so it is set in a child that ends with the test.
    auto child = test::runInChild([] {
        test_hooks::setPamAnswerObserver(&countAnswer);
        constexpr std::size_t kSize = 64U << 20;
        // The script, with its own 64 MiB answer, has to exist before the size is measured; built
        // later, it would use up the room meant for PAM's copy.
        test::ScriptedPam pam({test::answer(std::string(kSize, 'k'))});
        // Room for PAM's own copy of the answer, not for a second one.
        long pages = 0;
        {
            // The first number in statm is the total size of the address space in pages, the same
            // quantity that RLIMIT_AS bounds.
            std::FILE* statm = std::fopen("/proc/self/statm", "r");
            ASSERT_NE(statm, nullptr);
            ASSERT_EQ(std::fscanf(statm, "%ld", &pages), 1);
            std::fclose(statm);
        }
        // The room above the present size is 64 + 32 = 96 MiB. PAM's copy takes 64 and leaves 32,
        // so the second copy of 64 cannot be had, while small allocations still succeed.
        const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + kSize +
                             (kSize / 2);
        const struct rlimit bound = {limit, limit};
        ASSERT_EQ(setrlimit(RLIMIT_AS, &bound), 0);
        SecureBuffer reply;
        // The reply stays alive outside the call, and the exception has to arrive as bad_alloc,
        // not turned into a PAM status.
        EXPECT_THROW(promptUser(pam.handle(), "Enter passcode", reply, false, false), std::bad_alloc);
        EXPECT_EQ(wipedAnswers, 1U);
        EXPECT_EQ(unwipedAnswers, 0U);
        test_hooks::setPamAnswerObserver(nullptr);
    });
    EXPECT_TRUE(child.ok()) << child.describe();
}

// --- Framed notices --------------------------------------------------------------------------

TEST_F(PamConversationTest, TitleWidths) {
    // The rows agree with the larger of (80 + length) / 2, which centres the title over the frame,
    // and length + 4. Length 10 gives 45; at 72 both give 76; at 73 the first rounds down to 76
    // and the second wins with 77.
    const struct {
        std::size_t length;
        int width;
    } cases[] = {{0, 40}, {10, 45}, {72, 76}, {73, 77}, {100, 104}};
    for (const auto& c : cases) EXPECT_EQ(titleWidth(c.length), c.width) << c.length;

    test::ScriptedPam pam;
    const std::string title(10, 'T');
    // The texts carry conversion specifiers on purpose. Used as a format, %s and %n would read or
    // write through arguments that were not passed; here they must come out unchanged.
    showMessage(pam.handle(), title, "100% %s%n%x");
    showMessage(pam.handle(), std::string(100, 'L'), "x");
    showFramedList(pam.handle(), "1. a%s\n2. b");
    showInfo(pam.handle(), "%s%n%x");
    ASSERT_EQ(pam.calls().size(), 4U);
    for (const test::PamCall& call : pam.calls()) EXPECT_EQ(call.style, PAM_TEXT_INFO);
    EXPECT_EQ(pam.calls()[0].text, notice(title, "100% %s%n%x", 45));
    EXPECT_EQ(pam.calls()[1].text, notice(std::string(100, 'L'), "x", 104));
    // A framed list has no title line, and showInfo below sends its text without a frame at all.
    EXPECT_EQ(pam.calls()[2].text, kFrame + "\n1. a%s\n2. b\n" + kFrame);
    EXPECT_EQ(pam.calls()[3].text, "%s%n%x");
}

// The table also holds the neighbours of the named codes, such as 1427, 1429 and 1439, so that a
// range check in place of single codes would be noticed.
TEST_F(PamConversationTest, ErrorNoticeOfEachCode) {
    const std::string contact = "Please contact your administrator for assistance.";
    const struct {
        int code;
        std::string title;
        std::string text;
    } cases[] = {
        {1138, "Invalid passcode attempts limit reached.", "Please try again later."},
        {1326, "You are offline.", "Please connect to a network or contact your administrator for assistance."},
        {1327, "You are offline.", "Please connect to a network or contact your administrator for assistance."},
        {1328, "You are offline.", "Please connect to a network or contact your administrator for assistance."},
        {1337, "You are offline.", "Please connect to a network or contact your administrator for assistance."},
        {1425, "Failed", "Internal error."},
        {1426, "Failed", "Logon attempt timed out."},
        {1428, "Failed", "Password field is empty."},
        {1430, "Failed", "Capability is empty."},
        {1431, "Failed", "Passcode field is empty."},
        {1432, "Failed", "Some of the answer fields are empty."},
        {1433, "Failed", "Logon attempt was denied."},
        {1434, "Failed", "Logon attempt failed."},
        {1435, "Failed", "Passcode was already used."},
        {1436, "Failed", "Login attempt was cancelled."},
        {1437, "Failed", "Login attempt was hard stopped."},
        {1438, "Failed", "Logon attempt failed."},
        {1392, "Unexpected error - The user's account has expired..", contact},
        {1024, "Unknown error.", contact},
        {0, "Unknown error.", contact},
        {1427, "Unknown error.", contact},
        {1429, "Unknown error.", contact},
        {1439, "Unknown error.", contact},
        {1440, "Unknown error.", contact},
        {1443, "Unknown error.", contact},
        {-5, "Unknown error.", contact},
    };
    // The second text has blanks at both ends: they are trimmed before CR LF joins it to the
    // message. The empty text must add nothing, not even the line break.
    for (const std::string custom : {"", "  Call the help desk. "}) {
        setCustomText(custom);
        const std::string lead = custom.empty() ? "" : "Call the help desk.\r\n";
        for (const auto& c : cases) {
            test::ScriptedPam pam;
            showErrorMessage(pam.handle(), c.code);
            ASSERT_EQ(pam.calls().size(), 1U) << c.code;
            // The width follows the title alone, whatever the custom text adds. It is taken from
            // titleWidth here, so wrong widths are caught by the TitleWidths test and not by this
            // one.
            EXPECT_EQ(pam.calls()[0].text, notice(c.title, lead + c.text, titleWidth(c.title.size())))
                << c.code << " custom '" << custom << "'";
            // Codes without a display of their own show the same notice through showErrorForCode.
            test::ScriptedPam again;
            showErrorForCode(again.handle(), c.code);
            EXPECT_EQ(again.texts(), pam.texts()) << c.code;
        }
    }
}

TEST_F(PamConversationTest, NoSecondFactorsAndOfflineDisplays) {
    const std::string offline =
        "You are attempting to log in while offline (disconnected from the network), and offline login methods are "
        "not available.";
    const std::string firstConnection =
        "You are attempting to log in without a connection to the Identity Platform, which is required before you "
        "can proceed.\nContact your administrator for immediate assistance.";
    const std::string noFactors = "There are not second factor methods asociated with your account.";
    setCustomText("Help: 555");
    {
        test::ScriptedPam pam;
        showErrorForCode(pam.handle(), ZT_ENOTFOUND);
        // The title "ERROR" has 5 characters, and (80 + 5) / 2 rounds down to 42.
        EXPECT_EQ(pam.texts(), std::vector<std::string>{notice("ERROR", "Help: 555\r\n" + noFactors, 42)});
    }
    // The first-connection flag is cached per process: each state in a child of its own.
    for (const bool flag : {false, true}) {
        // The value goes to the preferences store before the fork, so that the child finds it
        // there. The unset state has to come first, because nothing removes the value again.
        if (flag) Preferences("").setValue(installedWithoutIdpKey, std::int32_t{1});
        const test::ChildResult child = test::runInChild([&] {
            test::ScriptedPam pam;
            showErrorForCode(pam.handle(), ZT_AUTH_OFFLINE_NOT_FOUND);
            EXPECT_EQ(pam.texts(), std::vector<std::string>{
                                       notice("ERROR", "Help: 555\r\n" + (flag ? firstConnection : offline), 42)});
        });
        EXPECT_TRUE(child.ok()) << "flag " << flag << ": " << child.describe();
    }
}

TEST_F(PamConversationTest, TheFatalNoticeNeedsNoEnvironment) {
    test::resetEnvironment();  // and no configuration store in this directory
    // Confirms the precondition: with no Environment to be had, the notice below cannot have been
    // built with the help of one.
    EXPECT_ANY_THROW(Environment::instance());
    test::ScriptedPam pam;
    showFatalErrorNotice(pam.handle());
    EXPECT_EQ(pam.texts(),
              std::vector<std::string>{notice(
                  "Fatal error",
                  "Brannoc LINUX encountered an error, but you can continue with your login.\nNotify your "
                  "administrator about this error, and to check the system log or the login.log file for details.",
                  45)});
}

// The counterpart of the test above: here an Environment with a custom text does exist, and the
// notice must still leave that text out.
TEST_F(PamConversationTest, TheFatalNoticeCarriesNoCustomText) {
    setCustomText("Call the help desk.");
    test::ScriptedPam pam;
    showFatalErrorNotice(pam.handle());
    ASSERT_EQ(pam.calls().size(), 1U);
    EXPECT_EQ(pam.calls()[0].text.find("Call the help desk."), std::string::npos);
}

// --- Status names ----------------------------------------------------------------------------

TEST(PamStatusName, NamesOfTheHeadersAndUnusualCodes) {
// The # operator takes the argument's spelling before it is expanded, so PAM_SUCCESS becomes {0,
// "PAM_SUCCESS"}. Passing the name through another macro first would turn the text into the
// number.
#define QK_PAM_CODE(name) {name, #name}
    const struct {
        int code;
        const char* name;
    } names[] = {
        QK_PAM_CODE(PAM_SUCCESS),          QK_PAM_CODE(PAM_OPEN_ERR),
        QK_PAM_CODE(PAM_SYMBOL_ERR),       QK_PAM_CODE(PAM_SERVICE_ERR),
        QK_PAM_CODE(PAM_SYSTEM_ERR),       QK_PAM_CODE(PAM_BUF_ERR),
        QK_PAM_CODE(PAM_PERM_DENIED),      QK_PAM_CODE(PAM_AUTH_ERR),
        QK_PAM_CODE(PAM_CRED_INSUFFICIENT), QK_PAM_CODE(PAM_AUTHINFO_UNAVAIL),
        QK_PAM_CODE(PAM_USER_UNKNOWN),     QK_PAM_CODE(PAM_MAXTRIES),
        QK_PAM_CODE(PAM_NEW_AUTHTOK_REQD), QK_PAM_CODE(PAM_ACCT_EXPIRED),
        QK_PAM_CODE(PAM_SESSION_ERR),      QK_PAM_CODE(PAM_CRED_UNAVAIL),
        QK_PAM_CODE(PAM_CRED_EXPIRED),     QK_PAM_CODE(PAM_CRED_ERR),
        QK_PAM_CODE(PAM_NO_MODULE_DATA),   QK_PAM_CODE(PAM_CONV_ERR),
        QK_PAM_CODE(PAM_AUTHTOK_ERR),      QK_PAM_CODE(PAM_AUTHTOK_RECOVERY_ERR),
        QK_PAM_CODE(PAM_AUTHTOK_LOCK_BUSY), QK_PAM_CODE(PAM_AUTHTOK_DISABLE_AGING),
        QK_PAM_CODE(PAM_TRY_AGAIN),        QK_PAM_CODE(PAM_IGNORE),
        QK_PAM_CODE(PAM_ABORT),            QK_PAM_CODE(PAM_AUTHTOK_EXPIRED),
        QK_PAM_CODE(PAM_MODULE_UNKNOWN),
    };
#undef QK_PAM_CODE
    // One mark for each code from 0 to 28. The range checks in the loop are fatal because the code
    // is then used as an index.
    std::vector<bool> seen(29, false);
    for (const auto& n : names) {
        ASSERT_GE(n.code, 0);
        ASSERT_LT(n.code, 29);
        seen[static_cast<std::size_t>(n.code)] = true;
        EXPECT_EQ(pamStatusName(n.code), n.name);
    }
    // Proves that the table has no gap: a name left out, or two names with one value, would leave
    // a mark unset.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 29);
    // The smallest int is written as a subtraction because 2147483648 does not fit an int; the
    // literal would have a wider type and the list could not be deduced.
    for (const int code : {PAM_BAD_ITEM, PAM_CONV_AGAIN, PAM_INCOMPLETE, 31, -1, -2147483647 - 1}) {
        EXPECT_EQ(pamStatusName(code), "Unusual pam status code: " + std::to_string(code));
    }
}

}  // namespace
}  // namespace qk

// --- Console flavour ---------------------------------------------------------------------------

namespace qk {
namespace {

TEST(ConsoleFlavour, AsksForTheNumberedMenuAndLogsNoBanner) {
    EXPECT_FALSE(graphicalModule());
    // The level is set explicitly, so that the empty capture does not depend on a level left by
    // another test.
    log::setLevel(log::XTRCE);
    test::CaptureStderr capture;
    logModuleFlavourBanner();
    EXPECT_EQ(capture.release(), "");
}

}  // namespace
}  // namespace qk
