// Clients on several threads at once share nothing but the certificates parsed from their CA
// bundle: each thread's answers and failures stay its own (run under TSan in CI).

#include <gtest/gtest.h>

#include <barrier>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "network/http/Client.h"
#include "tests/network/http/send_request/SendFixture.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestServer.h"

namespace qk::test {
namespace {

// What the threads of a test saw go wrong, each line added under one lock.
class Failures {
 public:
  void add(const std::string& what) {
    const std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(what);
  }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST(ClientsOnThreads, EachThreadGetsItsOwnOutcomes) {
  const TestServer server;
  const TestServer selfSigned(Leaf::SelfSigned);
  const TestServer closed(Fault::Closed);
  const auto plain = TestServer::plain();
  const PythonProxy proxy;
  const std::string ca = testCertificates().caFile;

  Failures failures;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const auto fail = [&](const std::string& what) { failures.add("thread " + std::to_string(t) + ": " + what); };
      const auto client = http::createClient(t % 2 ? proxy.url() : "", "", false, std::nullopt, ca);
      for (int round = 0; round < 6; ++round) {
        const int code = 200 + t * 10 + round;
        const std::string path = "/status/" + std::to_string(code);
        switch ((t + round) % 4) {
          case 0:
          case 1: {
            const TestServer& target = (t + round) % 4 == 0 ? server : plain;
            const Outcome o = sendRequest(*client, http::Request("GET", Url(target.url(path)), 10));
            const int expected = (&target == &plain && t % 2) ? 200 : code;  // the proxy answers plain http
            if (!o.response || o.response->status != expected) fail(path + ": " + o.type + " " + o.what);
            break;
          }
          case 2: {
            const Outcome o = sendRequest(*client, http::Request("GET", Url(selfSigned.url(path)), 10));
            if (o.type != "SecurityException") fail("self-signed: " + o.type + " " + o.what);
            break;
          }
          case 3: {
            const Outcome o = sendRequest(*client, http::Request("GET", Url(closed.url(path)), 10));
            const char* expected = t % 2 ? "CantConnectException" : "FailedConnectException";
            if (o.type != expected) fail("closed: " + o.type + " " + o.what);
            break;
          }
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(failures.lines().empty()) << ::testing::PrintToString(failures.lines());
}

// The first handshakes of clients made from one newly parsed bundle, all at the same moment:
// none may be the one that fills in what a shared certificate says (TSan saw two of them do it
// at once). Each round writes the bundle anew, so its certificates are parsed anew.
TEST(ClientsOnThreads, FirstHandshakesOverOneParsedBundleAtOnce) {
  const TestServer server;
  const TempDir dir;
  const std::string ca = dir.file("ca.pem");

  constexpr int kThreads = 8;
  Failures failures;
  for (int round = 0; round < 10; ++round) {
    std::filesystem::remove(ca);
    std::filesystem::copy_file(testCertificates().caFile, ca);
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        const auto client = http::createClient("", "", false, std::nullopt, ca);
        start.arrive_and_wait();
        const Outcome o = sendRequest(*client, http::Request("GET", Url(server.url("/status/200")), 10));
        if (!o.response || o.response->status != 200) failures.add(o.type + " " + o.what);
      });
    }
    for (auto& thread : threads) thread.join();
  }
  EXPECT_TRUE(failures.lines().empty()) << ::testing::PrintToString(failures.lines());
}

}  // namespace
}  // namespace qk::test
