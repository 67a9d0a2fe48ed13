// The graphical module's conversation: unframed notices and its banner warning.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log/Log.h"
#include "pam/ModuleFlavour.h"
#include "pam/PamConversation.h"
#include "records/Environment.h"
#include "tests/services/settings/preferences/PreferencesTestSupport.h"
#include "tests/support/CaptureStderr.h"
#include "tests/support/ScriptedPam.h"

namespace qk {
namespace {

// Checks the texts that the message functions hand to the PAM conversation and the warning that
// the banner writes to the log. ScriptedPam records each conversation call, so style and text can
// be compared exactly, without a PAM stack. The fixture supplies the environment from which the
// custom error message is read.
class GraphicalConversationTest : public test::PreferencesDirTest {};

TEST_F(GraphicalConversationTest, NoticesAreTheTitleAndTheTextOnTwoLines) {
    env()->configuration.custom_error_message = "Call the help desk.";
    test::ScriptedPam pam;
    // The long title would reveal wrapping or cutting, and the percent signs would come out
    // changed if the text were ever used as a format string.
    showMessage(pam.handle(), std::string(100, 'T'), "100% %s%n%x");
    showErrorMessage(pam.handle(), 1425);
    ASSERT_EQ(pam.calls().size(), 2U);
    for (const test::PamCall& call : pam.calls()) EXPECT_EQ(call.style, PAM_TEXT_INFO);
    EXPECT_EQ(pam.calls()[0].text, std::string(100, 'T') + "\n100% %s%n%x");
    EXPECT_EQ(pam.calls()[1].text, "Failed\nCall the help desk.\r\nInternal error.");
}

TEST_F(GraphicalConversationTest, TheFatalNoticeIsUnframedToo) {
    // The environment is dropped first, because this notice has to be produced without it.
    test::resetEnvironment();
    test::ScriptedPam pam;
    showFatalErrorNotice(pam.handle());
    EXPECT_EQ(pam.texts(), std::vector<std::string>{
                               "Fatal error\nBrannoc LINUX encountered an error, but you can continue with your "
                               "login.\nNotify your administrator about this error, and to check the system log or "
                               "the login.log file for details."});
}

TEST(GraphicalFlavour, AsksForTheGraphicalMenuAndWarnsInItsBanner) {
    EXPECT_TRUE(graphicalModule());
    // The level has to let WARN through before the banner is logged, or the capture would hold
    // nothing to find.
    log::setLevel(log::WARN);
    test::CaptureStderr capture;
    logModuleFlavourBanner();
    const std::string lines = capture.release();
    EXPECT_NE(lines.find("WARN"), std::string::npos) << lines;
    EXPECT_NE(lines.find("PAM module on UI mode, experience will be limited\r\n"), std::string::npos) << lines;
}

}  // namespace
}  // namespace qk
