/*
 * Checks how a language code leads to a message catalog: by an exact load, by a load that retries
 * with shorter codes, by a build that ends with the built-in texts whatever the code, and through
 * the catalog shared by the process. Refused codes are followed through the log: stderr is
 * captured, its exception lines are picked out and compared in order with the codes expected to
 * fail. Tests that change the environment or create the process catalog do so in a forked child,
 * so the test program itself keeps its state.
 */
#include "core/messages/MessageCatalog.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/error/Exception.h"
#include "core/log/Log.h"
#include "tests/support/CaptureStderr.h"
#include "tests/support/ForkedChild.h"
#include "tests/support/Rerun.h"

namespace qk {
namespace {

// The log lines written by rejected language codes (each rejection logs its exception once).
std::vector<std::string> exceptionLines(const std::string& captured) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < captured.size()) {
        std::size_t end = captured.find('\n', start);
        // A last line without a line feed still counts: end becomes the text size, and start then
        // moves past it and stops the loop.
        if (end == std::string::npos) end = captured.size();
        std::string line = captured.substr(start, end - start);
        // A carriage return left at the end would break the comparison of line endings in
        // expectRejections.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find("Exception: ") != std::string::npos) lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

// This is the logged form, in which the error number follows the message. The what() text of the
// same exception ends before ", error: 1024".
std::string rejectionText(const std::string& code) {
    return "Exception: Invalid language code: Invalid '" + code + "' language code. Not suported, error: 1024";
}

// Every line is a DEBUG line ending in the rejection of the expected code, in order.
void expectRejections(const std::vector<std::string>& lines, const std::vector<std::string>& codes) {
    // Guards codes[i] in the loop. A failed ASSERT leaves only this helper, so the calling test
    // goes on.
    ASSERT_EQ(lines.size(), codes.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_NE(lines[i].find(" DEBUG "), std::string::npos) << lines[i];
        const std::string expected = rejectionText(codes[i]);
        // A line shorter than the expected text would make the unsigned subtraction below wrap,
        // and substr would throw.
        ASSERT_GE(lines[i].size(), expected.size()) << lines[i];
        EXPECT_EQ(lines[i].substr(lines[i].size() - expected.size()), expected) << lines[i];
    }
}

// The catalog holds exactly the built-in texts, by pointer.
void expectBuiltInCatalog(const MessageCatalog& catalog) {
    // Equal sizes together with a hit for each table entry leave no room for extra entries, as
    // long as the table's ids are distinct.
    ASSERT_EQ(catalog.size(), kBuiltInMessageCount);
    for (const MessageTableEntry& entry : kBuiltInMessages) {
        auto found = catalog.find(entry.id);
        ASSERT_NE(found, catalog.end()) << "id " << entry.id;
        EXPECT_EQ(found->second, entry.text) << "id " << entry.id;
    }
}

class MessageCatalogLog : public ::testing::Test {
protected:
    // Rejections are logged at DEBUG, so a higher threshold would hide the lines that these tests
    // count. The former level is put back afterwards for the tests that follow.
    void SetUp() override { previousLevel_ = log::setLevel(log::DEBUG); }
    void TearDown() override { log::setLevel(previousLevel_); }

private:
    int previousLevel_ = log::DEBUG;
};

TEST_F(MessageCatalogLog, LoadAcceptsOnlyTheExactBaseCode) {
    {
        test::CaptureStderr capture;
        expectBuiltInCatalog(loadMessageCatalog("en_US"));
        EXPECT_EQ(capture.release(), "");
    }
    // Near misses of the one accepted code: different case, a trailing blank, a missing region, a
    // hyphen for the underscore, and no code at all.
    for (const std::string code : {"en_us", "EN_US", "en_US ", "en", "en-US", ""}) {
        test::CaptureStderr capture;
        try {
            loadMessageCatalog(code);
            ADD_FAILURE() << "accepted '" << code << "'";
        } catch (const Exception& e) {
            EXPECT_EQ(e.code(), 1024);
            EXPECT_EQ(std::string(e.what()),
                      "Invalid language code: Invalid '" + code + "' language code. Not suported");
        }
        expectRejections(exceptionLines(capture.release()), {code});
    }
}

// Test names and printed parameters show the language code.
std::string codeName(const std::string& code) {
    // A parameterised test needs a name that is not empty and has only letters, digits and
    // underscores, so "en_US.UTF-8" becomes "en_US_UTF_8". Names must also differ within a suite,
    // so two codes that differ only in punctuation would clash.
    if (code.empty()) return "Empty";
    std::string name;
    // The cast is needed because isalnum is undefined for negative char values.
    for (char c : code) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

// For an accepted code, rejected holds just the attempts before the successful one. A refused code
// needs at least one entry, because the test reads rejected.back().
struct FallbackCase {
    std::string code;
    bool accepted;
    std::vector<std::string> rejected;  // codes tried and refused, in order
};
void PrintTo(const FallbackCase& c, std::ostream* out) { *out << '\'' << c.code << '\''; }

class MessageCatalogFallback : public MessageCatalogLog,
                               public ::testing::WithParamInterface<FallbackCase> {};

// The rows fit a cut to five characters and then to two: "de_DE.UTF-8" is tried whole, then as
// "de_DE", then as "de", whose rejection reaches the caller.
TEST_P(MessageCatalogFallback, ShortensTheCodeUntilAcceptedOrTooShort) {
    const FallbackCase& c = GetParam();
    test::CaptureStderr capture;
    if (c.accepted) {
        expectBuiltInCatalog(loadMessageCatalogWithFallback(c.code));
    } else {
        try {
            loadMessageCatalogWithFallback(c.code);
            ADD_FAILURE() << "accepted '" << c.code << "'";
        } catch (const Exception& e) {
            // The last rejection is the one passed on.
            EXPECT_EQ(std::string(e.what()),
                      "Invalid language code: Invalid '" + c.rejected.back() + "' language code. Not suported");
        }
    }
    // Also shows that passing on the last rejection does not log it a second time, since the
    // number of lines must match.
    expectRejections(exceptionLines(capture.release()), c.rejected);
}

// "en_USX" has no dot and is still accepted on the second attempt, so the shortening goes by
// length and not by a separator.
INSTANTIATE_TEST_SUITE_P(
    Codes, MessageCatalogFallback,
    ::testing::Values(FallbackCase{"en_US", true, {}},
                      FallbackCase{"en_US.UTF-8", true, {"en_US.UTF-8"}},
                      FallbackCase{"en_US.ISO-8859-1", true, {"en_US.ISO-8859-1"}},
                      FallbackCase{"en_USX", true, {"en_USX"}},
                      FallbackCase{"de_DE.UTF-8", false, {"de_DE.UTF-8", "de_DE", "de"}},
                      FallbackCase{"en_GB", false, {"en_GB", "en"}},
                      FallbackCase{"en_", false, {"en_", "en"}},
                      FallbackCase{"fr", false, {"fr"}},
                      FallbackCase{"C", false, {"C"}},
                      FallbackCase{"", false, {""}}),
    [](const auto& info) { return codeName(info.param.code); });

struct BuildCase {
    std::string code;
    std::vector<std::string> rejected;
};
void PrintTo(const BuildCase& c, std::ostream* out) { *out << '\'' << c.code << '\''; }

class MessageCatalogBuild : public MessageCatalogLog, public ::testing::WithParamInterface<BuildCase> {};

// The same refusals as in the fallback test are logged, but here the last one must not reach the
// caller.
TEST_P(MessageCatalogBuild, AlwaysGivesTheBuiltInTexts) {
    const BuildCase& c = GetParam();
    test::CaptureStderr capture;
    MessageCatalog catalog;
    EXPECT_NO_THROW(catalog = buildMessageCatalog(c.code));
    const std::string captured = capture.release();
    expectBuiltInCatalog(catalog);
    expectRejections(exceptionLines(captured), c.rejected);
    // exceptionLines ignores other output, so a code accepted at once is also checked for complete
    // silence.
    if (c.rejected.empty()) {
        EXPECT_EQ(captured, "");
    }
}

INSTANTIATE_TEST_SUITE_P(Codes, MessageCatalogBuild,
                         ::testing::Values(BuildCase{"en_US", {}}, BuildCase{"en_US.UTF-8", {"en_US.UTF-8"}},
                                           BuildCase{"en_US.ISO-8859-1", {"en_US.ISO-8859-1"}},
                                           BuildCase{"de_DE.UTF-8", {"de_DE.UTF-8", "de_DE", "de"}},
                                           BuildCase{"fr", {"fr"}}, BuildCase{"C", {"C"}},
                                           BuildCase{"", {""}}),
                         [](const auto& info) { return codeName(info.param.code); });

TEST_F(MessageCatalogLog, MakeWithAnEmptyCodeUsesTheCurrentLocale) {
    auto child = test::runInChild([] {
        // LC_ALL overrides LANG and the other locale variables, so the locale is "C" whatever the
        // test was started with. Setting it in the child leaves the parent's environment alone.
        ASSERT_EQ(setenv("LC_ALL", "C", 1), 0);
        test::CaptureStderr capture;
        expectBuiltInCatalog(makeMessageCatalog(""));
        expectRejections(exceptionLines(capture.release()), {"C"});
    });
    EXPECT_TRUE(child.ok()) << child.describe();
}

TEST_F(MessageCatalogLog, MakeWithACodeUsesThatCode) {
    test::CaptureStderr capture;
    expectBuiltInCatalog(makeMessageCatalog("de_DE.UTF-8"));
    expectRejections(exceptionLines(capture.release()), {"de_DE.UTF-8", "de_DE", "de"});
}

// The process catalog is built once, and a forked child inherits one its parent built: each case
// runs in a child of a process that has built none yet.
TEST_F(MessageCatalogLog, FirstProcessCatalogCallFixesTheLanguage) {
    QK_IN_A_FRESH_PROCESS();
    auto child = test::runInChild([] {
        test::CaptureStderr capture;
        const MessageCatalog* first = getMessageCatalog("de_DE.UTF-8");
        // Taken while the capture goes on, so that the complete output can be compared with it
        // once the later calls are done.
        const std::string afterFirst = capture.text();
        // Either of the next two codes would log a rejection if it led to another build, so
        // unchanged output proves that the code was not even tried.
        const MessageCatalog* second = getMessageCatalog("fr");
        const MessageCatalog* third = getMessageCatalog("");
        const std::string captured = capture.release();
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first, second);
        EXPECT_EQ(first, third);
        expectBuiltInCatalog(*first);
        // Only the first call built anything, so only it logged.
        EXPECT_EQ(captured, afterFirst);
        expectRejections(exceptionLines(captured), {"de_DE.UTF-8", "de_DE", "de"});
    });
    EXPECT_TRUE(child.ok()) << child.describe();
}

TEST_F(MessageCatalogLog, ProcessCatalogOfTheBaseLanguageLogsNothing) {
    QK_IN_A_FRESH_PROCESS();
    auto child = test::runInChild([] {
        test::CaptureStderr capture;
        const MessageCatalog* catalog = getMessageCatalog("en_US");
        EXPECT_EQ(capture.release(), "");
        ASSERT_NE(catalog, nullptr);
        expectBuiltInCatalog(*catalog);
    });
    EXPECT_TRUE(child.ok()) << child.describe();
}

TEST(MessageCatalogThreads, ConcurrentFirstCallsShareOneCatalog) {
    QK_IN_A_FRESH_PROCESS();
    auto child = test::runInChild([] {
        constexpr int kThreads = 8;
        // Both vectors have their full size before the threads start. Each thread writes only its
        // own element, so no lock is needed, but the vectors must not grow meanwhile.
        std::vector<const MessageCatalog*> seen(kThreads, nullptr);
        std::vector<std::string> texts(kThreads);
        {
            // The jthread destructors join at the end of this block, so all results are written
            // before the loop below reads them.
            std::vector<std::jthread> threads;
            for (int i = 0; i < kThreads; ++i) {
                threads.emplace_back([&seen, &texts, i] {
                    // The two codes lead to the same texts, so the checks hold whichever thread
                    // comes first, while separate builds would show up as different pointers.
                    seen[static_cast<std::size_t>(i)] = getMessageCatalog(i % 2 == 0 ? "en_US" : "en_US.UTF-8");
                    texts[static_cast<std::size_t>(i)] =
                        formatCatalogMessage(seen[static_cast<std::size_t>(i)], 54, "+1 555 0100");
                });
            }
        }
        for (int i = 0; i < kThreads; ++i) {
            EXPECT_EQ(seen[static_cast<std::size_t>(i)], seen[0]);
            EXPECT_EQ(texts[static_cast<std::size_t>(i)], "We sent a passcode to +1 555 0100");
        }
    });
    EXPECT_TRUE(child.ok()) << child.describe();
}

}  // namespace
}  // namespace qk
