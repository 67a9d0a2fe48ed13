#include <pthread.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/error/ComponentExceptions.h"
#include "core/error/ErrorCodes.h"
#include "network/http/Url.h"

namespace qk {
namespace {

struct Fields {
    std::string text, scheme, authority, userInfo, user, password, host, port, path, query, fragment;
};

Fields fieldsOf(const Url& u) {
    return {u.text, u.scheme, u.authority, u.userInfo, u.user, u.password, u.host, u.port, u.path, u.query, u.fragment};
}

void expectFields(const Fields& expected, const Url& actual, const std::string& input) {
    const Fields got = fieldsOf(actual);
    EXPECT_EQ(got.text, expected.text) << input;
    EXPECT_EQ(got.scheme, expected.scheme) << input;
    EXPECT_EQ(got.authority, expected.authority) << input;
    EXPECT_EQ(got.userInfo, expected.userInfo) << input;
    EXPECT_EQ(got.user, expected.user) << input;
    EXPECT_EQ(got.password, expected.password) << input;
    EXPECT_EQ(got.host, expected.host) << input;
    EXPECT_EQ(got.port, expected.port) << input;
    EXPECT_EQ(got.path, expected.path) << input;
    EXPECT_EQ(got.query, expected.query) << input;
    EXPECT_EQ(got.fragment, expected.fragment) << input;
}

const char kMessage[] =
    "Url: Url should be \"[scheme://][user[:password]@]host[:port][/path/to/resource][?query_string][#fragment]\".\n"
    "The following characters are not allowed: '\";| ";

TEST(UrlParse, PartsAsWritten) {
    struct Row {
        const char* input;
        Fields fields;
        const char* port;  // effectivePort
    };
    const Row rows[] = {
        {"  https://h/p  ", {"https://h/p", "https", "h", "", "", "", "h", "", "/p", "", ""}, "443"},
        {"host", {"host", "", "host", "", "", "", "host", "", "", "", ""}, "80"},
        {"https://h:/", {"https://h:/", "https", "h:", "", "", "", "h", "", "/", "", ""}, "443"},
        {"http://u:p@h:8080/a?b=1#c",
         {"http://u:p@h:8080/a?b=1#c", "http", "u:p@h:8080", "u:p", "u", "p", "h", "8080", "/a", "b=1", "c"}, "8080"},
        {"https://h?x#y", {"https://h?x#y", "https", "h", "", "", "", "h", "", "", "x", "y"}, "443"},
        {"HTTPS://h", {"HTTPS://h", "", "HTTPS:", "", "", "", "HTTPS", "", "//h", "", ""}, "80"},
        {"ftp://h", {"ftp://h", "", "ftp:", "", "", "", "ftp", "", "//h", "", ""}, "80"},
        {"https://[::1]/", {"https://[::1]/", "", "https:", "", "", "", "https", "", "//[::1]/", "", ""}, "80"},
        {"http://h:81", {"http://h:81", "http", "h:81", "", "", "", "h", "81", "", "", ""}, "81"},
        {"u@h", {"u@h", "", "u@h", "u", "u", "", "h", "", "", "", ""}, "80"},
        {"https://u%40x:p@h", {"https://u%40x:p@h", "https", "u%40x:p@h", "u%40x:p", "u%40x", "p", "h", "", "", "", ""}, "443"},
        // An apostrophe may stand in the path and the query.
        {"h/it's?q='1'", {"h/it's?q='1'", "", "h", "", "", "", "h", "", "/it's", "q='1'", ""}, "80"},
        // The path takes "@" and ":"; the query "?"; the fragment "#".
        {"h/a@b:c?d?e#f#g", {"h/a@b:c?d?e#f#g", "", "h", "", "", "", "h", "", "/a@b:c", "d?e", "f#g"}, "80"},
        // "u:@h" has no password: not user information, so "u" is the host and ":" its empty port,
        // and "@h" can follow nothing: refused (below). "u:p:q@h" the same.
        {"http://h#", {"http://h#", "http", "h", "", "", "", "h", "", "", "", ""}, "80"},
        {"h?", {"h?", "", "h", "", "", "", "h", "", "", "", ""}, "80"},
        // Percent escapes and upper case are kept.
        {"http://H%41/P%20", {"http://H%41/P%20", "http", "H%41", "", "", "", "H%41", "", "/P%20", "", ""}, "80"},
        // "https:" without "//" is the host "https" and an empty port.
        {"https:", {"https:", "", "https:", "", "", "", "https", "", "", "", ""}, "80"},
        // Nothing after the scheme: "https" is the host, "//" the path.
        {"https://", {"https://", "", "https:", "", "", "", "https", "", "//", "", ""}, "80"},
        {"http://a:1@b:2/", {"http://a:1@b:2/", "http", "a:1@b:2", "a:1", "a", "1", "b", "2", "/", "", ""}, "2"},
    };
    for (const Row& row : rows) {
        const Url url(row.input);
        expectFields(row.fields, url, row.input);
        EXPECT_EQ(effectivePort(url), row.port) << row.input;
        const Url fromCString(row.input);
        expectFields(row.fields, fromCString, row.input);
    }
}

TEST(UrlParse, RefusalsCarryTheFixedMessage) {
    const char* refused[] = {
        "", "   ", "https://a b", "h;", "h|x", "h\"", "https://h/a b", "http://h/\"", "h?a;b", "h#a|b",
        "h'", "u'@h", "u:p'@h", "h#it's", "u:@h", "u:p:q@h", "h:8a", "://h", "@h", "h:1:2", "h/p q",
        // A control byte anywhere: it would reach the request line or a header as written.
        "http://127.0.0.1:8/a\r\nX-Injected:yes", "h/a\nb", "h?q=\r", "h#\x01", "\th", "h\t", "u\x7f@h",
        "h:80\x1f", "http://u:p\x0b@h/", "h/\x7f",
        // A port whose value is above 65535 (the name lookup would reduce it modulo 65536).
        "http://h:65536/", "h:99999", "h:0065536", "https://u:p@h:4294967376/x", "h:100000000000000000000",
    };
    for (const char* input : refused) {
        try {
            const Url url(input);
            ADD_FAILURE() << "accepted: " << input << " as host " << url.host;
        } catch (const InvalidUrl& e) {
            EXPECT_STREQ(e.what(), kMessage) << input;
            EXPECT_EQ(e.code(), ZT_HTTP_INVALID_URL);
        }
    }
    // The message itself is two lines, 150 characters, ending in the five refused characters.
    const std::string message = std::string(kMessage).substr(5);
    EXPECT_EQ(message.size(), 150u);
    EXPECT_EQ(message.substr(145), "'\";| ");
    EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1);

    EXPECT_THROW(Url(static_cast<const char*>(nullptr)), InvalidUrl);
    // The text form reads up to its first zero byte.
    const Url cut(std::string("http://h/p\0; evil", 17));
    EXPECT_EQ(cut.text, "http://h/p");
    EXPECT_THROW(Url(std::string("\0h", 2)), InvalidUrl);
    // Ports up to 65535 stay as written, leading zeros and all.
    for (const char* port : {"65535", "0", "000080", "0000000000000000000065535"}) {
        EXPECT_EQ(Url(std::string("h:") + port).port, port);
    }
    // It is an InvalidArgument, as a catch of bad arguments expects.
    EXPECT_THROW(Url("a b"), InvalidArgument);
}

// The hand parser against the pattern it stands for, evaluated by std::regex on short texts
// (where its recursion is harmless): same acceptance, same eleven groups.
TEST(UrlParse, AgreesWithThePatternOnAGeneratedTable) {
    static const std::regex pattern(
        "^ *(((https?)://)?(((([^@:/?# '\";|]+)(:([^@:/?# '\";|]+))?)@)?([^@:/?# '\";|]+)(:([0-9]*))?)"
        "(/[^?# \";|]*)?(\\?([^# \";|]*))?(#([^ '\";|]*))?) *$",
        std::regex::ECMAScript);
    const std::vector<std::string> tokens = {
        "http", "https", "://", ":", "@", "/", "?", "#", " ", "'", "\"", ";", "|", "a", "b", "1", "80",
        "[", "]", "%4", "HTTP", "s", "x:y@", "//", "\xc3\xa9", "\t", "=", "&",
    };
    std::mt19937 random(20261226);
    std::uniform_int_distribution<std::size_t> pick(0, tokens.size() - 1);
    std::uniform_int_distribution<int> count(1, 9);
    int accepted = 0;
    for (int i = 0; i < 60000; ++i) {
        std::string input;
        for (int n = count(random); n > 0; --n) input += tokens[pick(random)];
        // The pattern recurses once per character: it is only an oracle for these short inputs.
        ASSERT_LE(input.size(), 2048u);
        std::smatch m;
        // The pattern, less control bytes and ports above 65535.
        const bool matches = std::regex_match(input, m, pattern) &&
                             std::none_of(input.begin(), input.end(),
                                          [](unsigned char c) { return c < 0x20 || c == 0x7f; }) &&
                             (m[12].length() == 0 || std::stoull("0" + m[12].str().substr(std::min<std::size_t>(
                                                         m[12].str().find_first_not_of('0'), m[12].length()))
                                                         .substr(0, 7)) <= 65535);
        try {
            const Url url(input);
            ASSERT_TRUE(matches) << "parser accepted what the pattern refuses: [" << input << "]";
            ++accepted;
            expectFields({m[1], m[3], m[4], m[6], m[7], m[9], m[10], m[12], m[13], m[15], m[17]}, url, input);
        } catch (const InvalidUrl&) {
            ASSERT_FALSE(matches) << "parser refused what the pattern accepts: [" << input << "]";
        }
    }
    // The table exercises both outcomes in earnest.
    EXPECT_GT(accepted, 6000);
    EXPECT_LT(accepted, 54000);
}

// Runs `body` on a thread with a 256 KiB stack: a parser that recursed per character would
// overflow it long before 100,000 characters.
void onSmallStack(void (*body)()) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, [](void* arg) -> void* {
                  reinterpret_cast<void (*)()>(arg)();
                  return nullptr;
              }, reinterpret_cast<void*>(body)), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

TEST(UrlParse, HundredThousandCharacterFieldsOnASmallStack) {
    onSmallStack([] {
        const std::string big(100000, 'a');
        const std::string digits = std::string(99995, '0') + "65535";
        struct Case {
            std::string input;
            std::string Url::*field;
            std::string expected;
        };
        const std::vector<Case> cases = {
            {"http://" + big + ":p@h/", &Url::user, big},
            {"http://u:" + big + "@h/", &Url::password, big},
            {"http://" + big + "/", &Url::host, big},
            {"http://h:" + digits + "/", &Url::port, digits},
            {"http://h/" + big, &Url::path, "/" + big},
            {"http://h/?" + big, &Url::query, big},
            {"http://h/#" + big, &Url::fragment, big},
            {std::string(100000, ' ') + "h" + std::string(100000, ' '), &Url::text, "h"},
        };
        for (const Case& c : cases) {
            const Url url(c.input);
            EXPECT_EQ(url.*c.field, c.expected);
            EXPECT_EQ(urlForLog(url).find(":p@"), std::string::npos);
        }
        // Refused after a long run, on every side of the authority.
        for (const std::string& bad : {"http://" + big + " x", "http://u:" + big + "\"@h", "h/" + big + ";",
                                       "h:" + digits + "x", big + "@" + big + "@"}) {
            EXPECT_THROW(Url{bad}, InvalidUrl);
        }
    });
}

TEST(UrlForLog, DropsTheUserInformationOnly) {
    const std::pair<const char*, const char*> rows[] = {
        {"http://u:pw@h:8080/a?b#c", "http://h:8080/a?b#c"},
        {"https://u@h", "https://h"},
        {"u:pw@h", "h"},
        {"  http://h/u:pw@x  ", "http://h/u:pw@x"},  // "@" in the path is not user information
        {"https://h", "https://h"},
        {"HTTPS://h/a@b", "HTTPS://h/a@b"},
        {"http://u%40x:p%3a@h/", "http://h/"},
        // A password holding "@" or ":" makes the grammar read the host "http" and a path; the
        // log form still drops everything of the authority before its last "@".
        {"http://puser:p@ss@127.0.0.1:3128", "http://127.0.0.1:3128"},
        {"https://apiuser:s3c@ret@host/x", "https://host/x"},
        {"https://apiuser:s3c:ret@host/x?y@z", "https://host/x?y@z"},
        {"https://apiuser:s3c%40ret@host/x", "https://host/x"},
        {"https://apiuser:s3c%2Fret@host/x", "https://host/x"},
        {"u:p@h://x", "h://x"},
        {"u:p@h/x//v:q@y", "h/x//y"},
    };
    for (const auto& [input, logged] : rows) {
        EXPECT_EQ(urlForLog(Url(input)), logged) << input;
        EXPECT_EQ(urlTextForLog(input), logged) << input;
    }
    // A text that is no URL shows nothing after its first "//" (nor user information before it).
    const std::pair<const char*, const char*> unparsed[] = {
        {"https://apiuser:s3c@ret@host/x y", "https://"},
        {"u:p@ss@h", ""},
        {"u:p@h//x;", "h//"},
        {"", ""},
        {"http://h/a\r\nX-Injected:yes", "http://"},
    };
    for (const auto& [input, logged] : unparsed) EXPECT_EQ(urlTextForLog(input), logged) << input;
}

// Every "@" of a proxy URL belongs to its user information: its log form drops all before the
// last one, so a raw "/", "?" or "#" in the password does not hide it either.
TEST(UrlForLog, ProxyFormDropsUpToTheLastAt) {
    const std::pair<const char*, const char*> rows[] = {
        {"http://puser:p@ss@127.0.0.1:3128", "http://127.0.0.1:3128"},
        {"http://puser:pa/ss@127.0.0.1:3128", "http://127.0.0.1:3128"},
        {"https://puser:pa?s#s@p:3128/", "https://p:3128/"},
        {"puser:pass@p:3128", "p:3128"},
        {"HTTP://puser:pa/ss@p", "p"},
        {"http://p:3128", "http://p:3128"},
        {"p", "p"},
    };
    for (const auto& [input, logged] : rows) EXPECT_EQ(proxyUrlForLog(Url(input)), logged) << input;
}

TEST(UrlValue, CopiesAllFieldsAndMovesLeaveNoCredential) {
    const Url original("http://u:pw@h:1/p?q#f");
    Url copy = original;
    expectFields(fieldsOf(original), copy, "copy");
    Url assigned("x");
    assigned = copy;
    expectFields(fieldsOf(original), assigned, "assigned");

    Url moved = std::move(copy);
    expectFields(fieldsOf(original), moved, "moved");
    // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from object keeps no credential.
    EXPECT_TRUE(copy.text.empty() && copy.userInfo.empty() && copy.password.empty() && copy.authority.empty());
    Url target("y");
    target = std::move(assigned);
    EXPECT_EQ(target.password, "pw");
    EXPECT_TRUE(assigned.password.empty() && assigned.text.empty());
}

}  // namespace
}  // namespace qk
