/*
 * Checks how verbosity arguments are taken out of a command line and turned into the process-wide
 * log level. The parse helper builds an argument vector like the one main receives, calls
 * parseVerbosityOptions on it and returns what is left together with the level. Since the level is
 * global, each test that changes it saves the old value first and restores it at the end.
 */
#include "tools/setup-helper/Verbosity.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log/Log.h"

namespace setup_helper {
namespace {

struct Parsed {
    std::vector<std::string> kept;  // argv[1..argc-1] after the call
    int level = -1;
    // True when the shortened vector still ends in a null pointer, as argv does in main.
    bool nullAfterKept = false;
};

// Takes the arguments by value because the parser gets writable pointers into these strings.
Parsed parse(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "setup-helper");
    std::vector<char*> argv;
    // The pointers stay valid only while `arguments` is not resized, so the program name is
    // inserted before this loop.
    for (std::string& item : arguments) argv.push_back(item.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(arguments.size());
    // A level that no case sets, so that "set on every run" shows.
    qk::log::setLevel(qk::log::WARN);
    parseVerbosityOptions(argc, argv.data());
    Parsed parsed;
    // argc was passed by reference and now holds the reduced count.
    for (int i = 1; i < argc; ++i) parsed.kept.emplace_back(argv[static_cast<size_t>(i)]);
    parsed.nullAfterKept = argv[static_cast<size_t>(argc)] == nullptr;
    parsed.level = qk::log::getLevel();
    return parsed;
}

TEST(ParseVerbosityOptions, RemovesWholeVerbosityArgumentsAndSetsTheLevelFromTheirLetters) {
    const int saved = qk::log::getLevel();
    struct Case {
        std::vector<std::string> arguments;
        std::vector<std::string> kept;
        int level;
    };
    // Letters are summed over all arguments and capped: "-v" and "-vv" around "/x" make three and
    // give XTRCE, and twelve letters give the same.
    const Case cases[] = {
        {{}, {}, qk::log::OFF},
        {{"validate_config"}, {"validate_config"}, qk::log::OFF},
        {{"-v"}, {}, qk::log::DEBUG},
        {{"-vv", "validate_config"}, {"validate_config"}, qk::log::TRACE},
        {{"validate_config", "-vv"}, {"validate_config"}, qk::log::TRACE},
        {{"-v", "validate_config", "-v"}, {"validate_config"}, qk::log::TRACE},
        {{"-vvv", "write_config", "/x"}, {"write_config", "/x"}, qk::log::XTRCE},
        {{"-v", "-vvv", "write_config"}, {"write_config"}, qk::log::XTRCE},
        {{"-vvvvvvvvvvvv"}, {}, qk::log::XTRCE},
        // Not verbosity arguments: they stay, in their order, and count no letter.
        {{"-V", "--v", "-vx", "-", "-vV", "v", "-v-v", ""}, {"-V", "--v", "-vx", "-", "-vV", "v", "-v-v", ""},
         qk::log::OFF},
        {{"write_config", "-v", "/x", "-vv", "third"}, {"write_config", "/x", "third"}, qk::log::XTRCE},
    };
    for (const Case& c : cases) {
        std::string name;
        for (const std::string& a : c.arguments) name += "[" + a + "]";
        SCOPED_TRACE(name);
        const Parsed parsed = parse(c.arguments);
        EXPECT_EQ(parsed.kept, c.kept);
        EXPECT_TRUE(parsed.nullAfterKept);
        EXPECT_EQ(parsed.level, c.level);
    }
    qk::log::setLevel(saved);
}

TEST(ParseVerbosityOptions, AnEmptyArgumentVectorIsLeftAsItIs) {
    // setLevel returns the previous level.
    const int saved = qk::log::setLevel(qk::log::WARN);
    char* argv[] = {nullptr};
    int argc = 0;
    parseVerbosityOptions(argc, argv);
    EXPECT_EQ(argc, 0);
    EXPECT_EQ(argv[0], nullptr);
    // The level is set to OFF even when there is not a single argument to look at.
    EXPECT_EQ(qk::log::getLevel(), qk::log::OFF);
    qk::log::setLevel(saved);
}

TEST(ParseVerbosityOptions, AVeryLongArgumentIsMatchedWithoutARegularExpression) {
    int letters = 0;
    const std::string many = "-" + std::string(200000, 'v');
    EXPECT_TRUE(isVerbosityArgument(many.c_str(), &letters));
    EXPECT_EQ(letters, 200000);
    // One wrong character at the very end spoils the match, so the whole argument has to be read.
    const std::string spoiled = many + "x";
    EXPECT_FALSE(isVerbosityArgument(spoiled.c_str(), &letters));
}

}  // namespace
}  // namespace setup_helper
