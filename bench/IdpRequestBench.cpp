// Cost of one signed identity-provider request without the network: an HTTP client that
// answers from memory, so only the client's own work is measured (online check from the cache,
// URL parse, signature, headers, user agent, body serialisation, answer parsing, status test).
//   qk_bench --benchmark_filter=Idp --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
// BM_IdpMakeRequest is the request alone, BM_IdpJsonRequest the whole JSON road of one call,
// BM_IdpMakeUserAgent the user agent's share (it reads the interfaces, os-release and the zone
// on every request).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "core/log/Log.h"
#include "network/http/Client.h"
#include "network/idp/AuthenticatorImpl.h"
#include "network/idp/RequestSigning.h"

namespace {

// Answers every probe 200 and every API request with a fixed JSON answer.
class MemoryClient : public qk::http::Client {
 public:
  qk::http::Response SendRequest(const qk::http::Request& request) override {
    qk::http::Response response;
    response.status = 200;
    response.reason = "OK";
    if (request.method != "HEAD") {
      static const std::string body = R"({"status":"valid","message":"OTP is valid"})";
      response.body.assign(body.begin(), body.end());
    }
    return response;
  }
};

qk::Configuration benchConfiguration() {
  qk::Configuration configuration;
  configuration.version = "v2";
  configuration.apis = {qk::Api("app1", "0123456789abcdef0123456789abcdef", "https://idp.example.test/realm1")};
  return configuration;
}

std::shared_ptr<qk::AuthenticatorImpl> onlineAuthenticator() {
  const auto client = std::make_shared<MemoryClient>();
  auto authenticator = std::make_shared<qk::AuthenticatorImpl>(benchConfiguration(), [client] { return client; });
  authenticator->IsOnline();
  return authenticator;
}

const nlohmann::json kBody = {{"user_id", "alice"}, {"factor_id", "f1"}, {"otp", "123456"}, {"domain", ""}};

void BM_IdpMakeRequest(benchmark::State& state) {
  qk::log::setLevel(qk::log::ERROR);
  const auto authenticator = onlineAuthenticator();
  const std::string body = kBody.dump(4);
  for (auto _ : state) {
    benchmark::DoNotOptimize(authenticator->MakeRequest("POST", "/api/v2/otp/validate", {}, {}, body));
  }
}
BENCHMARK(BM_IdpMakeRequest);

void BM_IdpJsonRequest(benchmark::State& state) {
  qk::log::setLevel(qk::log::ERROR);
  const auto authenticator = onlineAuthenticator();
  for (auto _ : state) benchmark::DoNotOptimize(authenticator->jsonRequest("/otp/validate", "POST", kBody));
}
BENCHMARK(BM_IdpJsonRequest);

void BM_IdpMakeUserAgent(benchmark::State& state) {
  qk::log::setLevel(qk::log::ERROR);
  for (auto _ : state) benchmark::DoNotOptimize(qk::makeUserAgent());
}
BENCHMARK(BM_IdpMakeUserAgent);

}  // namespace
