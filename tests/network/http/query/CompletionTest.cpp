// One query delivers exactly one result and its run loop returns: over every fault server, and
// with the deadline swept in 1 ms steps across the moment the response ends, where success,
// failure and deadline race for the one result.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/error.hpp>

#include "core/log/Log.h"
#include "network/http/Request.h"
#include "network/http/impl/HttpQuery.h"
#include "tests/support/Sanitizers.h"
#include "tests/support/TestServer.h"

namespace qk::test {
namespace {

using qk::http::impl::Phase;

struct Result {
  int completions = 0;
  boost::system::error_code error;
  Phase phase = Phase::Init;
  int status = 0;
  bool returned = false;  // the run loop returned in time
  std::chrono::microseconds elapsed{0};
};

class QueryRunner {
 public:
  QueryRunner() : tls_(boost::asio::ssl::context::tls_client) {
    tls_.set_verify_mode(boost::asio::ssl::verify_peer | boost::asio::ssl::verify_fail_if_no_peer_cert);
    tls_.load_verify_file(testCertificates().caFile);
  }

  Result run(const std::string& url, std::uint32_t timeoutMs, const std::optional<Url>& proxy = std::nullopt,
             const std::string& method = "GET", std::size_t bodySize = 0) {
    http::Request request(method, Url(url), 30);
    request.body.assign(bodySize, 'b');
    Result result;
    ioc_.restart();
    http::impl::RequestMessage message = http::impl::buildRequestMessage(request, proxy);
    const auto start = std::chrono::steady_clock::now();
    http::impl::startHttpQuery(ioc_, tls_, proxy, false, request.url, std::move(message), timeoutMs,
                               [&result](boost::system::error_code ec, Phase phase, http::impl::ResponseMessage response) {
                                 ++result.completions;
                                 result.error = ec;
                                 result.phase = phase;
                                 result.status = ec ? 0 : static_cast<int>(response.result_int());
                               });
    auto loop = std::async(std::launch::async, [this] { ioc_.run(); });
    result.returned = loop.wait_for(std::chrono::milliseconds(timeoutMs) + std::chrono::seconds(5)) ==
                      std::future_status::ready;
    if (!result.returned) {
      ioc_.stop();
      loop.wait();
    }
    result.elapsed = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    return result;
  }

 private:
  boost::asio::io_context ioc_;
  boost::asio::ssl::context tls_;
};

// Success, or the deadline's error in a phase it may end; never anything else here.
void expectOneResult(const Result& r, const std::string& what) {
  EXPECT_TRUE(r.returned) << what << ": the run loop did not return";
  EXPECT_EQ(r.completions, 1) << what;
  if (r.error) {
    EXPECT_EQ(r.error, boost::beast::error::timeout) << what << ": " << r.error.message();
    EXPECT_NE(r.phase, Phase::Success) << what;
  } else {
    EXPECT_EQ(r.phase, Phase::Success) << what;
    EXPECT_EQ(r.status, 200) << what;
  }
}

TEST(OneCompletion, EveryFaultServer) {
  log::setLevel(log::OFF);
  QueryRunner runner;
  struct Case {
    Fault fault;
    bool tls;
    const char* method;
    std::size_t body;
  };
  const Case cases[] = {
      {Fault::Normal, true, "GET", 0},        {Fault::Normal, false, "HEAD", 0},
      {Fault::Silent, true, "GET", 0},        {Fault::StallHandshake, true, "GET", 0},
      {Fault::NoAnswer, true, "GET", 0},      {Fault::BigHeader, true, "GET", 0},
      {Fault::BigBody, false, "GET", 0},      {Fault::Drip, true, "GET", 0},
      {Fault::ResetBody, true, "GET", 0},     {Fault::NeverReads, true, "POST", 8u << 20},
      {Fault::ResetEarly, true, "PUT", 8u << 20}, {Fault::FullBacklog, true, "GET", 0},
      {Fault::Closed, false, "GET", 0},
  };
  for (const Case& c : cases) {
    TestServerOptions options;
    options.fault = c.fault;
    options.tls = c.tls;
    const TestServer server(options);
    const Result r = runner.run(server.url("/"), 400, std::nullopt, c.method, c.body);
    EXPECT_TRUE(r.returned) << faultName(c.fault);
    EXPECT_EQ(r.completions, 1) << faultName(c.fault);
    EXPECT_LT(r.elapsed, std::chrono::milliseconds(400 + 500 * kSanitizerSlowdown)) << faultName(c.fault);
  }
  // Through a proxy that refuses the tunnel, and one that never answers it.
  const TestServer server;
  for (const int status : {407, 200}) {
    const PythonProxy proxy(status, "x", status == 200);
    const Result r = runner.run(server.url("/"), 400, Url(proxy.url()));
    EXPECT_EQ(r.completions, 1);
    EXPECT_EQ(r.phase, Phase::SslProxyReceive);
  }
}

// The deadline lands in every phase, on and after the end of the response, in 1 ms steps.
TEST(OneCompletion, DeadlineSweptAcrossTheEndOfTheResponse) {
  log::setLevel(log::OFF);
  QueryRunner runner;
  const TestServer tls;
  const auto plain = TestServer::plain();
  for (const std::string& url : {tls.url("/bytes/200000"), plain.url("/bytes/200000")}) {
    std::vector<std::chrono::microseconds> times;
    for (int i = 0; i < 5; ++i) {
      const Result r = runner.run(url, 5000);
      expectOneResult(r, url);
      times.push_back(r.elapsed);
    }
    std::sort(times.begin(), times.end());
    const auto typical = std::chrono::duration_cast<std::chrono::milliseconds>(times[2]).count();
    int successes = 0;
    int timeouts = 0;
    // From 0 (the deadline first in every phase) to past the typical end, at most 150 steps.
    const long last = std::min<long>(typical + 15, 150);
    for (long deadline = 0; deadline <= last; ++deadline) {
      const Result r = runner.run(url, static_cast<std::uint32_t>(deadline));
      expectOneResult(r, url + " deadline " + std::to_string(deadline) + " ms");
      (r.error ? timeouts : successes) += 1;
    }
    // The sweep crossed the end: early deadlines expired, late ones did not.
    EXPECT_GT(timeouts, 0) << url << " typical " << typical << " ms";
    EXPECT_GT(successes, 0) << url << " typical " << typical << " ms";
  }
}

}  // namespace
}  // namespace qk::test
