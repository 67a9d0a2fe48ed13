/*
 * Drives the text menu and the graphical menu through a scripted PAM conversation and checks the
 * exact texts sent and the capability picked. ScriptedPam hands out its answers in order and
 * records the calls; show() sends the list, and getUserSelection() then prompts until an answer is
 * accepted, the default applies or the menu gives up. The numbering is the heart of it: the text
 * menu folds questions and keys into shared lines, while the graphical one groups methods by
 * device and leaves questions and keys out. The last tests cover line wrapping, number parsing and
 * construction.
 */
#include "pam/Menu.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/error/Exception.h"
#include "records/CapabilityOption.h"
#include "records/Configuration.h"
#include "records/Environment.h"
#include "tests/support/ScriptedPam.h"

namespace qk {
namespace {

using test::answer;
using ::testing::ElementsAre;

// The en dash in UTF-8. The graphical menu prints it between group and method number, yet it is
// refused when typed as an answer.
const std::string kDash = "\xE2\x80\x93";

// Takes the type before the name, whereas the Capability constructor wants the name first;
// swapping them would compile, since both are strings.
Capability cap(const std::string& id, const std::string& type, const std::string& name,
               const std::string& tokenType = "") {
    return Capability(id, name, type, tokenType, 0);
}
// Expected labels come from the same builder the product uses, so these tests pin the layout of
// the menus and not the wording of the labels.
std::string label(const Capability& c) { return buildCapabilityOption(c).menuText; }
std::string shortLabel(const Capability& c) { return buildCapabilityOption(c).shortLabel; }

class MenuTest : public ::testing::Test {
protected:
    void SetUp() override {
        Configuration c;
        // The expected texts below are English, so the locale is fixed here.
        c.lang_locale = "en_US";
        test::installEnvironment(c);
    }
    void TearDown() override { test::resetEnvironment(); }
    // The prompts and information texts after the first call (the menu itself).
    static std::vector<std::string> after(const std::vector<std::string>& texts) {
        // Skips the first element without a check, so texts must hold at least one entry.
        return std::vector<std::string>(texts.begin() + 1, texts.end());
    }
};

TEST_F(MenuTest, CliListsEveryMethodAndSharesOneLineForTheQuestionsAndOneForTheKeys) {
    const Capability s1 = cap("s1", "sms", "+15551234567");
    const Capability k1 = cap("k1", "kbq", "First pet?");
    const Capability f1 = cap("f1", "fido2", "Key A");
    const Capability k2 = cap("k2", "kbq", "Street?");
    const Capability s2 = cap("s2", "sms", "+15550009999");
    const Capability f2 = cap("f2", "fido2", "Key B");
    // The percent signs must come out unchanged; a name used as a format string would garble the
    // line or crash.
    const Capability s3 = cap("s3", "push", "%n%s%x phone");
    test::ScriptedPam pam({answer("2")});
    MenuCLI menu(pam.handle(), {s1, k1, f1, k2, s2, f2, s3}, s2);
    menu.show();
    ASSERT_EQ(pam.calls().size(), 1u);
    EXPECT_EQ(pam.calls()[0].style, PAM_TEXT_INFO);
    // Phone numbers are masked down to their last four characters, so twelve characters become
    // eight signs and "4567"; the push name is shown in full.
    EXPECT_EQ(pam.calls()[0].text, "List of two-factor authentication methods\n\n"
                                   "1. ########4567 - " + label(s1) + "\n"
                                   "2. " + label(k1) + "\n"
                                   "3. " + label(f1) + "\n"
                                   "4. ########9999 - " + label(s2) + "\n"
                                   "5. %n%s%x phone - " + label(s3) + "\n");
    EXPECT_EQ(menu.getUserSelection(), k1) << "the shared line answers its first question";
    EXPECT_EQ(pam.calls().back().text, "\nEnter the method number [4]: ");
    EXPECT_EQ(pam.calls().back().style, PAM_PROMPT_ECHO_ON);
}

TEST_F(MenuTest, CliAsksAgainUntilAValidAnswerAndTakesTheDefaultOnlyWhenListed) {
    const std::vector<Capability> list = {cap("a", "sms", "+15551234567"), cap("b", "email", "bob@example.com")};
    {
        // Six answers are refused: zero, a negative number, a word, a number past the two entries,
        // a range and a number with a trailing letter. The empty seventh takes the default, which
        // gives one menu and seven prompts, eight calls in all.
        test::ScriptedPam pam({answer("0"), answer("-1"), answer("word"), answer("3"), answer("2" + kDash + "3"),
                               answer("2x"), answer("")});
        MenuCLI menu(pam.handle(), list, list[1]);
        menu.show();
        EXPECT_EQ(menu.getUserSelection(), list[1]);
        EXPECT_EQ(pam.calls().size(), 8u);
        EXPECT_EQ(pam.calls().back().text, "\nEnter the method number [2]: ");
    }
    {
        // The last used capability is not offered: no default, an empty answer asks again.
        test::ScriptedPam pam({answer(""), answer("1")});
        MenuCLI menu(pam.handle(), list, cap("gone", "sms", "+10000000000"));
        menu.show();
        EXPECT_EQ(menu.getUserSelection(), list[0]);
        EXPECT_THAT(after(pam.texts()), ElementsAre("\nEnter the method number: ", "\nEnter the method number: "));
    }
    {
        test::ScriptedPam pam;  // no answer: the conversation fails
        MenuCLI menu(pam.handle(), list, std::nullopt);
        try {
            // Called without show(), so the failing prompt is the first thing the conversation
            // sees.
            menu.getUserSelection();
            ADD_FAILURE() << "no exception";
        } catch (const PAMServiceException& e) {
            EXPECT_EQ(e.code(), 3);
            EXPECT_STREQ(e.what(), "PAMServiceException: Unable to return user capability selected option.");
        }
    }
}

TEST_F(MenuTest, GuiGroupsTheMethodsOfOneDevice) {
    const Capability sms = cap("s", "sms", "+15551234567");
    const Capability call = cap("c", "call", "+15551234567");
    const Capability mail = cap("m", "email", "bob@example.com");
    const Capability other = cap("o", "push", "Phone of Bob");
    // The two methods of one phone number are separated by other entries and must still end up in
    // one group, placed where the first of them stands. The question and the key take no number.
    const std::vector<Capability> list = {sms, cap("k", "kbq", "Pet?"), mail, call, cap("f", "fido2", "Key"), other};
    // The first answer uses the en dash and is refused; "1 2" then names group 1, method 2, the
    // call.
    test::ScriptedPam pam({answer(" 2" + kDash + "3"), answer("1 2")});
    MenuGUI menu(pam.handle(), list, call);
    menu.show();
    const std::string group1 = "(1)  +15551234567 :   " + kDash + "1. " + shortLabel(sms) + "  " + kDash + "2. " +
                               shortLabel(call) + " ";
    std::string expectedList;
    // Each group is wrapped on its own before the pieces are joined, so it starts on a new line.
    // The phone number is not masked here, but the mail address is.
    for (const std::string& t : {group1, "(2)  b**@example.com :  " + label(mail), "(3)  Phone of Bob :  " + label(other)}) {
        expectedList += wrapMenuText(t);
    }
    const std::string header = wrapMenuText("Type method as 1 or 1" + kDash + "2. Or press Enter to use Default value.");
    EXPECT_EQ(pam.texts()[0], header + "\n" + expectedList);
    // The accepted answer equals the default; the prompts checked below show that it came from the
    // second question.
    EXPECT_EQ(menu.getUserSelection(), call);
    // The en dash is no separator: that answer is asked again after the menu is shown again, once.
    EXPECT_THAT(after(pam.texts()), ElementsAre("Enter method [Default: 1" + kDash + "2]: ", pam.texts()[0],
                                                "Enter method [Default: 1" + kDash + "2]: "));
}

TEST_F(MenuTest, GuiAnswers) {
    // Gives three groups: 1 is the push phone, 2 holds sms and call for the same number, and 3 is
    // the yubikey.
    const std::vector<Capability> list = {cap("p", "push", "Phone A"), cap("s", "sms", "+15550001111"),
                                          cap("c", "call", "+15550001111"), cap("y", "yubikey", "YK 1")};
    struct Case {
        const char* answer;
        const char* id;  // nullptr: asked again
    };
    // A bare group number picks the group's first method, so "2" is s and "2-2" is c. "1-2" is
    // refused because group 1 has one method, and the empty answer because there is no default.
    const Case cases[] = {{"2", "s"}, {"2-2", "c"}, {"2 2", "c"}, {"  2 - 2 ", "c"}, {"3", "y"}, {"1-1", "p"},
                          {"1-2", nullptr}, {"4", nullptr}, {"0", nullptr}, {"2-2-1", nullptr}, {"+2", nullptr},
                          {"", nullptr}};
    for (const Case& c : cases) {
        // The "3" is used only when the first answer is refused, and it then selects y.
        test::ScriptedPam pam({answer(c.answer), answer("3")});
        MenuGUI menu(pam.handle(), list, std::nullopt);
        menu.show();
        EXPECT_EQ(menu.getUserSelection().capability_id, c.id ? c.id : "y") << "'" << c.answer << "'";
        // An accepted answer takes the menu and one prompt; a refused one adds the menu and a
        // prompt again, four calls. This also tells the accepted "3" from the fallback to y.
        EXPECT_EQ(pam.calls().size(), c.id ? 2u : 4u) << "'" << c.answer << "'";
    }
}

TEST_F(MenuTest, GuiWithoutListedDefaultAndWithOnlyUnofferedMethods) {
    const std::vector<Capability> list = {cap("p", "push", "Phone A")};
    test::ScriptedPam pam({answer(""), answer("1")});
    MenuGUI menu(pam.handle(), list, cap("gone", "push", "Phone Z"));
    menu.show();
    // Without a usable default the header leaves out the sentence about pressing Enter.
    EXPECT_EQ(pam.texts()[0], wrapMenuText("Type method as 1 or 1" + kDash + "2.") + "\n" +
                                  wrapMenuText("(1)  Phone A :  " + label(list[0])));
    EXPECT_EQ(menu.getUserSelection(), list[0]) << "an empty answer never picks the unlisted capability";
    EXPECT_EQ(pam.texts()[1], "Enter method: ");

    test::ScriptedPam only;
    MenuGUI unoffered(only.handle(), {cap("k", "kbq", "Pet?"), cap("f", "fido2", "Key")}, std::nullopt);
    unoffered.show();
    // Questions and keys are not offered here, so only the header remains, with no group after it.
    EXPECT_EQ(only.texts()[0], wrapMenuText("Type method as 1 or 1" + kDash + "2.") + "\n");
}

// A conversation that only ever gives refused answers is not asked for ever: after ten new
// questions both menus end as a failed prompt does.
TEST_F(MenuTest, RefusedAnswersEndTheMenuAfterTenNewQuestions) {
    const std::vector<Capability> list = {cap("a", "sms", "+15551234567")};
    for (const bool graphical : {false, true}) {
        SCOPED_TRACE(graphical ? "GUI" : "CLI");
        // Fifty answers are far more than the menu may use, so it ends through its own limit and
        // not because the script runs dry.
        test::ScriptedPam pam(std::vector<test::ConversationStep>(50, answer("0")));
        const std::shared_ptr<Menu> menu = createMenu(pam.handle(), list, std::nullopt, graphical);
        try {
            menu->getUserSelection();
            ADD_FAILURE() << "no exception";
        } catch (const PAMServiceException& e) {
            EXPECT_EQ(e.code(), 3);
        }
        std::size_t prompts = 0;
        // Counts prompts only, since the graphical menu also sends its list again between
        // questions.
        for (const test::PamCall& call : pam.calls()) prompts += call.style == PAM_PROMPT_ECHO_ON ? 1 : 0;
        // The first question plus ten new ones.
        EXPECT_EQ(prompts, 11u);
    }
}

TEST(MenuText, WrapsAtFiftyColumns) {
    const std::string fifty(50, 'a');
    struct Case {
        std::string in;
        std::string out;
    };
    // Lines break at blanks, and the blanks at the break or at the end are dropped. 45 characters,
    // a blank and 10 more would make 56, so the second word moves down; 60 characters without a
    // blank are cut at 50.
    const Case cases[] = {
        {"", ""},
        {"short text  ", "short text\n"},
        {fifty, fifty + "\n"},
        {fifty + "   next", fifty + "\nnext\n"},
        {std::string(45, 'b') + " cccccccccc", std::string(45, 'b') + "\ncccccccccc\n"},
        {std::string(40, 'b') + "   " + std::string(20, 'c'), std::string(40, 'b') + "\n" + std::string(20, 'c') + "\n"},
        {std::string(60, 'd'), std::string(50, 'd') + "\n" + std::string(10, 'd') + "\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(wrapMenuText(c.in), c.out) << "'" << c.in << "'";
    EXPECT_EQ(menuNumber("12"), 12);
    // The literal is split before the 3 because a hex escape takes in every hex digit that follows
    // it. The last entry is too large for an integer and must give no value rather than a wrapped
    // one.
    for (const char* bad : {"", " 1", "1 ", "+1", "-1", "2\xE2\x80\x93" "3", "99999999999999999999"}) {
        EXPECT_FALSE(menuNumber(bad).has_value()) << bad;
    }
}

TEST_F(MenuTest, FactoryAndConstruction) {
    test::ScriptedPam pam;
    const std::vector<Capability> list = {cap("p", "push", "Phone A")};
    // The temporary menu lives until the end of this statement, so the cast pointer may be tested
    // here but not kept.
    EXPECT_NE(dynamic_cast<MenuGUI*>(createMenu(pam.handle(), list, std::nullopt, true).get()), nullptr);
    EXPECT_NE(dynamic_cast<MenuCLI*>(createMenu(pam.handle(), list, std::nullopt, false).get()), nullptr);
    try {
        MenuCLI menu(nullptr, list, std::nullopt);
        ADD_FAILURE();
    } catch (const Exception& e) {
        // The message names qk::Menu although a MenuCLI was being built; the empty list below is
        // reported in the same way for a MenuGUI.
        EXPECT_STREQ(e.what(), "Object of type: qk::Menu cannot be created: empty pam handler");
    }
    try {
        MenuGUI menu(pam.handle(), {}, std::nullopt);
        ADD_FAILURE();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Object of type: qk::Menu cannot be created: empty capability list");
    }
}

}  // namespace
}  // namespace qk
