/*
 * Runs the console menu's question, loop and pause on scripted text instead of a terminal. Tests
 * that read input first build a Console, which swaps the buffers behind std::cin and std::cout,
 * then call the menu code and compare what was written, which entries ran and what input was left
 * unread. menu() supplies a two-entry menu whose actions count their runs in an array of the
 * caller. The format_message test needs none of this.
 */
#include "tools/pam-configurator/ConsoleMenu.h"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>

namespace qk::pamconf {
namespace {

// Standard input from a text, standard output into a string, for the life of the object.
class Console {
public:
    // The streams are process-wide, so the former buffers are kept for the destructor. Objects
    // alive at the same time would have to end in reverse order.
    explicit Console(const std::string& input) : in_(input) {
        oldIn_ = std::cin.rdbuf(in_.rdbuf());
        oldOut_ = std::cout.rdbuf(out_.rdbuf());
        std::cin.clear();
    }
    // The body runs before in_ and out_ are destroyed, so the streams are never left pointing at
    // dead buffers.
    ~Console() {
        std::cin.rdbuf(oldIn_);
        std::cout.rdbuf(oldOut_);
        std::cin.clear();
    }
    std::string out() const { return out_.str(); }
    // What is left unread.
    std::string rest() {
        std::cin.clear();
        // Reads the buffer itself, so blanks and line feeds are kept. It also consumes them: a
        // second call answers an empty string.
        return std::string(std::istreambuf_iterator<char>(std::cin), {});
    }

private:
    std::istringstream in_;
    std::ostringstream out_;
    std::streambuf* oldIn_;
    std::streambuf* oldOut_;
};

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(ReadChoice, RefusesUntilANumberInRange) {
    struct Case {
        const char* input;
        std::uint64_t answer;
        // How often the question is printed: once per attempt, so the refusals plus one. "9 3"
        // gives 2: 9 is refused, 3 is taken.
        std::size_t prompts;
        const char* rest;
    };
    const Case cases[] = {
        {"7\n0\n", 0, 2, ""},        // above the entries: asked again
        {"x\n3\n", 3, 2, ""},        // no number: the line is dropped
        {"x 2\n3\n", 3, 2, ""},      // ... with whatever else it holds
        {"2 3\n4\n", 2, 1, "4\n"},   // the rest of the taken line is dropped
        {"9 3\n4\n", 3, 2, "4\n"},   // refused, then the next number of the same line
        {"  4\n", 4, 1, ""},
    };
    for (const Case& c : cases) {
        Console console(c.input);
        EXPECT_EQ(read_choice("Pick", 4), c.answer) << c.input;
        EXPECT_EQ(count(console.out(), "Pick: "), c.prompts) << c.input;
        EXPECT_EQ(console.rest(), c.rest) << c.input;
    }
}

TEST(ReadChoice, EndOfInputEndsTheQuestion) {
    // Each input runs out before a number from 0 to 4 comes; "9 9\n" is refused twice first. The
    // end must throw, as asking again could never succeed.
    for (const char* input : {"", "x", "7", "x\n", "9 9\n"}) {
        Console console(input);
        EXPECT_THROW(read_choice("Pick", 4), StandardInputEnded) << input;
    }
}

// The actions keep the bare pointer, so `ran` needs two elements and must outlive the menu.
ConsoleMenu menu(int* ran, bool runOnce) {
    return ConsoleMenu{"Things", "Choose", {{[ran] { ++ran[0]; }, "First"}, {[ran] { ++ran[1]; }, "Second"}}, "Back",
                       runOnce};
}

TEST(RunMenu, ShowsTheMenuByteForByte) {
    int ran[2] = {0, 0};
    Console console("0\n");
    run_menu(menu(ran, false), true);
    const std::string rule(40, '-');
    EXPECT_EQ(console.out(), "\n" + rule + "\nThings: \n\n1. First\n2. Second\n0. Back\n" + rule + "\n\nChoose: ");
}

TEST(RunMenu, RedrawsUntilExitWithoutPause) {
    int ran[2] = {0, 0};
    Console console("2\n1\n2\n0\n");
    run_menu(menu(ran, false), true);
    EXPECT_EQ(ran[0], 1);
    EXPECT_EQ(ran[1], 2);
    // Three choices and the exit make four drawings.
    EXPECT_EQ(count(console.out(), "Things: "), 4u);
    EXPECT_EQ(count(console.out(), "Press <enter>"), 0u);
}

TEST(RunMenu, RunOnceEndsWithThePause) {
    int ran[2] = {0, 0};
    // The empty line answers the pause; the line after it must stay unread.
    Console console("2\n\nleft\n");
    run_menu(menu(ran, true), true);
    EXPECT_EQ(ran[1], 1);
    EXPECT_TRUE(console.out().ends_with("\n\nPress <enter> to continue: ")) << console.out();
    EXPECT_EQ(console.rest(), "left\n");
}

// Without its exit entry 0 is no answer: asked again, the menu not redrawn.
TEST(RunMenu, WithoutExitEntryZeroIsAskedAgain) {
    int ran[2] = {0, 0};
    Console console("0\n0\n1\n\n");
    run_menu(menu(ran, true), false);
    EXPECT_EQ(ran[0], 1);
    EXPECT_EQ(count(console.out(), "Things: "), 1u);
    EXPECT_EQ(count(console.out(), "Choose: "), 3u);
    EXPECT_EQ(console.out().find("0. Back"), std::string::npos);
}

TEST(RunMenu, EndOfInputAtThePauseEndsTheMenu) {
    // Text that ends without a line feed does not count as <enter>. The entry has already run once
    // when the exception comes.
    for (const char* input : {"1\n", "1\nno line end"}) {
        int ran[2] = {0, 0};
        Console console(input);
        EXPECT_THROW(run_menu(menu(ran, true), true), StandardInputEnded) << input;
        EXPECT_EQ(ran[0], 1);
    }
    Console console("");
    EXPECT_THROW(wait_for_enter(), StandardInputEnded);
}

TEST(FormatMessage, PutsTheArgumentInOrKeepsTheFormat) {
    EXPECT_EQ(format_message("PAM service %s enabled", "sshd"), "PAM service sshd enabled");
    EXPECT_EQ(format_message("no directive", "x"), "no directive");   // too many arguments
    EXPECT_EQ(format_message("%s and %s", "x"), "%s and %s");          // too few
    EXPECT_EQ(format_message("100%", "x"), "100%");                    // a broken directive
}

}  // namespace
}  // namespace qk::pamconf
