// Every way an exchange can fail, each from a real loopback server that fails that way: the
// exception's class, code and text, the one ERROR line, and that one handler of the time-out
// mix-in catches exactly the four time-outs. Each row runs in a process of its own.

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/log/Log.h"
#include "network/http/Client.h"
#include "tests/network/http/client_setup/ClientFixture.h"
#include "tests/network/http/send_request/SendFixture.h"
#include "tests/support/Sanitizers.h"
#include "tests/support/TestServer.h"

namespace qk::test {
namespace {

constexpr const char* kTimedOut = "The socket was closed due to a timeout";

struct Row {
  const char* name;
  Fault fault;
  bool tls;
  const char* method;
  std::size_t bodySize;   // request body
  const char* type;
  int code;
  const char* phase;
  std::vector<std::string> texts;  // the library's text after "<phase>: " (one of them)
  bool timeout;           // the deadline ended it (1 s)
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

// The process's peak resident memory so far (each row runs in a process of its own).
long peakResidentKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

class FailureRow : public ::testing::TestWithParam<Row> {};

TEST_P(FailureRow, ClassCodeMessageAndOneErrorLine) {
  const Row& row = GetParam();
  const TestServer server(TestServerOptions{row.fault, row.tls, Leaf::Good, "", {}});
  LogCapture capture;
  const auto client = http::createClient("", "", false, std::nullopt, testCertificates().caFile);
  http::Request request(row.method, Url(server.url("/echo")), 1);
  request.body.assign(row.bodySize, 'b');

  const long peakBefore = peakResidentKiB();
  const Outcome outcome = sendRequest(*client, request);
  const long peakGrowth = peakResidentKiB() - peakBefore;
  const std::string logged = capture.release();

  ASSERT_FALSE(outcome.response) << row.name << " answered " << *outcome.response;
  EXPECT_EQ(outcome.type, row.type) << outcome.what;
  EXPECT_EQ(outcome.code, row.code);
  const std::string prefix = std::string("qk::http::Exception: ") + row.phase + ": ";
  ASSERT_EQ(outcome.what.rfind(prefix, 0), 0u) << outcome.what;
  const std::string text = outcome.what.substr(prefix.size());
  EXPECT_TRUE(std::find(row.texts.begin(), row.texts.end(), text) != row.texts.end()) << text;
  const bool timeoutClass = row.timeout && std::string(row.type).rfind("Timeout", 0) == 0;
  EXPECT_EQ(outcome.timeoutCaught, timeoutClass);

  const std::string message = outcome.what.substr(std::string("qk::http::Exception: ").size());
  EXPECT_EQ(occurrences(logged, "HttpClientImpl::SendRequest: Error on " + message + "\r\n"), 1u) << logged;
  EXPECT_EQ(levelOfLineWith(logged, "HttpClientImpl::SendRequest: Error on "), "ERROR");

  // The deadline holds: a time-out ends shortly after its second, anything else well before.
  if (row.timeout) {
    EXPECT_GE(outcome.elapsed.count(), 990);
    EXPECT_LT(outcome.elapsed.count(), 500 + 1000 * kSanitizerSlowdown);
    std::cout << "[figure] overrun of a 1 s request_timeout, " << row.name << ": "
              << outcome.elapsed.count() - 1000 << " ms\n";
  } else {
    EXPECT_LT(outcome.elapsed.count(), 1000 * kSanitizerSlowdown);
  }
  // The header and body limits bound what a response costs (the body limit being 8 MiB, its
  // string and the read buffer together stay far below this), whatever the server sends.
  EXPECT_LT(peakGrowth, 64 * 1024 * kSanitizerSlowdown) << "KiB";
  std::cout << "[figure] peak memory growth, " << row.name << ": " << peakGrowth << " KiB in "
            << outcome.elapsed.count() << " ms\n";
}

const std::vector<std::string> kResets = {"Connection reset by peer", "Broken pipe"};

INSTANTIATE_TEST_SUITE_P(
    FaultServers, FailureRow,
    ::testing::Values(
        Row{"ClosedPort", Fault::Closed, true, "GET", 0, "FailedConnectException", 1328, "Connect",
            {"Connection refused"}, false},
        Row{"FullBacklog", Fault::FullBacklog, true, "GET", 0, "TimeoutConnectException", 1337, "Connect",
            {kTimedOut}, true},
        Row{"SilentAfterAccept", Fault::Silent, true, "GET", 0, "SecurityException", 1336, "SslHandshake",
            {kTimedOut}, true},
        Row{"StalledHandshake", Fault::StallHandshake, true, "GET", 0, "SecurityException", 1336,
            "SslHandshake", {kTimedOut}, true},
        Row{"PlainSilentAfterAccept", Fault::Silent, false, "GET", 0, "TimeoutRecvException", 1337, "Receive",
            {kTimedOut}, true},
        Row{"ReadsNeverAnswers", Fault::NoAnswer, true, "GET", 0, "TimeoutRecvException", 1337, "Receive",
            {kTimedOut}, true},
        Row{"OneBytePerSecond", Fault::Drip, true, "GET", 0, "TimeoutRecvException", 1337, "Receive",
            {kTimedOut}, true},
        Row{"NeverReads", Fault::NeverReads, true, "POST", 8u << 20, "TimeoutSendException", 1337, "Send",
            {kTimedOut}, true},
        Row{"PlainNeverReads", Fault::NeverReads, false, "PUT", 8u << 20, "TimeoutSendException", 1337, "Send",
            {kTimedOut}, true},
        Row{"HeaderOver8192", Fault::BigHeader, true, "GET", 0, "InvalidResponseException", 1330, "Receive",
            {"header limit exceeded"}, false},
        Row{"BodyOver8MiB", Fault::BigBody, true, "GET", 0, "InvalidResponseException", 1330, "Receive",
            {"body limit exceeded"}, false},
        Row{"PlainBodyOver8MiB", Fault::BigBody, false, "GET", 0, "InvalidResponseException", 1330, "Receive",
            {"body limit exceeded"}, false},
        // Chunk framing that never ends (64 MiB of it, then the connection held): the read
        // buffer's maximum ends it at once instead of the buffer growing until the deadline.
        Row{"EndlessChunkExtension", Fault::ChunkExtension, true, "GET", 0, "InvalidResponseException", 1330,
            "Receive", {"buffer overflow"}, false},
        Row{"PlainEndlessChunkExtension", Fault::ChunkExtension, false, "GET", 0, "InvalidResponseException",
            1330, "Receive", {"buffer overflow"}, false},
        Row{"EndlessTrailer", Fault::ChunkTrailer, true, "GET", 0, "InvalidResponseException", 1330, "Receive",
            {"buffer overflow"}, false},
        Row{"PlainEndlessChunkSize", Fault::ChunkSize, false, "GET", 0, "InvalidResponseException", 1330,
            "Receive", {"buffer overflow"}, false},
        // Over TLS a reset reads as the end of the stream without a closure alert.
        Row{"ResetDuringLargeBody", Fault::ResetBody, true, "GET", 0, "InvalidResponseException", 1330,
            "Receive", {"stream truncated", "Connection reset by peer"}, false},
        Row{"PlainResetDuringLargeBody", Fault::ResetBody, false, "GET", 0, "InvalidResponseException", 1330,
            "Receive", {"Connection reset by peer"}, false},
        Row{"ResetBeforeTheRequestIsWritten", Fault::ResetEarly, true, "POST", 8u << 20,
            "InvalidRequestException", 1329, "Send", kResets, false}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qk::test
