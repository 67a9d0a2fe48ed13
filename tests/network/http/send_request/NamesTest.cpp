// Name lookups: a name that does not resolve (in a network namespace of its own, so nothing
// leaves the machine), a lookup that sleeps past the deadline (the slow_nss shim: the client
// returns at the deadline and is gone before the lookup ends), and the TLS server-name limit.
// "*.qk-test" names resolve to 127.0.0.1 through the shim; no real name is ever resolved.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "network/http/Client.h"
#include "tests/network/http/send_request/SendFixture.h"
#include "tests/support/NetworkNamespace.h"
#include "tests/support/Rerun.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestServer.h"

namespace qk::test {
namespace {

Environment slowLookups(const std::string& doneFile) {
  return {{"LD_PRELOAD", slowNssLibrary()},
          {"SLOW_NSS_GAI_NAME", "slow.qk-test"},
          {"SLOW_NSS_GAI_DELAY_MS", "2500"},
          {"SLOW_NSS_GAI_DONE", doneFile}};
}

TEST(NameResolution, UnresolvableTargetOrProxyFailsInDnsResolveUnreachableInConnect) {
  if (!networkNamespacesAvailable()) GTEST_SKIP() << "no network namespaces here";
  const auto child = runInNetworkNamespace([] {
    const auto direct = http::createClient("", "", false);
    const auto proxied = http::createClient("http://proxy.invalid:3128", "", false);
    for (const auto& [client, url] : {std::pair{direct, "https://name.invalid/"}, std::pair{proxied, "https://localhost/"}}) {
      const Outcome outcome = sendRequest(*client, http::Request("GET", Url(url), 5));
      EXPECT_EQ(outcome.type, "NameResolutionException") << outcome.what;
      EXPECT_EQ(outcome.code, 1326);
      EXPECT_EQ(outcome.what.rfind("qk::http::Exception: DnsResolve: ", 0), 0u) << outcome.what;
      EXPECT_GT(outcome.what.size(), std::string("qk::http::Exception: DnsResolve: ").size());
      EXPECT_FALSE(outcome.timeoutCaught);
    }
    // An address without a route: a connect failure other than a refusal.
    const Outcome unreachable = sendRequest(*direct, http::Request("GET", Url("https://10.1.2.3:443/"), 5));
    EXPECT_EQ(unreachable.type, "CantConnectException") << unreachable.what;
    EXPECT_EQ(unreachable.code, 1327);
    EXPECT_EQ(unreachable.what, "qk::http::Exception: Connect: Network is unreachable");
  });
  EXPECT_TRUE(child.ok()) << child.describe();
}

// The lookup sleeps 2.5 s, the request may take 1 s: the time-out comes at the deadline, the
// client serves the next request, and its destruction does not wait for the lookup still
// asleep in the C library, which later ends without harm.
TEST(NameResolution, LookupPastTheDeadlineIsAbandoned) {
  TempDir dir;
  QK_RERUN_WITH(slowLookups(dir.file("done")));
  const std::string done = std::getenv("SLOW_NSS_GAI_DONE");
  const auto server = TestServer::plain();
  auto client = http::createClient("", "", false);

  const Outcome slow = sendRequest(*client, http::Request("GET", Url("https://slow.qk-test/"), 1));
  EXPECT_EQ(slow.type, "NameResolutionTimeoutException") << slow.what;
  EXPECT_EQ(slow.code, 1326);
  EXPECT_EQ(slow.what, "qk::http::Exception: DnsResolve: The socket was closed due to a timeout");
  EXPECT_TRUE(slow.timeoutCaught);
  EXPECT_LT(slow.elapsed.count(), 1500);
  std::cout << "[figure] overrun of a 1 s request_timeout, slow name lookup: " << slow.elapsed.count() - 1000
            << " ms\n";

  const Outcome next = sendRequest(
      *client, http::Request("GET", Url("http://fast.qk-test:" + std::to_string(server.port()) + "/status/203"), 5));
  ASSERT_TRUE(next.response) << next.what;
  EXPECT_EQ(next.response->status, 203);

  const auto start = std::chrono::steady_clock::now();
  client.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_FALSE(std::filesystem::exists(done)) << "the client waited for the lookup";

  // Let the abandoned lookup end while the process still runs (a sanitizer sees what it touches).
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!std::filesystem::exists(done) && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(std::filesystem::exists(done));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

// The TLS server name is the target's host; one longer than the TLS library allows (255) ends the
// exchange in Setup, before any connection is tried (the port is closed, so a connect would
// fail in Connect); 255 characters still pass.
TEST(NameResolution, ServerNameOverTheTlsLimitFailsInSetup) {
  QK_RERUN_WITH((Environment{{"LD_PRELOAD", slowNssLibrary()}}));
  const TestServer closed(Fault::Closed);
  const auto client = http::createClient("", "", false);
  const auto hostOf = [](std::size_t length) {
    std::string host;
    while (host.size() + 8 < length) host += host.size() % 60 == 59 ? '.' : 'a';
    return host + ".qk-test";
  };
  const auto url = [&](std::size_t length) {
    return "https://" + hostOf(length) + ":" + std::to_string(closed.port()) + "/";
  };
  ASSERT_EQ(hostOf(256).size(), 256u);
  const Outcome over = sendRequest(*client, http::Request("GET", Url(url(256)), 5));
  EXPECT_EQ(over.type, "Exception") << over.what;
  EXPECT_EQ(over.code, 1137);
  EXPECT_EQ(over.what.rfind("qk::http::Exception: Setup: ", 0), 0u) << over.what;
  const Outcome atLimit = sendRequest(*client, http::Request("GET", Url(url(255)), 5));
  EXPECT_EQ(atLimit.type, "FailedConnectException") << atLimit.what;
}

}  // namespace
}  // namespace qk::test
