/*
 * Checks how an authenticator turns method, path, query, cookies and body into a signed HTTP
 * request. Most tests build a Fixture, whose fake client answers the HEAD probes that decide
 * whether the server is online, then call MakeRequest and compare headers, URL or the exception.
 * The pieces behind it, such as realm, string to sign, cookie text and request identifier, are
 * also tested directly. Clock, random source and online-check hook are process-wide replacements,
 * so a test puts them in place before the call they affect and resets them, or works in a forked
 * child.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/uuid/entropy_error.hpp>

#include "core/error/ComponentExceptions.h"
#include "core/log/Log.h"
#include "core/system/SystemInfo.h"
#include "core/util/Encoding.h"
#include "network/idp/AuthenticatorImpl.h"
#include "network/idp/RequestSigning.h"
#include "tests/support/CaptureStderr.h"
#include "tests/support/FakeHttpClient.h"
#include "tests/support/ForkedChild.h"
#include "tests/support/Rerun.h"

namespace qk {
namespace {

using test::FakeHttpClient;

// The secret is read as hexadecimal digits, not as text, so a replacement must consist of hex
// digits too.
constexpr const char* kSecret = "0123456789abcdef0123456789abcdef";
// The hour carries no leading zero while minutes and seconds do, and the fraction is milliseconds:
// the 42000000 ns of vectorClock become .042.
constexpr const char* kDate = "Tue, 15 Dec 2026 7:05:09.042 GMT";

// 2026-12-15 07:05:09.042 UTC.
int vectorClock(clockid_t, struct timespec* now) {
    now->tv_sec = 1797318309;
    now->tv_nsec = 42000000;
    return 0;
}

int brokenClock(clockid_t, struct timespec*) {
    errno = EINVAL;
    return -1;
}

// Resets the clock hook in its destructor, so a failed ASSERT or an exception cannot leave a fake
// clock to later tests. It must be alive when MakeRequest runs, because the date is taken there.
struct ClockGuard {
    explicit ClockGuard(test_hooks::ClockFunction clock) { test_hooks::setHttpDateClock(clock); }
    ~ClockGuard() { test_hooks::setHttpDateClock(nullptr); }
};

// One API entry, app1, is enough for these tests. The timeout of 7 is an arbitrary value that the
// vector test expects to find again in the request.
Configuration configurationFor(const std::string& host, const std::string& version = "v2") {
    Configuration configuration;
    configuration.version = version;
    configuration.apis = {Api("app1", kSecret, host)};
    configuration.request_timeout = 7;
    return configuration;
}

// An authenticator whose server answers every probe with `probeStatus` and records the rest.
struct Fixture {
    // The test and the authenticator's client factory share one fake client, so the test can read
    // back what was sent.
    explicit Fixture(const std::string& host = "https://127.0.0.1:8443/realm1", int probeStatus = 200,
                     const std::string& version = "v2")
        : client(std::make_shared<FakeHttpClient>([probeStatus](const http::Request& request) {
              // Only the HEAD probes get probeStatus; other methods get 200. A value of 500
              // therefore makes the server look offline without touching other replies.
              return test::makeResponse(request.method == "HEAD" ? probeStatus : 200, "{}");
          })),
          authenticator(configurationFor(host, version), [c = client] { return c; }) {}

    // Must stay declared before the authenticator: members are initialised in declaration order,
    // and the factory lambda copies this pointer.
    std::shared_ptr<FakeHttpClient> client;
    AuthenticatorImpl authenticator;
};

// Returns the first header with exactly this spelling. The marker for a missing one keeps it apart
// from a header that is present but empty, as Cookie is without cookies.
std::string headerValue(const http::Request& request, const std::string& name) {
    for (const auto& [n, v] : request.headers) {
        if (n == name) return v;
    }
    return "<absent>";
}

// Keeps order and duplicates, so comparing the list also catches a moved, repeated or extra
// header.
std::vector<std::string> headerNames(const http::Request& request) {
    std::vector<std::string> names;
    for (const auto& header : request.headers) names.push_back(header.first);
    return names;
}

// --- The signing vector --------------------------------------------------------------------

TEST(RequestSigning, VectorForPostAndGet) {
    // The date is part of the signed text, so the expected Authorization values hold only under
    // this clock.
    ClockGuard clock(vectorClock);
    Fixture fixture;
    const std::string body = "{\n    \"factor_id\": \"f1\",\n    \"type\": \"sms\",\n    \"user_id\": \"alice\"\n}";
    ASSERT_EQ(body.size(), 68U);
    // The JSON object sorts its keys, so dump(4) writes factor_id, type, user_id whatever the
    // order given here. The signature covers these exact bytes; another indentation would change
    // it.
    ASSERT_EQ(nlohmann::json({{"user_id", "alice"}, {"type", "sms"}, {"factor_id", "f1"}}).dump(4), body);

    const http::Request post = fixture.authenticator.MakeRequest("POST", "/api/v2/auth", {}, {}, body);
    EXPECT_EQ(headerValue(post, "Authorization"),
              "Basic YXBwMTpoWFhETHYwQ0o0ZERMR3NEVEhlc0tIRFRHb2ZOTW9HWkhPRFVJSzZVVUFBPQ==");
    EXPECT_EQ(headerValue(post, "X-ZT-Ext-Date"), kDate);
    EXPECT_EQ(std::string(post.body.begin(), post.body.end()), body);
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.url.text, "https://127.0.0.1:8443/realm1/api/v2/auth");
    EXPECT_EQ(post.timeout, 7);

    // Same clock and secret as the POST, but another method and path and no body, hence another
    // signature.
    const http::Request get = fixture.authenticator.MakeRequest("GET", "/api/v2/users/alice/factors", {}, {}, "");
    EXPECT_EQ(headerValue(get, "Authorization"),
              "Basic YXBwMTphUERFREtlT3dORXJzWm53dEN3N29qbkR6MVJMenFxZ3Z2YkM3cmw4cmcwPQ==");
    EXPECT_TRUE(get.body.empty());

    // The same value straight from the pieces.
    EXPECT_EQ(makeAuthHeader("app1", kSecret,
                             makeStringToSign("POST", kDate, "app1", "realm1", "/api/v2/auth", body)),
              headerValue(post, "Authorization"));
}

TEST(RequestSigning, SevenHeadersInOrder) {
    setProductName("Brannoc Linux 23.09.04");
    Fixture fixture;
    // The second cookie's value contains an equals sign, which must reach the header unescaped.
    const http::Request request =
        fixture.authenticator.MakeRequest("POST", "/api/v2/auth", {}, {{"a", "1"}, {"INGRESSCOOKIE", "x=y"}}, "{}");
    EXPECT_EQ(headerNames(request),
              (std::vector<std::string>{"Authorization", "User-Agent", "Content-Type", "Accept", "X-ZT-Ext-Date",
                                        "X-Request-ID", "Cookie"}));
    EXPECT_EQ(headerValue(request, "Content-Type"), "application/json");
    EXPECT_EQ(headerValue(request, "Accept"), "application/json");
    EXPECT_EQ(headerValue(request, "Cookie"), "a=1; INGRESSCOOKIE=x=y");
    // The header carries the process-wide identifier, not a new one for each request.
    EXPECT_EQ(headerValue(request, "X-Request-ID"), requestId());
    const std::string agent = headerValue(request, "User-Agent");
    // Only the start is compared in full, because what follows depends on the machine; the closing
    // parenthesis is checked separately.
    const std::string start = "Brannoc Linux 23.09.04 (" + getOsDescription() + "; " + getHostName() + "; " +
                              getTimeZoneText() + "; ";
    EXPECT_EQ(agent.substr(0, start.size()), start) << agent;
    EXPECT_EQ(agent.back(), ')');

    // Without cookies the header is still there, empty.
    const http::Request bare = fixture.authenticator.MakeRequest("GET", "/api/v2/x", {}, {}, "");
    EXPECT_EQ(headerValue(bare, "Cookie"), "");
}

// The interface list, os-release and the zone are read once per login, not once per request,
// and again when the next login starts; the text stays the same.
TEST(RequestSigning, UserAgentSourcesAreReadOncePerLogin) {
    Fixture fixture;
    startUserAgentForLogin();
    // Taken after the login start and compared relatively, since earlier tests may have read the
    // sources. The later before + 1 shows that starting a login only marks the text as stale: the
    // read waits for the first use.
    const unsigned before = test_hooks::userAgentSourceReads();
    const std::string first = headerValue(fixture.authenticator.MakeRequest("GET", "/api/v2/x", {}, {}, ""), "User-Agent");
    const std::string second = headerValue(fixture.authenticator.MakeRequest("POST", "/api/v2/y", {}, {}, "{}"), "User-Agent");
    EXPECT_EQ(makeUserAgent(), first);
    EXPECT_EQ(second, first);
    // Two requests and one direct call have used the text by now, with a single read between them.
    EXPECT_EQ(test_hooks::userAgentSourceReads(), before + 1);

    // The new login costs one more read at the next makeUserAgent, and the second call reuses it.
    startUserAgentForLogin();
    EXPECT_EQ(makeUserAgent(), first);
    EXPECT_EQ(makeUserAgent(), first);
    EXPECT_EQ(test_hooks::userAgentSourceReads(), before + 2);

    // A forked child reads them for itself: it may live in another network namespace.
    const test::ChildResult child = test::runInChild([before] {
        (void)makeUserAgent();
        // The child inherits the count before + 2 through the fork. Its first call reads again,
        // giving before + 3, and its second call adds nothing.
        EXPECT_EQ(test_hooks::userAgentSourceReads(), before + 3);
        (void)makeUserAgent();
        EXPECT_EQ(test_hooks::userAgentSourceReads(), before + 3);
    });
    EXPECT_TRUE(child.ok()) << child.describe();

    // The product name is no slow source: a change shows in the next request.
    const std::string product = getProductName();
    // The name is process-wide, so the old one is saved above and put back below.
    setProductName("Another Product 1.0");
    EXPECT_EQ(makeUserAgent().rfind("Another Product 1.0 (", 0), 0u);
    setProductName(product);
    // Still two reads: the child counted in its own memory, and changing the product name caused
    // none.
    EXPECT_EQ(test_hooks::userAgentSourceReads(), before + 2);
}

// --- Realm, string to sign, secrets --------------------------------------------------------

TEST(RequestSigning, RealmOfAHost) {
    struct Row {
        std::string host;
        std::string realm;  // or the exception text
        bool fails;
    };
    const std::vector<Row> rows = {
        {"https://h/realm7", "realm7", false},
        {"https://h/realm7/", "realm7", false},
        {"https://h:8443/a/b/realm7", "realm7", false},
        {"https://h", "h", false},
        {"https://h/", "h", false},
        {"h/realm", "realm", false},
        {"h/", "", false},
        {"h", "parseRealm: Error looking up realm inside host: \"h\"", true},
        {"", "parseRealm: Parsing host: \"\" is empty!", true},
        // A host of this form has no "/", so it is quoted; its user information is not.
        {"u:pw@h", "parseRealm: Error looking up realm inside host: \"h\"", true},
    };
    for (const Row& row : rows) {
        if (row.fails) {
            try {
                parseRealm(row.host);
                // Records the failure without leaving the test, so the remaining rows still run.
                ADD_FAILURE() << row.host;
            } catch (const Exception& e) {
                EXPECT_EQ(e.code(), 1024) << row.host;
                EXPECT_EQ(std::string(e.what()), row.realm) << row.host;
            }
        } else {
            EXPECT_EQ(parseRealm(row.host), row.realm) << row.host;
        }
    }
}

// The text is method, date, application and "/" + realm + path, joined by newlines. POST and PUT
// add a newline and the body, and the newline stays when the body is empty. The comparison is
// case-sensitive: "post" gets no body part.
TEST(RequestSigning, StringToSignCarriesTheBodyOnlyForPostAndPut) {
    const struct {
        const char* method;
        const char* body;
        const char* expected;
    } rows[] = {
        {"GET", "ignored", "GET\nD\napp1\n/realm7/api/v2/auth"},
        {"HEAD", "", "HEAD\nD\napp1\n/realm7/api/v2/auth"},
        {"POST", "", "POST\nD\napp1\n/realm7/api/v2/auth\n"},
        {"PUT", "", "PUT\nD\napp1\n/realm7/api/v2/auth\n"},
        {"POST", "{}", "POST\nD\napp1\n/realm7/api/v2/auth\n{}"},
        {"post", "{}", "post\nD\napp1\n/realm7/api/v2/auth"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(makeStringToSign(row.method, "D", "app1", "realm7", "/api/v2/auth", row.body), row.expected)
            << row.method;
    }
}

TEST(RequestSigning, HexSecrets) {
    const std::string text = "GET\nD\napp1\n/r/p";
    // Python's hmac over the same text: an empty key, and 0a bc.
    EXPECT_EQ(makeAuthHeader("app1", "", text), "Basic YXBwMTpiWUMvcnE0MlpUQ3JJSGZESC9zL0VHYUNrMU1ZQ01FamkxS3ZVZFU1M2NvPQ==");
    // An odd number of digits is read as if a zero stood in front, so "abc" gives the two bytes 0a
    // bc. The next two lines check that the written zero and upper case lead to the same key.
    EXPECT_EQ(makeAuthHeader("app1", "abc", text), "Basic YXBwMTpVT1ZTQTVoNm9xekVsZzYrcklzWlZHRjFMaHpZYjJ5b1FwandNV2Q0dHVrPQ==");
    EXPECT_EQ(makeAuthHeader("app1", "0abc", text), makeAuthHeader("app1", "abc", text));
    EXPECT_EQ(makeAuthHeader("app1", "0ABC", text), makeAuthHeader("app1", "abc", text));
    // Each of these contains something that is no hex digit: a letter beyond f, a blank, an x, a
    // dash, non-ASCII bytes. There is no tolerance for prefixes or separators.
    for (const std::string secret : {"0g", "01 23", "0x12", "12-3", "\xc3\xa9"}) {
        try {
            makeAuthHeader("app1", secret, text);
            ADD_FAILURE() << secret;
        } catch (const Exception& e) {
            EXPECT_EQ(e.code(), 1024);
            // The text is the same for every bad secret and does not quote it.
            EXPECT_EQ(std::string(e.what()), "Authenticator makeAuthHeader: Cannot convert Hex to bytes!!!");
        }
    }
}

TEST(RequestSigning, ABadSecretFailsBeforeAnythingIsSent) {
    Fixture fixture;
    Configuration configuration = configurationFor("https://127.0.0.1:8443/realm1");
    configuration.apis[0].secret = "zz";
    // A second authenticator with the bad secret uses the fixture's client, so its traffic lands
    // in the same record.
    AuthenticatorImpl authenticator(configuration, [c = fixture.client] { return c; });
    EXPECT_THROW(authenticator.jsonRequest("/auth", "POST", {{"user_id", "alice"}}), Exception);
    // Online probes may have gone out before signing failed, but the POST must not appear.
    for (const http::Request& sent : fixture.client->requests()) EXPECT_EQ(sent.method, "HEAD");
}

// --- URL ------------------------------------------------------------------------------------

TEST(RequestSigning, UrlFromHostPathAndQuery) {
    // A missing leading slash is added, and an empty path adds none. The query comes out ordered
    // by key, so b, a becomes a=1&b=2. Values are not percent-encoded: "x&y=z" goes in as it is.
    const struct {
        const char* path;
        QueryMap query;
        const char* url;
    } rows[] = {
        {"/auth", {}, "https://127.0.0.1:8443/realm1/auth"},
        {"auth", {}, "https://127.0.0.1:8443/realm1/auth"},
        {"", {}, "https://127.0.0.1:8443/realm1"},
        {"/auth", {{"b", "2"}, {"a", "1"}}, "https://127.0.0.1:8443/realm1/auth?a=1&b=2"},
        {"/auth", {{"k", "x&y=z"}}, "https://127.0.0.1:8443/realm1/auth?k=x&y=z"},
    };
    Fixture fixture;
    for (const auto& row : rows) {
        EXPECT_EQ(fixture.authenticator.MakeRequest("GET", row.path, row.query, {}, "").url.text, row.url) << row.path;
    }
    // A blank in a value is sent unchanged, so the URL parser refuses it.
    EXPECT_THROW(fixture.authenticator.MakeRequest("GET", "/auth", {{"k", "a b"}}, {}, ""), InvalidUrl);
}

TEST(RequestSigning, TheQueryIsNotSigned) {
    // Without a fixed clock the two requests could carry different dates, and their signatures
    // would differ for that reason alone.
    ClockGuard clock(vectorClock);
    Fixture fixture;
    const http::Request plain = fixture.authenticator.MakeRequest("GET", "/api/v2/users/alice/factors", {}, {}, "");
    const http::Request withQuery =
        fixture.authenticator.MakeRequest("GET", "/api/v2/users/alice/factors", {{"a", "1"}}, {}, "");
    EXPECT_EQ(headerValue(plain, "Authorization"), headerValue(withQuery, "Authorization"));
}

// --- Failures -------------------------------------------------------------------------------

TEST(RequestSigning, NoServerOnlineIs1327) {
    // The probe answers 500, so no host counts as online and MakeRequest throws before there is a
    // request to return.
    Fixture fixture("https://127.0.0.1:8443/realm1", 500);
    try {
        fixture.authenticator.MakeRequest("GET", "/api/v2/x", {}, {}, "");
        FAIL();
    } catch (const http::ConnectionException& e) {
        EXPECT_EQ(e.code(), 1327);
        EXPECT_EQ(std::string(e.what()), "qk::http::Exception: No host available, not IsOnline!");
    }
}

void invalidate(AuthenticatorImpl& authenticator) { authenticator.InvalidateIsOnlineCache(); }

// The probe succeeds here; the hook then empties the cache between the online check and the read
// of the host. The caller sees the same code and text as when no server is online.
TEST(RequestSigning, ACacheEmptiedAfterTheOnlineCheckIs1327) {
    Fixture fixture;
    test_hooks::setAfterOnlineCheckHook(invalidate);
    try {
        fixture.authenticator.MakeRequest("GET", "/api/v2/x", {}, {}, "");
        // Not FAIL, which would return at once and skip the reset of the hook at the end, leaving
        // it active for later tests.
        ADD_FAILURE();
    } catch (const http::ConnectionException& e) {
        EXPECT_EQ(e.code(), 1327);
        EXPECT_EQ(std::string(e.what()), "qk::http::Exception: No host available, not IsOnline!");
    }
    test_hooks::setAfterOnlineCheckHook(nullptr);
}

// A clock failure must surface as an exception, since a request cannot be signed without its date.
TEST(RequestSigning, AnUnreadableClock) {
    Fixture fixture;
    ClockGuard clock(brokenClock);
    try {
        fixture.authenticator.MakeRequest("GET", "/api/v2/x", {}, {}, "");
        FAIL();
    } catch (const Exception& e) {
        EXPECT_EQ(e.code(), 1024);
        EXPECT_EQ(std::string(e.what()), "MakeRequest: Error getting timestamp!");
    }
}

// --- Request identifier ---------------------------------------------------------------------

bool isUuid4(const std::string& id) {
    // Checked first, so the fixed positions used below are within the string.
    if (id.size() != 36) return false;
    for (size_t i = 0; i < id.size(); ++i) {
        const char c = id[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    // Position 14 holds the version digit. Position 19 holds the variant, whose top bits are 10,
    // which leaves only 8, 9, a and b.
    return id[14] == '4' && std::string("89ab").find(id[19]) != std::string::npos;
}

// The identifier is made once per process, and a forked child inherits the one its parent made:
// both tests below start their children from a process that has made none yet.
TEST(RequestSigning, RequestIdIsOnePerProcess) {
    QK_IN_A_FRESH_PROCESS();
    // Set before the forks so that both children inherit it and the line about the identifier is
    // written.
    log::setLevel(log::TRACE);
    std::string first;
    std::string second;
    const auto child = [] {
        return test::runInChild([] {
            // Must start before the first requestId, because that call writes the log line.
            test::CaptureStderr capture;
            const std::string id = requestId();
            EXPECT_EQ(requestId(), id);
            const std::string logged = capture.release();
            const std::string line = "Setting X-Request-ID to " + id + " for this instance.";
            EXPECT_NE(logged.find(line), std::string::npos) << logged;
            // First and last occurrence coincide, so the line was logged once although the
            // identifier was asked for twice.
            EXPECT_EQ(logged.find(line), logged.rfind(line));
            // Standard output is the way back to the parent, which reads the identifier from
            // result.out.
            std::printf("%s", id.c_str());
        });
    };
    for (std::string* id : {&first, &second}) {
        const test::ChildResult result = child();
        ASSERT_TRUE(result.ok()) << result.describe();
        *id = result.out;
    }
    EXPECT_TRUE(isUuid4(first)) << first;
    EXPECT_TRUE(isUuid4(second)) << second;
    // Had the parent already made an identifier, both children would have inherited it and this
    // would fail.
    EXPECT_NE(first, second);
}

// Five bytes per call, and one interrupted call first: the identifier is still whole.
long dribblingSource(void* buffer, unsigned long length, unsigned int) {
    // Static, so only the first call in a process is interrupted and the retry gets data.
    static bool interrupted = false;
    if (!interrupted) {
        interrupted = true;
        errno = EINTR;
        return -1;
    }
    // Never more than was asked for: 16 bytes arrive as 5, 5, 5 and 1, so the caller has to keep
    // adding up.
    const unsigned long n = length < 5 ? length : 5;
    for (unsigned long i = 0; i < n; ++i) static_cast<unsigned char*>(buffer)[i] = 0xFF;
    return static_cast<long>(n);
}

// Unlike EINTR in the source above, EIO is not retried but reported.
long failingSource(void*, unsigned long, unsigned int) {
    errno = EIO;
    return -1;
}

TEST(RequestSigning, RequestIdFromAShortOrInterruptedOrFailingSource) {
    QK_IN_A_FRESH_PROCESS();
    const test::ChildResult dribble = test::runInChild([] {
        // Byte 6 turns from ff into 4f for the version and byte 8 from ff into bf for the variant;
        // the other bytes stay ff.
        test_hooks::setRandomSource(dribblingSource);
        // All ones, then the version and variant bits.
        EXPECT_EQ(requestId(), "ffffffff-ffff-4fff-bfff-ffffffffffff");
    });
    EXPECT_TRUE(dribble.ok()) << dribble.describe();
    // Needs its own child: a process that has made an identifier keeps it and would not ask the
    // source again.
    const test::ChildResult failure = test::runInChild([] {
        test_hooks::setRandomSource(failingSource);
        try {
            requestId();
            ADD_FAILURE();
        } catch (const boost::uuids::entropy_error& e) {
            EXPECT_EQ(std::string(e.what()), "getrandom");
            // The exception carries the errno of the failed call.
            EXPECT_EQ(e.errcode(), EIO);
        }
        // Nothing was kept: a later call tries again.
        test_hooks::setRandomSource(nullptr);
        EXPECT_TRUE(isUuid4(requestId()));
    });
    EXPECT_TRUE(failure.ok()) << failure.describe();
}

// --- Pieces ---------------------------------------------------------------------------------

TEST(RequestSigning, CookieTextAndLoggedHosts) {
    EXPECT_EQ(makeCookieText({}), "");
    EXPECT_EQ(makeCookieText({{"a", "1"}}), "a=1");
    // Cookies keep the order given, unlike query parameters, which are sorted by key.
    EXPECT_EQ(makeCookieText({{"b", "2"}, {"a", "1"}}), "b=2; a=1");
    const struct {
        const char* text;
        const char* logged;
    } hosts[] = {
        {"https://h/realm", "https://h/realm"},
        {"https://u:pw@h:1/realm", "https://h:1/realm"},
        {"https://u@h/a@b", "https://h/a@b"},
        {"u:p@h", "h"},
        {"https://h/r?x=a@b", "https://h/r?x=a@b"},
        {"", ""},
    };
    for (const auto& row : hosts) EXPECT_EQ(hostForLog(row.text), row.logged) << row.text;
}

}  // namespace
}  // namespace qk
