// Whole exchanges with a real server: what reaches the wire (target, fields, lengths) and how
// the answer comes back (any status is an answer, an empty reason becomes the standard phrase,
// HEAD ends at the header, chunked and close-delimited bodies).

#include <gtest/gtest.h>

#include <string>

#include "network/http/Client.h"
#include "tests/network/http/send_request/SendFixture.h"
#include "tests/support/TestServer.h"

namespace qk::test {
namespace {

std::string headerOf(const http::Response& response, const std::string& name) {
  for (const auto& [n, v] : response.headers) {
    if (n == name) return v;
  }
  return "<none>";
}

TEST(Exchange, WhatTheServerSeesAndWhatComesBack) {
  const TestServer server;
  const auto client = http::createClient("", "", false, std::nullopt, testCertificates().caFile);
  const auto send = [&](http::Request request) {
    const Outcome outcome = sendRequest(*client, request);
    EXPECT_TRUE(outcome.response) << request.method << " " << request.url.text << ": " << outcome.what;
    return outcome.response.value_or(http::Response{});
  };

  send(http::Request("GET", Url(server.url("")), 5));
  send(http::Request("GET", Url(server.url("/p?x=1#f")), 5));
  send(http::Request("POST", Url(server.url("/post")), http::Body{}));
  send(http::Request("PUT", Url(server.url("/put")), http::Body{'a', 'b', 'c'}));
  send(http::Request("GET", Url(server.url("/ua")), http::HeaderList{{"user-agent", "Mine"}, {"X-Two", "1"}, {"x-two", "2"}},
                     http::Body{}));
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].target, "/");
  EXPECT_EQ(seen[1].target, "/p?x=1#f");
  EXPECT_EQ(seen[0].raw, "GET / HTTP/1.1\r\nHost: localhost\r\nUser-Agent: Korvane\r\n\r\n");
  EXPECT_EQ(seen[2].header("Content-Length"), "0");
  EXPECT_EQ(seen[3].header("Content-Length"), "3");
  EXPECT_EQ(seen[3].body, "abc");
  EXPECT_EQ(seen[4].raw, "GET /ua HTTP/1.1\r\nHost: localhost\r\nuser-agent: Mine\r\nx-two: 2\r\n\r\n");

  const http::Response notFound = send(http::Request("GET", Url(server.url("/reason/404/-")), 5));
  EXPECT_EQ(notFound.status, 404);
  EXPECT_EQ(notFound.reason, "Not Found");
  const http::Response odd = send(http::Request("GET", Url(server.url("/reason/299/Odd")), 5));
  EXPECT_EQ(odd.status, 299);
  EXPECT_EQ(odd.reason, "Odd");
  const http::Response failed = send(http::Request("GET", Url(server.url("/status/500")), 5));
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(std::string(failed.body.begin(), failed.body.end()), "status 500");
  const http::Response head = send(http::Request("HEAD", Url(server.url("/head-length/100")), 5));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(headerOf(head, "Content-Length"), "100");
  EXPECT_TRUE(head.body.empty());
  const http::Response chunked = send(http::Request("GET", Url(server.url("/chunked")), 5));
  EXPECT_EQ(std::string(chunked.body.begin(), chunked.body.end()), "hello world");
  const http::Response large = send(http::Request("GET", Url(server.url("/bytes/8388608")), 10));
  EXPECT_EQ(large.body.size(), 8388608u);
  EXPECT_EQ(headerOf(large, "Connection"), "close");
}

// A HEAD answer ends with its header, whatever its Content-Length says: the server here sends
// no body and keeps the connection open.
TEST(Exchange, HeadEndsAtTheHeaderSection) {
  const TestServer server;
  const auto client = http::createClient("", "", false, std::nullopt, testCertificates().caFile);
  const Outcome head = sendRequest(*client, http::Request("HEAD", Url(server.url("/head-hold/1000")), 3));
  ASSERT_TRUE(head.response) << head.what;
  EXPECT_EQ(head.response->status, 200);
  EXPECT_LT(head.elapsed.count(), 1000);
  const Outcome get = sendRequest(*client, http::Request("GET", Url(server.url("/head-hold/1000")), 1));
  EXPECT_EQ(get.type, "TimeoutRecvException") << get.what;
}

// Without a scheme the URL is plain HTTP, to port 80 unless it names one. A body that ends
// when the server closes: complete in plain HTTP; over TLS only with the closure alert, since a
// bare close may be a cut.
TEST(Exchange, NoSchemeIsPlainHttpAndCloseDelimitedBodies) {
  const auto server = TestServer::plain();
  const auto client = http::createClient("", "", false);
  const std::string base = "127.0.0.1:" + std::to_string(server.port());
  const Outcome outcome = sendRequest(*client, http::Request("GET", Url(base + "/status/201"), 5));
  ASSERT_TRUE(outcome.response) << outcome.what;
  EXPECT_EQ(outcome.response->status, 201);
  const Outcome untilClose = sendRequest(*client, http::Request("GET", Url(base + "/close-delimited"), 5));
  EXPECT_EQ(untilClose.body(), "until the end") << untilClose.what;

  const TestServer tls;
  const auto tlsClient = http::createClient("", "", false, std::nullopt, testCertificates().caFile);
  EXPECT_EQ(sendRequest(*tlsClient, http::Request("GET", Url(tls.url("/close-delimited")), 5)).body(), "until the end");
  const Outcome cut = sendRequest(*tlsClient, http::Request("GET", Url(tls.url("/close-delimited-cut")), 5));
  EXPECT_EQ(cut.type, "InvalidResponseException");
  EXPECT_EQ(cut.what, "qk::http::Exception: Receive: stream truncated");
}

}  // namespace
}  // namespace qk::test
