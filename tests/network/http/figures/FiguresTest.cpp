// Timed scenarios for the figures of the HTTPS client (not asserted, not run by the suite):
//
//   build/tests/test_network_http_figures --gtest_also_run_disabled_tests
//
// - the worst overrun of the request time-out per fault server;
// - GET requests per second, one TLS handshake each, against the same loopback server in the
//   same run as Python's http.client, as a ratio;
// - createClient with the system's CA bundle.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>

#include "core/log/Log.h"
#include "network/http/Client.h"
#include "tests/network/http/send_request/SendFixture.h"
#include "tests/support/Process.h"
#include "tests/support/TestServer.h"

namespace qk::test {
namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

TEST(Figures, DISABLED_WorstOverrunPerFaultServer) {
  log::setLevel(log::OFF);
  struct Case {
    const char* name;
    Fault fault;
    const char* method;
    std::size_t body;
  };
  const Case cases[] = {{"full backlog (Connect)", Fault::FullBacklog, "GET", 0},
                        {"silent (SslHandshake)", Fault::Silent, "GET", 0},
                        {"stalled handshake", Fault::StallHandshake, "GET", 0},
                        {"reads, never answers (Receive)", Fault::NoAnswer, "GET", 0},
                        {"1 byte/s (Receive)", Fault::Drip, "GET", 0},
                        {"never reads (Send), 8 MiB body", Fault::NeverReads, "POST", 8u << 20}};
  const auto client = http::createClient("", "", false, std::nullopt, testCertificates().caFile);
  for (const Case& c : cases) {
    const TestServer server(c.fault);
    http::Request request(c.method, Url(server.url("/")), 1);
    request.body.assign(c.body, 'b');
    double worst = 0;
    for (int i = 0; i < 5; ++i) {
      const auto start = Clock::now();
      sendRequest(*client, request);
      worst = std::max(worst, msSince(start) - 1000.0);
    }
    std::cout << "[figure] worst overrun of a 1 s request_timeout, " << c.name << ": " << worst << " ms\n";
  }
}

TEST(Figures, DISABLED_HandshakeGetsPerSecondAgainstPython) {
  log::setLevel(log::OFF);
  const TestServer server;
  const int count = 300;
  const auto client = http::createClient("", "", false, std::nullopt, testCertificates().caFile);
  const http::Request request("GET", Url(server.url("/")), 10);
  sendRequest(*client, request);
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    if (!sendRequest(*client, request).response) FAIL() << "request " << i << " failed";
  }
  const double ours = count / (msSince(start) / 1000.0);

  const std::string script =
      "import ssl, http.client, sys, time\n"
      "ctx = ssl.create_default_context(cafile=sys.argv[1])\n"
      "ctx.minimum_version = ctx.maximum_version = ssl.TLSVersion.TLSv1_2\n"
      "n = int(sys.argv[3]); t = time.perf_counter()\n"
      "for i in range(n):\n"
      "    c = http.client.HTTPSConnection('localhost', int(sys.argv[2]), context=ctx)\n"
      "    c.request('GET', '/'); c.getresponse().read(); c.close()\n"
      "print(n / (time.perf_counter() - t))\n";
  const ProgramResult python = runProgram({python3(), "-c", script, testCertificates().caFile,
                                           std::to_string(server.port()), std::to_string(count)},
                                          std::chrono::seconds(120));
  ASSERT_EQ(python.exitCode, 0) << python.output;
  const double theirs = std::stod(python.output);
  std::cout << "[figure] one-handshake GETs per second: ours " << ours << ", python3 http.client " << theirs
            << ", ratio " << ours / theirs << "\n";
}

TEST(Figures, DISABLED_CreateClientWithTheSystemBundle) {
  log::setLevel(log::OFF);
  http::createClient("", "", false);
  const int count = 50;
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) http::createClient("", "", false);
  std::cout << "[figure] createClient with the system bundle: " << msSince(start) / count << " ms each\n";
}

}  // namespace
}  // namespace qk::test
