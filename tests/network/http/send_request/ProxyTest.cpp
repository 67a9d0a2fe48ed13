// Requests through proxies: tinyproxy as a real CONNECT proxy (tunnel, 407, 401, 403, plain http
// forwarded), the Python proxy for the answers tinyproxy never gives (201, 204, 200 with any
// reason, an over-long header) and for the exact bytes of what the client sends it; https proxy
// URLs; and the user-information canary over every path at XTRCE.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/util/Encoding.h"
#include "network/http/Client.h"
#include "tests/network/http/client_setup/ClientFixture.h"
#include "tests/network/http/send_request/SendFixture.h"
#include "tests/support/TestServer.h"

namespace qk::test {
namespace {

std::string base64(const std::string& text) {
  std::string encoded;
  base64Encode(text.data(), static_cast<int>(text.size()), &encoded);
  return encoded;
}

std::shared_ptr<http::Client> viaProxy(const std::string& proxyUrl) {
  return http::createClient(proxyUrl, "", false, std::nullopt, testCertificates().caFile);
}

void expectRefusedTunnel(const Outcome& outcome, const std::string& text = "Connection refused") {
  EXPECT_FALSE(outcome.response);
  EXPECT_EQ(outcome.type, "CantConnectException") << outcome.what;
  EXPECT_EQ(outcome.code, 1327);
  EXPECT_EQ(outcome.what, "qk::http::Exception: SslProxyReceive: " + text);
}

struct TinyRow {
  const char* name;
  bool auth;              // BasicAuth zuser zpass
  const char* userInfo;   // of the proxy URL
  bool allowedPort;       // ConnectPort is the server's
  bool https;
  int status;             // 0: the tunnel is refused
};

void PrintTo(const TinyRow& row, std::ostream* out) { *out << row.name; }

class TinyproxyTable : public ::testing::TestWithParam<TinyRow> {};

TEST_P(TinyproxyTable, TunnelsForwardsOrRefuses) {
  const TinyRow& row = GetParam();
  const TestServer server = row.https ? TestServer() : TestServer::plain();
  const Tinyproxy proxy({row.allowedPort ? server.port() : server.port() + 1}, row.auth ? "zuser" : "",
                        row.auth ? "zpass" : "");
  const auto client = viaProxy(proxy.url(row.userInfo));
  const Outcome outcome = sendRequest(*client, http::Request("GET", Url(server.url("/status/202", "localhost")), 5));
  if (row.status == 0) {
    expectRefusedTunnel(outcome);
    EXPECT_TRUE(server.requests().empty());
  } else {
    ASSERT_TRUE(outcome.response) << outcome.what << "\n" << proxy.log();
    EXPECT_EQ(outcome.response->status, row.status);
    ASSERT_EQ(server.requests().size(), row.status < 400 ? 1u : 0u);
    if (row.https) {
      EXPECT_EQ(server.requests()[0].serverName, "localhost");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Tinyproxy, TinyproxyTable,
    ::testing::Values(TinyRow{"Tunnel", false, "", true, true, 202},
                      TinyRow{"TunnelWithCredentials", true, "zuser:zpass", true, true, 202},
                      TinyRow{"NoCredentials407", true, "", true, true, 0},
                      TinyRow{"WrongCredentials401", true, "zuser:wrong", true, true, 0},
                      TinyRow{"PortNotAllowed403", false, "", false, true, 0},
                      TinyRow{"PlainHttpForwarded", false, "", false, false, 202},
                      TinyRow{"PlainHttpWithCredentials", true, "zuser:zpass", false, false, 202},
                      // tinyproxy's own 407 page comes back as the answer: plain http has no tunnel.
                      TinyRow{"PlainHttpNoCredentials", true, "", false, false, 407}),
    [](const ::testing::TestParamInfo<TinyRow>& info) { return std::string(info.param.name); });

// Only 200 opens a tunnel, whatever its reason; 201, 204 and an answer whose header is over the
// limit do not, and no handshake follows them.
TEST(TunnelAnswers, OnlyStatus200OpensTheTunnel) {
  const TestServer server;
  {
    const PythonProxy proxy(200, "Tunnel Is Open, Friend");
    const Outcome outcome = sendRequest(*viaProxy(proxy.url()), http::Request("GET", Url(server.url("/")), 5));
    ASSERT_TRUE(outcome.response) << outcome.what;
    EXPECT_EQ(outcome.response->status, 200);
  }
  for (const int status : {201, 204, 407}) {
    const PythonProxy proxy(status, "Whatever");
    expectRefusedTunnel(sendRequest(*viaProxy(proxy.url()), http::Request("GET", Url(server.url("/")), 5)));
    // The client closed without a TLS hello or anything else.
    EXPECT_EQ(proxy.sentAfterRefusal(1), std::vector<std::string>{""}) << status;
  }
  {
    const PythonProxy proxy(200, "Connection established", true);
    expectRefusedTunnel(sendRequest(*viaProxy(proxy.url()), http::Request("GET", Url(server.url("/")), 5)),
                        "header limit exceeded");
  }
  EXPECT_EQ(server.requests().size(), 1u);
}

// The deadline while the tunnel is being opened is a connection failure of that phase, not a
// time-out class.
TEST(TunnelAnswers, DeadlineWhileWaitingForTheProxyIsACantConnect) {
  const TestServer server;
  const auto silentProxy = TestServer::plain(Fault::Silent);
  const Outcome outcome = sendRequest(*viaProxy("http://127.0.0.1:" + std::to_string(silentProxy.port())),
                                      http::Request("GET", Url(server.url("/")), 1));
  expectRefusedTunnel(outcome, "The socket was closed due to a timeout");
  EXPECT_FALSE(outcome.timeoutCaught);
  EXPECT_LT(outcome.elapsed.count(), 1500);
}

// The tunnel request's exact bytes, with and without proxy credentials (sent as written, not
// percent-decoded), the target's port defaulting to 443, and the target's host as TLS server name.
TEST(TunnelRequest, ExactBytesAndServerName) {
  const TestServer server;
  const std::string authority = "localhost:" + std::to_string(server.port());
  {
    const PythonProxy proxy;
    ASSERT_TRUE(sendRequest(*viaProxy(proxy.url()), http::Request("GET", Url(server.url("/x")), 5)).response);
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.requests()[0].raw,
              "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\nProxy-Connection: close\r\n\r\n");
    EXPECT_EQ(server.requests().at(0).serverName, "localhost");
    EXPECT_EQ(server.requests().at(0).target, "/x");
  }
  {
    const PythonProxy proxy(204, "No Content");
    sendRequest(*viaProxy(proxy.url("u%40x:p")), http::Request("GET", Url("https://tuser:tpass@localhost/x"), 5));
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.requests()[0].raw,
              "CONNECT localhost:443 HTTP/1.1\r\nHost: localhost:443\r\nProxy-Connection: close\r\n"
              "Proxy-Authorization: Basic " + base64("u%40x:p") + "\r\n\r\n");
  }
}

// Plain http through a proxy: the absolute target without the target's user information, the
// proxy fields, and nothing of the target's credentials on the wire.
TEST(PlainHttpViaProxy, AbsoluteTargetAndProxyFields) {
  const PythonProxy proxy;
  for (const std::string userInfo : {"", "zuser:zpass"}) {
    const Outcome outcome = sendRequest(*viaProxy(proxy.url(userInfo)),
                                        http::Request("GET", Url("http://tuser:tpass@127.0.0.1:9/p?q=1#f"), 5));
    ASSERT_TRUE(outcome.response) << outcome.what;
    EXPECT_EQ(outcome.body(), "proxied");
  }
  const auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& request : seen) {
    EXPECT_EQ(request.target, "http://127.0.0.1:9/p?q=1#f");
    EXPECT_EQ(request.header("Proxy-Connection"), "close");
    EXPECT_EQ(request.raw.find("tuser"), std::string::npos) << request.raw;
  }
  EXPECT_FALSE(seen[0].hasHeader("Proxy-Authorization"));
  EXPECT_EQ(seen[1].header("Proxy-Authorization"), "Basic " + base64("zuser:zpass"));
}

// An https proxy URL only picks port 443: without credentials it is spoken to in plain TCP; with
// credentials the client is never built, nothing reaches the proxy, and neither credential nor
// its encoding shows anywhere.
TEST(HttpsProxyUrl, PlainTcpWithoutCredentialsRefusedWithThem) {
  const TestServer server;
  const PythonProxy proxy;
  const std::string address = "127.0.0.1:" + std::to_string(proxy.port());
  {
    const Outcome outcome = sendRequest(*viaProxy("https://" + address), http::Request("GET", Url(server.url("/")), 5));
    ASSERT_TRUE(outcome.response) << outcome.what;
    EXPECT_EQ(proxy.requests().size(), 1u);
  }
  LogCapture capture;
  std::string what;
  int code = 0;
  try {
    viaProxy("https://u:pw@" + address);
  } catch (const InvalidArgument& e) {
    what = e.what();
    code = e.code();
  }
  const std::string logged = capture.release();
  EXPECT_EQ(code, 1024);
  EXPECT_EQ(what, "ProxyChecker: Proxy URL( https://" + address + ") uses https: its credentials would be sent unencrypted");
  for (const std::string& text : {what, logged}) {
    for (const std::string& secret : std::vector<std::string>{"u:pw", "u:", ":pw", "pw@", "pw", base64("u:pw"), base64("u")}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
    }
  }
  EXPECT_EQ(proxy.requests().size(), 1u);
}

// No log line, at XTRCE, ever shows the user name or password of the proxy or target URL, nor
// the Base64 of either user information: construction, direct, tunnel 200 and 407, plain http via
// a proxy, and failures (refused connect, refused certificate, time-out).
TEST(UserInformationCanary, NeverLoggedOnAnyPath) {
  const TestServer server;
  const TestServer selfSigned(Leaf::SelfSigned);
  const TestServer silent(Fault::NoAnswer);
  const TestServer closed(Fault::Closed);
  const auto plain = TestServer::plain();
  const PythonProxy open;
  const PythonProxy refusing(407, "Proxy Authentication Required");
  const std::string creds = "tuser:tpass@";
  const auto target = [&](const TestServer& s, const std::string& path = "/") {
    std::string url = s.url(path);
    return url.insert(url.find("://") + 3, creds);
  };

  LogCapture capture;
  const auto direct = http::createClient("", "", false, std::nullopt, testCertificates().caFile);
  const auto proxied = viaProxy(open.url("zuser:zpass"));
  const auto refused = viaProxy(refusing.url("zuser:zpass"));
  const auto closedProxy = viaProxy("http://zuser:zpass@127.0.0.1:" + std::to_string(closed.port()));
  std::vector<Outcome> outcomes;
  outcomes.push_back(sendRequest(*direct, http::Request("GET", Url(target(server)), 5)));
  outcomes.push_back(sendRequest(*proxied, http::Request("POST", Url(target(server, "/echo")), 5)));
  outcomes.push_back(sendRequest(*proxied, http::Request("GET", Url(target(plain)), 5)));
  outcomes.push_back(sendRequest(*refused, http::Request("GET", Url(target(server)), 5)));
  outcomes.push_back(sendRequest(*closedProxy, http::Request("GET", Url(target(server)), 5)));
  outcomes.push_back(sendRequest(*direct, http::Request("GET", Url(target(closed)), 5)));
  outcomes.push_back(sendRequest(*direct, http::Request("GET", Url(target(selfSigned)), 5)));
  outcomes.push_back(sendRequest(*proxied, http::Request("GET", Url(target(silent)), 1)));
  const std::string logged = capture.release();

  ASSERT_TRUE(outcomes[0].response && outcomes[1].response && outcomes[2].response) << logged;
  EXPECT_EQ(outcomes[3].type, "CantConnectException");
  EXPECT_EQ(outcomes[4].type, "FailedConnectException");
  EXPECT_EQ(outcomes[5].type, "FailedConnectException");
  EXPECT_EQ(outcomes[6].type, "SecurityException");
  EXPECT_EQ(outcomes[7].type, "TimeoutRecvException");
  EXPECT_NE(logged.find("XTRCE"), std::string::npos);
  for (const std::string& secret : std::vector<std::string>{"zuser", "zpass", "tuser", "tpass", base64("zuser:zpass"),
                                                            base64("tuser:tpass"), base64("zuser"), base64("tuser")}) {
    EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
    for (const auto& o : outcomes) EXPECT_EQ(o.what.find(secret), std::string::npos) << secret << " in " << o.what;
  }
  // The proxy got its credentials (that is what they are for), the servers never the target's.
  EXPECT_EQ(open.requests().at(0).header("Proxy-Authorization"), "Basic " + base64("zuser:zpass"));
  for (const TestServer* s : {&server, &plain, &silent}) {
    for (const auto& request : s->requests()) EXPECT_EQ(request.raw.find("tuser"), std::string::npos) << request.raw;
  }
}

}  // namespace
}  // namespace qk::test
