/*
 * Checks the texts built for a capability: menu line, prompt, short label and device. The builder
 * has two forms, one taking just the capability and one that also takes a symbol and a device name
 * for the symbol push. The texts depend on the configured language, so the fixture installs an
 * en_US environment before each test and resets it afterwards. Types without texts must raise
 * NotFound from both forms.
 */
#include "records/CapabilityOption.h"

#include <gtest/gtest.h>

#include <string>

#include "core/error/Exception.h"
#include "records/Configuration.h"
#include "records/Environment.h"

namespace qk {
namespace {

class CapabilityOptionTest : public testing::Test {
protected:
    // The expected strings are the English ones, so the locale has to be set before the first
    // option is built.
    void SetUp() override {
        Configuration c;
        c.conf_version = 11;
        c.lang_locale = "en_US";
        test::installEnvironment(c);
    }
    // The environment is shared state outside the fixture; without the reset, this configuration
    // would still be in place for whatever test runs next.
    void TearDown() override { test::resetEnvironment(); }

    // Sets the fields one by one instead of using the constructor that takes them, which would
    // turn an empty oath token type into "totp". The builder thus sees exactly the token type
    // written in the table.
    static Capability capability(const std::string& type, const std::string& tokenType,
                                 const std::string& name = "+1 555 0100") {
        Capability c;
        c.capability_id = "id-1";
        c.name = name;
        c.type = type;
        c.token_type = tokenType;
        return c;
    }
};

TEST_F(CapabilityOptionTest, TextsByTypeAndTokenType) {
    const std::string passcode = "Enter passcode";
    // One row per combination. An empty prompt belongs to types that have no text to ask for input
    // here, such as kbq and push_accept. Token types match exactly, with a fallback: only "hotp"
    // gets the untimed oath texts, so "HOTP" reads as timed, and "Email_link" falls to the SMS
    // link texts. The "%s%n" row shows that a token type placed inside a text is not read as a
    // format.
    const struct {
        const char* type;
        const char* tokenType;
        const char* menu;
        std::string prompt;
        const char* label;
        const char* device;  // nullptr: the capability's own name
    } cases[] = {
        {"call", "", "Receive passcode from voice call", passcode, "Passcode from voice call", nullptr},
        {"sms", "", "Receive passcode from SMS/Text", passcode, "Passcode from SMS/Text", nullptr},
        {"email", "", "Receive passcode from email", passcode, "Passcode", nullptr},
        {"oath", "hotp", "Enter passcode", passcode, "Passcode", nullptr},
        {"oath", "totp", "Enter timed passcode from app", passcode, "Timed passcode", nullptr},
        {"oath", "HOTP", "Enter timed passcode from app", passcode, "Timed passcode", nullptr},
        {"help_desk", "", "Contact the help desk", passcode, "Contact the help desk", nullptr},
        {"yubikey", "", "Enter passcode from Yubikey device", passcode, "Passcode", "Yubikey"},
        {"pin", "", "Enter Personal identification number (PIN)", passcode, "Personal identification number (PIN)",
         "PIN"},
        {"push", "", "Passcode from app notification", passcode, "Passcode from notification", nullptr},
        {"kbq", "", "Answer Security Questions", "", "Answer Security Questions", nullptr},
        {"push_accept", "", "Accept login notification on app", "", "Accept login notification", nullptr},
        {"push_accept_symbol", "", "Accept login notification on app", "", "Accept login notification", nullptr},
        {"push_accept_biometric", "fingerprint", "Use fingerprint recognition on mobile", "",
         "Use fingerprint recognition", nullptr},
        {"push_accept_biometric", "%s%n", "Use %s%n recognition on mobile", "", "Use %s%n recognition", nullptr},
        // An e-mail link shows the e-mail texts whether its token type is "email_link" or "email".
        {"push_accept_link", "email_link", "Receive login request link from email", passcode, "Login request link",
         nullptr},
        {"push_accept_link", "email", "Receive login request link from email", passcode, "Login request link",
         nullptr},
        {"push_accept_link", "sms_link", "Receive login request link from SMS/text", passcode,
         "Login request link from SMS/text", nullptr},
        {"push_accept_link", "Email_link", "Receive login request link from SMS/text", passcode,
         "Login request link from SMS/text", nullptr},
        {"fido2", "", "Use registered security key or device", "Enter your security PIN:",
         "Use registered security key or device", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + "/" + c.tokenType);
        // The device text is the name as it stands, never the masked form of the menus.
        const CapabilityOption option = buildCapabilityOption(capability(c.type, c.tokenType, "jane@example.com"));
        EXPECT_EQ(option.menuText, c.menu);
        EXPECT_EQ(option.prompt, c.prompt);
        // The builder does not number the options; -1 holds for every row.
        EXPECT_EQ(option.index, -1);
        EXPECT_EQ(option.shortLabel, c.label);
        // An address is used as the name because masking would show: for the email type the masked
        // form would be "j***@example.com". Only yubikey and pin replace the name with a fixed
        // text.
        EXPECT_EQ(option.deviceText, c.device ? c.device : "jane@example.com");
    }
}

TEST_F(CapabilityOptionTest, TheSecondFormChangesOnlyTheSymbolPushPrompt) {
    // The symbol and the device name go into the prompt only. The device text still comes from the
    // capability, "+1 555 0100", and not from the "phone" argument.
    const CapabilityOption symbol = buildCapabilityOption(capability("push_accept_symbol", ""), "A", "phone");
    EXPECT_EQ(symbol.prompt, "Tap 'A' character on your phone and press ENTER.");
    EXPECT_EQ(symbol.menuText, "Accept login notification on app");
    EXPECT_EQ(symbol.shortLabel, "Accept login notification");
    EXPECT_EQ(symbol.deviceText, "+1 555 0100");

    // For other types the extra arguments must have no effect: "sms" keeps its passcode prompt,
    // "fido2" its PIN prompt and "push_accept" its empty one.
    for (const char* type : {"push_accept", "sms", "fido2"}) {
        const CapabilityOption second = buildCapabilityOption(capability(type, ""), "A", "phone");
        const CapabilityOption first = buildCapabilityOption(capability(type, ""));
        EXPECT_EQ(second.prompt, first.prompt) << type;
        EXPECT_EQ(second.menuText, first.menuText) << type;
    }
}

// The lookup takes neither a token type ("totp"), another letter case ("SMS") nor a shortened type
// ("fido") as a match. An empty type has a message of its own, since there is no name to put after
// "Error with".
TEST_F(CapabilityOptionTest, EmptyAndUnknownTypesAreNotFound) {
    const struct {
        const char* type;
        const char* what;
    } cases[] = {
        {"", "Empty capability: Item not found"},
        {"totp", "Error with totp: Item not found"},
        {"SMS", "Error with SMS: Item not found"},
        {"fido", "Error with fido: Item not found"},
    };
    for (const auto& c : cases) {
        try {
            buildCapabilityOption(capability(c.type, "totp"));
            // Reached only when the builder returns normally. Without it, a missing exception
            // would pass unnoticed, because the checks on text and code sit in the handler.
            ADD_FAILURE() << "no exception for '" << c.type << "'";
        } catch (const NotFound& e) {
            EXPECT_EQ(std::string(e.what()), c.what);
            EXPECT_EQ(e.code(), 1024);
        }
        // The form with symbol and device name must refuse the same types, also with an empty
        // token type.
        EXPECT_THROW(buildCapabilityOption(capability(c.type, ""), "A", "phone"), NotFound) << c.type;
    }
}

}  // namespace
}  // namespace qk
