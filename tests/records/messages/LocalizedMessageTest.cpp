/*
 * Checks the texts shown to the user: catalog messages looked up by number and filled with
 * arguments, and the administrator's custom text joined before or after a message. The functions
 * under test take no configuration; they get it from the Environment, so a test installs one
 * before it calls them. Where none is installed and no store exists, the call throws.
 */
#include "records/LocalizedMessage.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "core/error/ComponentExceptions.h"
#include "records/Configuration.h"
#include "records/Environment.h"
#include "tests/services/settings/kvstore/StoreTestSupport.h"

namespace qk {
namespace {

// Runs in the working-directory mode inside a temporary directory, so that a call without an
// installed Environment looks for the configuration store there, never under /opt.
class LocalizedMessageTest : public test::StoreDirTest {
protected:
    // The installed Environment is dropped first, while the base fixture's directory is still in
    // place, so that no test inherits the custom text of the one before.
    void TearDown() override {
        test::resetEnvironment();
        test::StoreDirTest::TearDown();
    }
    // Installs an Environment whose configuration differs between tests only in the custom text.
    static void installWithCustomText(const std::string& custom) {
        Configuration c;
        c.conf_version = 11;
        c.lang_locale = "en_US";
        c.custom_error_message = custom;
        test::installEnvironment(c);
    }
};

TEST_F(LocalizedMessageTest, FormatsFromTheEnvironmentsCatalog) {
    installWithCustomText("");
    EXPECT_EQ(getLocalizedMessage(344), "Unknown error.");
    EXPECT_EQ(getLocalizedMessage(54, "+1 555 0100"), "We sent a passcode to +1 555 0100");
    EXPECT_EQ(getLocalizedMessage(122, "A", "phone"), "Tap 'A' character on your phone");
    // Format specifiers inside an argument are plain data: they must come out unchanged and not be
    // expanded a second time.
    const std::string data = "%s%n%x";
    EXPECT_EQ(getLocalizedMessage(54, data.c_str()), "We sent a passcode to %s%n%x");
    // A number outside the catalog throws, with or without arguments.
    EXPECT_THROW(getLocalizedMessage(374), std::out_of_range);
    EXPECT_THROW(getLocalizedMessage(-1, "x"), std::out_of_range);
}

TEST_F(LocalizedMessageTest, FailuresOfBuildingTheEnvironmentPassOn) {
    // No installed Environment and no configuration store.
    EXPECT_THROW(getLocalizedMessage(344), ConfigurationDBException);
    // Both need the custom text from the Environment, so they throw too and do not fall back to
    // returning the text unchanged.
    EXPECT_THROW(appendCustomErrorMessage("x"), ConfigurationDBException);
    EXPECT_THROW(prependCustomErrorMessage("x"), ConfigurationDBException);
}

TEST_F(LocalizedMessageTest, AppendPutsTheCustomTextOnALineAfterTheTrimmedText) {
    // Trailing blanks and newlines of the text give way to one CR LF, while the custom text keeps
    // its own blanks. An empty text gets no line break, and an empty custom text leaves the text
    // wholly untouched.
    const struct {
        const char* custom;
        const char* text;
        const char* result;
    } cases[] = {
        {"Call the help desk.", "Login failed.  ", "Login failed.\r\nCall the help desk."},
        {"Call the help desk.", "", "Call the help desk."},
        {"  Call the help desk. ", "Login failed.\n", "Login failed.\r\n  Call the help desk. "},
        {"", "Login failed.  ", "Login failed.  "},
    };
    for (const auto& c : cases) {
        installWithCustomText(c.custom);
        EXPECT_EQ(appendCustomErrorMessage(c.text), c.result) << "custom '" << c.custom << "' text '" << c.text << "'";
    }
}

TEST_F(LocalizedMessageTest, PrependPutsTheTrimmedCustomTextFirst) {
    // Here the custom text is trimmed at both ends and the text is kept as it is. Unlike
    // appending, an empty text still leaves the CR LF after the custom text.
    const struct {
        const char* custom;
        const char* text;
        const char* result;
    } cases[] = {
        {"  Call the help desk.\t ", "Login failed.", "Call the help desk.\r\nLogin failed."},
        {"Call the help desk.", "Login failed.  ", "Call the help desk.\r\nLogin failed.  "},
        {"Call the help desk.", "", "Call the help desk.\r\n"},
        {"", "  Login failed.  ", "  Login failed.  "},
    };
    for (const auto& c : cases) {
        installWithCustomText(c.custom);
        EXPECT_EQ(prependCustomErrorMessage(c.text), c.result) << "custom '" << c.custom << "' text '" << c.text << "'";
    }
}

}  // namespace
}  // namespace qk
