/*
 * Checks the daemon settings purely as text: the block for each login method, the choice between
 * the two forms, and how the settings enter and leave sshd_config. The functions take and return
 * strings, so neither root nor a sandbox is needed. compose_sshd_files first strips settings
 * written earlier, then inserts either an Include line, with the block returned separately as the
 * drop-in, or the block itself between two marker lines. The expected texts are spelled out here
 * instead of being taken from the code under test.
 */
#include "tools/pam-configurator/SshdDaemonSettings.h"

#include <gtest/gtest.h>

#include <string>

namespace qk::pamconf {
namespace {

// Shared start of the blocks for this method; the variants differ only in the lines appended.
// PasswordAuthentication is off although a password is asked for, because the password goes
// through PAM by way of keyboard-interactive.
const std::string kPasswordHead =
    "# Korvane's configuration sshd config password + 2fa\n"
    "UsePAM yes\n"
    "PubkeyAuthentication no\n"
    "PasswordAuthentication no\n"
    "AuthenticationMethods keyboard-interactive\n";
// The comma in AuthenticationMethods makes sshd demand both methods, the key first.
const std::string kKeyHead =
    "# Korvane's configuration sshd config public key + 2fa\n"
    "UsePAM yes\n"
    "PubkeyAuthentication yes\n"
    "PasswordAuthentication no\n"
    "AuthenticationMethods publickey,keyboard-interactive\n";
// Differs from the value above by a blank in place of the comma, which makes the two methods
// alternatives: either one is enough to log in.
const std::string kKeyOrPasswordHead =
    "# Korvane's configuration sshd config public key or (password + 2fa )\n"
    "UsePAM yes\n"
    "PubkeyAuthentication yes\n"
    "PasswordAuthentication no\n"
    "AuthenticationMethods publickey keyboard-interactive\n";
// OpenSSH knows this switch under an older name, here, and a newer one, below. A block can carry
// either or both.
const std::string kC = "ChallengeResponseAuthentication yes\n";
const std::string kK = "KbdInteractiveAuthentication yes\n";
// The same line opens and closes a block, so only the order of the markers tells which is which.
const std::string kMarker = "#### Korvane PAM module customizations ####\n";
const std::string kInclude = "Include \"/etc/ssh/sshd_config.d/00-korvane-sshd.conf\"\n";

// Covers the three methods with three variants each, nine blocks in all. Comparing whole strings
// also fixes the order of the lines.
TEST(SshdBlocks, EveryMethodAndVariantByteForByte) {
    struct Case {
        SshMethod method;
        BlockVariant variant;
        std::string expected;
    };
    const Case cases[] = {
        {SshMethod::Password2fa, BlockVariant::C, kPasswordHead + kC},
        {SshMethod::Password2fa, BlockVariant::K, kPasswordHead + kK},
        {SshMethod::Password2fa, BlockVariant::CK, kPasswordHead + kK + kC},
        {SshMethod::PublicKey2fa, BlockVariant::C, kKeyHead + kC},
        {SshMethod::PublicKey2fa, BlockVariant::K, kKeyHead + kK},
        {SshMethod::PublicKey2fa, BlockVariant::CK, kKeyHead + kK + kC},
        {SshMethod::PublicKeyOrPassword2fa, BlockVariant::C, kKeyOrPasswordHead + kC},
        {SshMethod::PublicKeyOrPassword2fa, BlockVariant::K, kKeyOrPasswordHead + kK},
        // The third method lists the two switches the other way round.
        {SshMethod::PublicKeyOrPassword2fa, BlockVariant::CK, kKeyOrPasswordHead + kC + kK},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(get_sshd_block(c.method, c.variant), c.expected);
    }
}

TEST(SshdBlocks, DropInNamesAndIncludeLine) {
    EXPECT_EQ(get_sshd_include_file_name(), "00-korvane-sshd.conf");
    EXPECT_EQ(get_sshd_drop_in_path(), "/etc/ssh/sshd_config.d/00-korvane-sshd.conf");
    // The function returns the line without its line feed, which the constant includes.
    EXPECT_EQ(get_sshd_include_line() + "\n", kInclude);
}

// Not "8.2 or later": each number is compared on its own.
TEST(SshdBlocks, VersionChoosesTheForm) {
    struct Case {
        std::uint64_t major, minor;
        bool dropIn;
    };
    // The form needs a major number of at least 8 and, separately, a minor number of at least 2.
    // So 9.1 is refused for its minor number although it is newer than 8.2, 10.5 is accepted, and
    // 7.4 is refused for its major number.
    const Case cases[] = {{7, 4, false}, {8, 0, false}, {8, 1, false}, {8, 2, true},  {8, 4, true},
                          {8, 7, true},  {8, 9, true},  {9, 0, false}, {9, 1, false}, {9, 2, true},
                          {10, 0, false}, {10, 1, false}, {10, 5, true}, {8, 0, false}};
    for (const Case& c : cases) {
        EXPECT_EQ(uses_sshd_drop_in(c.major, c.minor), c.dropIn) << c.major << "." << c.minor;
    }
}

// sshd keeps the first value it reads for most keywords, so the settings have to stand ahead of
// the existing ones. Only a "#" in the first column makes a line a comment here; an empty line or
// an indented comment already ends the search.
TEST(SshdFilesText, InsertedBeforeTheFirstLineThatIsNoComment) {
    const std::string block = kPasswordHead + kC;
    struct Case {
        const char* name;
        std::string config;
        std::size_t at;  // number of leading lines kept before the insertion
    };
    const Case cases[] = {
        {"comments then a setting", "# a\n# b\nUsePAM yes\n", 2},
        {"an empty line is a place", "# a\n\n# b\nUsePAM yes\n", 1},
        {"empty first line", "\nUsePAM yes\n", 0},
        {"setting first", "UsePAM yes\n", 0},
        {"indented comment is a place", "# a\n  # b\nUsePAM yes\n", 1},
    };
    for (const Case& c : cases) {
        std::size_t split = 0;
        // Each round moves split just past the next line feed. For "# a\n# b\nUsePAM yes\n" with
        // at = 2 it goes from 0 to 4 to 8, the start of the UsePAM line. With at = 0 the head
        // stays empty.
        for (std::size_t i = 0; i < c.at; ++i) split = c.config.find('\n', split) + 1;
        const std::string head = c.config.substr(0, split);
        const std::string tail = c.config.substr(split);

        const auto dropIn = compose_sshd_files(c.config, block, true);
        ASSERT_TRUE(dropIn) << c.name;
        EXPECT_EQ(dropIn->sshdConfig, head + kInclude + tail) << c.name;
        EXPECT_EQ(dropIn->dropIn, block) << c.name;

        // Same place as the drop-in form, but the block goes into the file itself and no drop-in
        // text is returned.
        const auto inFile = compose_sshd_files(c.config, block, false);
        ASSERT_TRUE(inFile) << c.name;
        EXPECT_EQ(inFile->sshdConfig, head + kMarker + block + kMarker + tail) << c.name;
        EXPECT_FALSE(inFile->dropIn) << c.name;
    }
}

TEST(SshdFilesText, NoPlaceInEmptyOrCommentOnlyText) {
    // Without a line to insert before, the result is empty in both forms; the settings are not
    // appended at the end instead.
    for (const std::string config : {"", "# only\n#UsePAM yes\n", "# no final line feed"}) {
        EXPECT_FALSE(compose_sshd_files(config, kKeyHead + kC, true)) << config;
        EXPECT_FALSE(compose_sshd_files(config, kKeyHead + kC, false)) << config;
    }
    // Our own lines are taken out first, so a file of nothing else has no place either.
    EXPECT_FALSE(compose_sshd_files(kInclude + kMarker + "UsePAM yes\n" + kMarker, kKeyHead + kC, true));
}

TEST(SshdFilesText, CarriageReturnsStayAndAFinalLineFeedIsAdded) {
    // Mixed line ends on purpose: two lines end in CR LF and the last has no line end. The
    // inserted line gets a bare line feed whatever its neighbours use.
    const std::string config = "# c\r\nUsePAM yes\r\nX11Forwarding no";
    const auto files = compose_sshd_files(config, kKeyHead + kC, true);
    ASSERT_TRUE(files);
    EXPECT_EQ(files->sshdConfig, "# c\r\n" + kInclude + "UsePAM yes\r\nX11Forwarding no\n");
}

// A method chosen again, or after another method, or after an OpenSSH upgrade across the form
// test, leaves exactly one copy of the settings in one form.
TEST(SshdFilesText, RepeatedWritesNeverNestOrPileUp) {
    const std::string stock = "# c\nUsePAM yes\n";
    const std::string first = kPasswordHead + kC;
    const std::string second = kKeyHead + kC;
    // The four combinations include both changes of form, from drop-in to in-file and back.
    for (const bool firstDropIn : {true, false}) {
        for (const bool secondDropIn : {true, false}) {
            const auto once = compose_sshd_files(stock, first, firstDropIn);
            ASSERT_TRUE(once);
            const auto twice = compose_sshd_files(once->sshdConfig, second, secondDropIn);
            ASSERT_TRUE(twice);
            // Composing over an earlier result must give the same bytes as composing over the
            // untouched text, which shows that the first method's lines are completely gone.
            EXPECT_EQ(twice->sshdConfig, compose_sshd_files(stock, second, secondDropIn)->sshdConfig);
            // Same method again: not one byte changes.
            const auto again = compose_sshd_files(twice->sshdConfig, second, secondDropIn);
            ASSERT_TRUE(again);
            EXPECT_EQ(again->sshdConfig, twice->sshdConfig);
        }
    }
}

TEST(SshdFilesText, RemovalTakesOutEveryTraceAndKeepsTheRest) {
    struct Case {
        const char* name;
        std::string config;
        std::string expected;
    };
    // Markers pair up from the top. With four of them, A 1 and C 3 lie inside pairs and go, while
    // B 2 and D 4 lie outside and stay. With three, the first two enclose A 1 and the third has no
    // partner, so C 3 stays. A line that merely mentions the drop-in's file name is removed as
    // well, even a comment.
    const Case cases[] = {
        {"include line", "# c\n" + kInclude + "UsePAM yes\n", "# c\nUsePAM yes\n"},
        {"any line naming the drop-in", "# see 00-korvane-sshd.conf\nUsePAM yes\n", "UsePAM yes\n"},
        {"two blocks", kMarker + "A 1\n" + kMarker + "B 2\n" + kMarker + "C 3\n" + kMarker + "D 4\n", "B 2\nD 4\n"},
        // An opening marker without a closing one goes alone: the lines after it may be anything.
        {"lone marker", "A 1\n" + kMarker + "B 2\nC 3\n", "A 1\nB 2\nC 3\n"},
        {"block then lone marker", kMarker + "A 1\n" + kMarker + "B 2\n" + kMarker + "C 3\n", "B 2\nC 3\n"},
        {"kept CR, final line feed added", "A 1\r\n" + kInclude + "B 2", "A 1\r\nB 2\n"},
        // Nothing of ours: the text comes back as it was, not even a line feed added.
        {"nothing to remove", "# c\nUsePAM yes", "# c\nUsePAM yes"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(remove_sshd_settings(c.config), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace qk::pamconf
