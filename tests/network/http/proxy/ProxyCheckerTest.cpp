#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/error/ComponentExceptions.h"
#include "core/log/Log.h"
#include "network/http/ProxyChecker.h"
#include "tests/support/CaptureStderr.h"

namespace qk {
namespace {

using List = std::vector<std::string>;

TEST(NoProxyList, SplitAtSemicolonsWithTheirWhiteSpace) {
    const std::pair<const char*, List> rows[] = {
        {"Intra.Example ; *.Corp.Local;10.*.*.*", {"intra.example", "*.corp.local", "10.*.*.*"}},
        {";a", {"", "a"}},
        {"a;", {"a"}},
        {"", {""}},
        {";", {""}},
        {"a;;b", {"a", "", "b"}},
        {"a ; ; b", {"a", "", "b"}},
        {" a ", {" a "}},  // the ends of the whole text keep their blanks
        {" a\t;\n b ", {" a", "b "}},
        {"a; ", {"a"}},
        {"A;B;", {"a", "b"}},
    };
    for (const auto& [text, expected] : rows) EXPECT_EQ(splitNoProxyList(text), expected) << "[" << text << "]";
}

TEST(ProxySelection, FirstMatchingEntryMeansDirect) {
    struct Row {
        const char* noProxy;
        const char* target;
        bool direct;
    };
    const Row rows[] = {
        {"", "https://idp.example/", false},
        {"*.corp.local", "https://a.corp.local/", true},
        {"*.corp.local", "https://A.Corp.Local/", true},
        {"*.corp.local", "https://corp.local/", false},
        {"*.corp.local", "https://acorp.local/", false},
        {".corp.local", "https://a.corp.local/", false},
        {"10.*.*.*", "http://10.1.2.3/", true},
        {"10.*.*.*", "http://10.example/", true},  // characters, not labels
        {"10.*.*.*", "http://100.1.2.3/", false},
        {"10.*.*.*", "http://10/", false},
        {"192.168.*.*", "http://192.168.0.7/", true},
        {"192.168.*.*", "http://192.169.0.7/", false},
        {"192.168.*", "http://192.168.0.7/", true},
        {"10.1.2.*", "http://10.1.2.9/", true},
        {"10.1.2.*", "http://10.1.3.9/", false},
        {"Intranet", "http://INTRANET/x", true},
        {"Intranet", "http://intranet.corp/", false},
        {"h:8080", "http://h:8080/", false},  // the port is not part of the host
        {"*", "http://anything/", false},
        {"a*", "http://a/", false},
        {"a*", "http://ab/", false},
        {";h", "http://h/", true},  // the empty entry matches nothing, the next one does
        {"x;h;*.y", "http://h/", true},
        {"idp.example", "https://u:p@IDP.example:443/p", true},
    };
    for (const Row& row : rows) {
        const BrowserLikeProxyChecker checker("http://proxy:3128", row.noProxy);
        const std::optional<Url> proxy = checker.getProxyFor(Url(row.target));
        EXPECT_EQ(!proxy.has_value(), row.direct) << row.noProxy << " / " << row.target;
        if (proxy) {
            EXPECT_EQ(proxy->host, "proxy");
        }
    }
    // No proxy: direct whatever the list says.
    const BrowserLikeProxyChecker none("", "");
    EXPECT_FALSE(none.getProxyFor(Url("http://h/")));
    EXPECT_FALSE(none.getProxy());
    // The base checker never selects one.
    const ProxyChecker base(Url("http://p"));
    EXPECT_FALSE(base.getProxyFor(Url("http://h/")));
    EXPECT_EQ(base.getProxy()->host, "p");
}

TEST(ProxySelection, EntryRulesInOrder) {
    const struct {
        const char* entry;
        const char* host;
        bool matches;
    } rows[] = {
        {"*.", "a.", true},          {"*.a", ".a", true},     {".*.*.*", ".x", true},
        {".*.*.*", "x", false},     {".*", ".", true},        {"*", "*", true},
        {"", "", false},            {"a.*.*", "a.", true},   {"a.*.*", "a", false},
        {"*.*.*.*", "a.*.*.*", true},  // "*." first: the host must end with ".*.*.*"
        {"*.*.*.*", "x.y", false},
    };
    for (const auto& row : rows) EXPECT_EQ(noProxyEntryMatches(row.entry, row.host), row.matches) << row.entry;
}

TEST(ProxyUrl, AcceptedAndRefusedForms) {
    const char* accepted[] = {"http://p:3128/", "http://p:3128", "p", "p:8080", "http://u:pw@p:3128/",
                              "https://p", "u@p"};
    for (const char* text : accepted) {
        const BrowserLikeProxyChecker checker(text, "");
        EXPECT_TRUE(checker.getProxy()) << text;
    }
    const std::pair<const char*, const char*> refused[] = {
        {"http://p:3128/x", "Proxy URL( http://p:3128/x) should be \"[http://][user[:password]@]host[:port]\""},
        {"http://p:3128?a", "Proxy URL( http://p:3128?a) should be \"[http://][user[:password]@]host[:port]\""},
        {"http://p#f", "Proxy URL( http://p#f) should be \"[http://][user[:password]@]host[:port]\""},
        {"socks5://p", "Proxy URL( socks5://p) should be \"[http://][user[:password]@]host[:port]\""},
        {"http://u:pw@p/x", "Proxy URL( http://p/x) should be \"[http://][user[:password]@]host[:port]\""},
        {"https://u:pw@p", "Proxy URL( https://p) uses https: its credentials would be sent unencrypted"},
        {"https://u@p:443/", "Proxy URL( https://p:443/) uses https: its credentials would be sent unencrypted"},
    };
    for (const auto& [text, message] : refused) {
        try {
            const BrowserLikeProxyChecker checker(text, "");
            ADD_FAILURE() << "accepted " << text;
        } catch (const InvalidUrl&) {
            ADD_FAILURE() << "not a URL? " << text;
        } catch (const InvalidArgument& e) {
            EXPECT_EQ(std::string(e.what()), std::string("ProxyChecker: ") + message);
            EXPECT_EQ(e.code(), 1024);
        }
    }
    EXPECT_THROW(BrowserLikeProxyChecker("http://p q", ""), InvalidUrl);
}

// The credentials of a proxy URL appear in no message and no log line, whatever happens to it.
TEST(ProxyUrl, CredentialsNeverShown) {
    log::setLevel(log::XTRCE);
    qk::test::CaptureStderr capture;
    std::string messages;
    for (const char* text : {"https://zuser:zsecret@p", "http://zuser:zsecret@p/x", "zuser:zsecret@p?q",
                             "https://p", "http://zuser:zsecret@p",
                             // Passwords the grammar reads as a path of the host "http" (refused as
                             // such), and escaped ones it reads as passwords.
                             "http://zuser:zs@cret@127.0.0.1:3128", "http://zuser:zs:cret@127.0.0.1:3128",
                             "http://zuser:zs/cret@127.0.0.1:3128", "http://zuser:zs?cr#et@127.0.0.1:3128/",
                             "https://zuser:zs@cret@p", "http://zuser:zs%40cret@p", "http://zuser:zs%2Fcret@p"}) {
        try {
            const BrowserLikeProxyChecker checker(text, "");
        } catch (const std::exception& e) {
            messages += e.what();
        }
    }
    const std::string logged = capture.release();
    EXPECT_NE(messages.find("Proxy URL( http://127.0.0.1:3128) should be"), std::string::npos) << messages;
    for (const std::string& all : {messages, logged}) {
        for (const char* secret : {"zuser", "zsecret", "zs", "cret", "cr#et"}) {
            EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in " << all;
        }
    }
    // The https proxy without credentials is accepted with one warning.
    const auto warning = logged.find("WARN");
    ASSERT_NE(warning, std::string::npos) << logged;
    EXPECT_NE(logged.find("Proxy URL( https://p) uses https: the proxy is spoken to without TLS"), std::string::npos);
    EXPECT_EQ(logged.find("WARN", warning + 1), std::string::npos);
}

}  // namespace
}  // namespace qk
