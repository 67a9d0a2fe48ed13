/*
 * Checks what an exception of this program says, which code it carries and when it writes its log
 * line. Building an exception composes the message and logs it if its level passes, so the log
 * cases capture standard error around the construction and count the matching lines. Further cases
 * cover the shared exception types, the fallbacks for incomplete error rows, the class relations
 * that catch clauses depend on, and the concat helper. The log level is global, so a case that
 * changes it restores it.
 */
#include "core/error/Exception.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/error/ComponentExceptions.h"
#include "core/error/ErrorCodes.h"
#include "core/error/ErrorTable.h"
#include "core/log/Log.h"

// The capability menu's type, as the creation exception names it.
struct Menu {};

namespace qk {
namespace {

// Runs `build` with standard error captured and returns the lines that an exception logged
// ("Exception: ..." lines; the sink's framing lines are left out).
template <class F>
std::vector<std::string> exceptionLines(F&& build) {
    // The capture covers standard error of the whole process and cannot be nested. Whatever
    // `build` starts must have finished when it returns, or its output is missed.
    testing::internal::CaptureStderr();
    build();
    const std::string out = testing::internal::GetCapturedStderr();
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < out.size()) {
        std::size_t end = out.find('\n', pos);
        // Text after the last newline still counts as a line. For "a\nb" the second round finds no
        // newline, takes end = 3 and moves pos to 4, past the size, which ends the loop.
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find("Exception: ") != std::string::npos) lines.push_back(line);
        pos = end + 1;
    }
    return lines;
}

// Restores the current log level when a case has changed it.
class LevelRestore {
public:
    // The level is read here, so the object has to be declared before the first setLevel call of a
    // case. The destructor also runs when an ASSERT leaves the case early.
    LevelRestore() : saved_(log::getLevel()) {}
    ~LevelRestore() { log::setLevel(saved_); }

private:
    int saved_;
};

bool endsWith(const std::string& text, const std::string& tail) {
    // The size comparison has to come first: with a tail longer than the text the unsigned
    // subtraction would wrap and compare would throw std::out_of_range.
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(Exception, BaseFormsComposeTheMessage) {
    const Exception plain(1046, "taken as is", log::OFF);
    EXPECT_STREQ(plain.what(), "taken as is");
    EXPECT_EQ(plain.code(), 1046);

    const Exception withComponent(1024, "Invalid language code", "Invalid 'de_DE' language code. Not suported",
                                  log::OFF);
    EXPECT_STREQ(withComponent.what(), "Invalid language code: Invalid 'de_DE' language code. Not suported");
    EXPECT_EQ(withComponent.code(), 1024);

    // The separator is added even when both parts are empty, so the result is ": " and not an
    // empty text.
    const Exception emptyParts(0, "", "", log::OFF);
    EXPECT_STREQ(emptyParts.what(), ": ");
}

TEST(Exception, LogsOnceWhenBuiltAtItsLevel) {
    // The case sets no level and depends on the one in force letting DEBUG through. That is why
    // other cases must put back what they change.
    const auto lines = exceptionLines([] {
        try {
            throw Exception(1024, "Invalid language code", "Invalid 'de_DE' language code. Not suported", log::DEBUG);
        } catch (const Exception& e) {
            Exception copy = e;  // copying and rethrowing log nothing more
            try {
                throw copy;
            } catch (const std::exception&) {
            }
        }
    });
    ASSERT_EQ(lines.size(), 1u);
    // Only the end of the line is compared, as the sink writes its own text in front. The level
    // name is looked for separately below.
    EXPECT_TRUE(endsWith(lines[0],
                         "Exception: Invalid language code: Invalid 'de_DE' language code. Not suported, error: 1024"))
        << lines[0];
    EXPECT_NE(lines[0].find("DEBUG"), std::string::npos) << lines[0];
}

// With the current level at DEBUG, levels 1 and 4 are written, while 5 and 6 are too detailed.
// Values outside the range, such as 42 and -1, must be silent as well and not be taken for a very
// low or very high level.
TEST(Exception, LevelDecidesWhetherALineIsWritten) {
    LevelRestore restore;
    log::setLevel(log::DEBUG);
    struct Case {
        int level;
        bool written;
    };
    const Case cases[] = {{0, false}, {1, true}, {4, true}, {5, false}, {6, false}, {7, false}, {42, false}, {-1, false}};
    for (const Case& c : cases) {
        const auto lines = exceptionLines([&] { Exception e(7, "c", "m", static_cast<log::Level>(c.level)); });
        EXPECT_EQ(lines.size(), c.written ? 1u : 0u) << "level " << c.level;
    }

    // Level 0 stays silent even when everything else is shown; so do values past the last level.
    log::setLevel(log::XTRCE);
    // In the table above 7 could be silent merely because it lies beyond DEBUG. With XTRCE as the
    // current level that reason is gone, so silence here shows that the value itself is refused,
    // while XTRCE gets its line.
    EXPECT_TRUE(exceptionLines([] { Exception e(7, "c", "m", log::OFF); }).empty());
    EXPECT_TRUE(exceptionLines([] { Exception e(7, "c", "m", static_cast<log::Level>(7)); }).empty());
    EXPECT_EQ(exceptionLines([] { Exception e(7, "c", "m", log::XTRCE); }).size(), 1u);
}

TEST(Exception, SharedLevelIsDebug) {
    static_assert(exceptionLogLevel == log::DEBUG);
    // NotFound places its argument in front as the component and adds the fixed text "Item not
    // found" with the code 1024.
    const auto lines = exceptionLines([] { NotFound e("Empty capability"); });
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(endsWith(lines[0], "Exception: Empty capability: Item not found, error: 1024")) << lines[0];
    EXPECT_NE(lines[0].find("DEBUG"), std::string::npos) << lines[0];
}

// The argument is read in two ways. If it contains a blank, tab, line feed or carriage return it
// is taken as a finished message; otherwise, and when empty, it is put in quotes into the fixed
// sentence. So "Level" is quoted, "bad value here" stands as given, and punctuation as in
// "no_blank-at.all" does not make a message.
TEST(SharedExceptions, InvalidArgumentSentence) {
    struct Case {
        const char* component;
        std::string argument;
        int code;
        const char* expected;
    };
    const Case cases[] = {
        {"f", "", 1024, "f: Invalid or incorrect argument \"\" used"},
        {"levelToStr", "Level", 1024, "levelToStr: Invalid or incorrect argument \"Level\" used"},
        {"f", "bad value here", 1046, "f: bad value here"},
        {"f", "tab\there", 1024, "f: tab\there"},
        {"f", "line\nfeed", 1024, "f: line\nfeed"},
        {"f", "carriage\rreturn", 1024, "f: carriage\rreturn"},
        {"f", "no_blank-at.all", 1058, "f: Invalid or incorrect argument \"no_blank-at.all\" used"},
    };
    for (const Case& c : cases) {
        const InvalidArgument e(c.component, c.argument, c.code);
        EXPECT_STREQ(e.what(), c.expected);
        EXPECT_EQ(e.code(), c.code);
    }
}

TEST(SharedExceptions, MessagesAndCodes) {
    struct Case {
        // Holding the base by value cuts each exception down to its Exception part. Message and
        // code must therefore live in the base, which is what lets one table hold all these types.
        Exception error;
        const char* message;
        int code;
    };
    const Case cases[] = {
        {NotFound("Empty capability"), "Empty capability: Item not found", 1024},
        {PAMServiceException("no conversation"), "PAMServiceException: no conversation", 3},
        {PAMServiceException(7, "no user"), "PAMServiceException: no user", 7},
        {FatalErrorException(1137, "start failed"), "FatalErrorException: start failed", 1137},
        {JsonException("missing key"), "JSON Validation: missing key", ZT_JSON_PARSE},
        {CreationException<Menu>("empty pam handler"), "Object of type: Menu cannot be created: empty pam handler",
         1024},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(c.error.what(), c.message);
        EXPECT_EQ(c.error.code(), c.code) << c.message;
    }
}

TEST(SharedExceptions, CreationExceptionLogsAtTrace) {
    LevelRestore restore;
    // TRACE is more detailed than the level in force at the start, so nothing is written until the
    // level is raised below. This differs from the shared DEBUG level of the other exceptions.
    EXPECT_TRUE(exceptionLines([] { CreationException<Menu> e("empty pam handler"); }).empty());

    log::setLevel(log::TRACE);
    const auto lines = exceptionLines([] { CreationException<Menu> e("empty pam handler"); });
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(endsWith(lines[0],
                         "Exception: Object of type: Menu cannot be created: empty pam handler, error: 1024"))
        << lines[0];
    EXPECT_NE(lines[0].find("TRACE"), std::string::npos) << lines[0];
}

TEST(SharedExceptions, WrappedExceptionFallbacks) {
    const int failed = ZT_EFAIL;
    // 1425 has no row, so findErrorInfo hands over the terminator. Its null fields and code 0 must
    // lead to the same result as a null row.
    const int unknown = 1425;
    const ErrorInfo noName{1137, nullptr, "Failed"};
    const ErrorInfo noMessage{1137, "ZT_EFAIL", nullptr};
    const ErrorInfo zeroCode{0, "ZT_ODD", "odd"};
    struct Case {
        const ErrorInfo* row;
        int failingCode;
        std::string text;
        const char* message;
        int code;
    };
    const Case cases[] = {
        {findErrorInfo(&failed), 5, "", "ZT_EFAIL: Failed", 1137},
        {findErrorInfo(&failed), 5, "unable to open", "ZT_EFAIL: unable to open", 1137},
        {nullptr, 5, "", "Original error code: 5: ???", ZT_ENOTIMPL},
        {nullptr, -3, "disk gone", "Original error code: -3: disk gone", ZT_ENOTIMPL},
        {findErrorInfo(&unknown), unknown, "", "Original error code: 1425: ???", ZT_ENOTIMPL},
        {findErrorInfo(&unknown), unknown, "key file", "Original error code: 1425: key file", ZT_ENOTIMPL},
        {&noName, 9, "", "Original error code: 9: Failed", 1137},
        {&noMessage, 9, "", "ZT_EFAIL: ???", 1137},
        {&zeroCode, 9, "", "ZT_ODD: odd", ZT_ENOTIMPL},
    };
    for (const Case& c : cases) {
        const WrappedException e(c.row, c.failingCode, c.text);
        EXPECT_STREQ(e.what(), c.message);
        EXPECT_EQ(e.code(), c.code) << c.message;
    }
}

// Four threads build 50 exceptions each, so 200 separate lines are due. Two lines run together
// would be counted as one, so the count also shows that concurrent writes stay whole.
TEST(SharedExceptions, BuiltOnManyThreads) {
    constexpr int kThreads = 4;
    constexpr int kEach = 50;
    const auto lines = exceptionLines([] {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([t] {
                for (int i = 0; i < kEach; ++i) {
                    try {
                        // The argument, for example "arg2_17", has no blank and so takes the
                        // quoted form expected in the handler.
                        throw InvalidArgument("worker", concat("arg", t, '_', i), 1024);
                    } catch (const InvalidArgument& e) {
                        // One side is a std::string, so this compares the characters and not the
                        // pointers.
                        EXPECT_EQ(e.what(), concat("worker: Invalid or incorrect argument \"arg", t, '_', i, "\" used"));
                    }
                }
            });
        }
        // Joining inside the captured function makes sure that the last line is written before the
        // capture ends.
        for (auto& thread : threads) thread.join();
    });
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEach));
}

// The static_assert lines fix the relations at compile time. The negative ones matter as much as
// the others: a handler for FidoException does not catch the two CTAP2 exceptions named there.
TEST(ClassTree, BasesAndMixIn) {
    static_assert(std::is_base_of_v<InvalidArgument, InvalidUrl>);
    static_assert(std::is_base_of_v<http::ConnectionException, http::CantConnectException>);
    static_assert(std::is_base_of_v<http::ConnectionException, http::FailedConnectException>);
    static_assert(std::is_base_of_v<http::NameResolutionException, http::NameResolutionTimeoutException>);
    static_assert(std::is_base_of_v<Exception, http::Exception>);
    static_assert(std::is_base_of_v<fido::FidoException, fido::FidoUNoCredentialsgEx>);
    static_assert(!std::is_base_of_v<fido::FidoException, fido::FidoCtap2NoServiceException>);
    static_assert(!std::is_base_of_v<fido::FidoException, fido::FidoCtap2NotConnectedDeviceException>);
    static_assert(std::is_base_of_v<Exception, fido::webauthn::WebAuthnException>);
    static_assert(std::is_base_of_v<Exception, PAMServiceException>);
    static_assert(std::is_base_of_v<Exception, IHException>);
    static_assert(std::is_base_of_v<Exception, ServiceConfigException>);
    // The time-out marker is a plain empty class.
    static_assert(std::is_empty_v<http::TimeoutException> && !std::is_polymorphic_v<http::TimeoutException>);
    // No class of the tree adds a field.
    static_assert(sizeof(http::TimeoutConnectException) == sizeof(Exception));
    // With equal sizes, copying a derived object into an Exception loses its type but no data. The
    // table in MessagesAndCodes builds on that.
    static_assert(sizeof(CreationException<Menu>) == sizeof(Exception));

    // Each time-out of the HTTPS client is caught as the marker, and as its own family.
    auto caughtAsTimeout = [](auto&& thrown) {
        try {
            throw thrown;
        } catch (const http::TimeoutException&) {
            return true;
        } catch (...) {
            return false;
        }
    };
    EXPECT_TRUE(caughtAsTimeout(http::TimeoutConnectException("m")));
    EXPECT_TRUE(caughtAsTimeout(http::NameResolutionTimeoutException("m")));
    EXPECT_TRUE(caughtAsTimeout(http::TimeoutSendException("m")));
    EXPECT_TRUE(caughtAsTimeout(http::TimeoutRecvException("m")));
    // CantConnectException belongs to the connection family but is no time-out, so it has to land
    // in the general handler.
    EXPECT_FALSE(caughtAsTimeout(http::CantConnectException("m")));

    try {
        throw http::TimeoutConnectException("connect timed out");
    } catch (const Exception& e) {
        // The component is the fixed text "qk::http::Exception" and not the name of the derived
        // class; the code is what tells that it was a time-out.
        EXPECT_STREQ(e.what(), "qk::http::Exception: connect timed out");
        EXPECT_EQ(e.code(), ZT_HTTP_TIMEOUT_ERROR);
    }
}

TEST(Concat, JoinsMixedParts) {
    const std::string b = "b";
    EXPECT_EQ(concat("a", b, 'c', 12, std::uint64_t{3}), "abc123");
    EXPECT_EQ(concat(), "");
    // The unsigned value is 2^64 - 1, the largest a std::uint64_t holds; passing through a signed
    // type would turn it into -1.
    EXPECT_EQ(concat("n=", -42, " max=", std::uint64_t{18446744073709551615u}), "n=-42 max=18446744073709551615");

    const char* pointer = "ptr";
    // The explicit length keeps the zero byte, which would otherwise end the text after "x". The
    // joined size is 3 + 3 + 1 = 7, so concat has to use the size of a std::string and not stop at
    // the zero.
    const std::string withZero("x\0y", 3);
    const std::string joined = concat(pointer, withZero, "z");
    EXPECT_EQ(joined, std::string("ptrx\0yz", 7));
    EXPECT_EQ(joined.size(), 7u);
}

}  // namespace
}  // namespace qk
