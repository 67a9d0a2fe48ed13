// The loopback fixtures of the HTTP client's tests do what their names say: a fixture that
// quietly did something else (a "full backlog" that accepts, an "expired" leaf that is valid)
// would let the client's tests pass for the wrong reason.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/Certificates.h"
#include "tests/support/NetworkNamespace.h"
#include "tests/support/OpenSslConf.h"
#include "tests/support/Process.h"
#include "tests/support/Rerun.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestServer.h"

namespace qk::test {
namespace {

// Connects to 127.0.0.1:port without blocking; the errno of the outcome (0 connected,
// ETIMEDOUT when nothing happened within `wait`).
int connectOutcome(int port, std::chrono::milliseconds wait) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  int result = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    result = errno;
    if (result == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(wait.count())) == 0) {
        result = ETIMEDOUT;
      } else {
        socklen_t length = sizeof result;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &result, &length);
      }
    }
  }
  ::close(fd);
  return result;
}

// Sends `request` in plain TCP and returns what comes back until the peer closes (bounded).
std::string exchange(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
      answer.append(buffer, static_cast<size_t>(n));
      if (answer.find("\r\n\r\n") != std::string::npos && request.rfind("CONNECT", 0) == 0) break;
    }
  }
  ::close(fd);
  return answer;
}

std::string verify(const std::string& caOption, const std::string& ca, Leaf leaf) {
  const ProgramResult r = runProgram({"openssl", "verify", caOption, ca, testCertificates().leaf(leaf).cert});
  return r.output;
}

TEST(CertificateFactory, LeavesHaveTheTrustAndNamesTheirTestsNeed) {
  const auto& certs = testCertificates();
  EXPECT_NE(verify("-CAfile", certs.caFile, Leaf::Good).find(": OK"), std::string::npos);
  EXPECT_NE(verify("-CApath", certs.caDir, Leaf::Good).find(": OK"), std::string::npos);
  EXPECT_NE(verify("-CAfile", certs.caFile, Leaf::Expired).find("certificate has expired"), std::string::npos);
  EXPECT_NE(verify("-CAfile", certs.caFile, Leaf::NotYetValid).find("not yet valid"), std::string::npos);
  EXPECT_NE(verify("-CAfile", certs.caFile, Leaf::UnknownCa).find("unable to get local issuer"), std::string::npos);
  EXPECT_NE(verify("-CAfile", certs.caFile, Leaf::SelfSigned).find("self-signed"), std::string::npos);
  EXPECT_NE(verify("-CAfile", certs.otherCaFile(), Leaf::UnknownCa).find(": OK"), std::string::npos);
  for (const Leaf leaf : {Leaf::OtherHost, Leaf::SanOtherCnLocalhost, Leaf::DnsIpOnly, Leaf::Rsa1024}) {
    EXPECT_NE(verify("-CAfile", certs.caFile, leaf).find(": OK"), std::string::npos) << static_cast<int>(leaf);
  }
  const auto text = [&](Leaf leaf) {
    return runOpenssl({"x509", "-in", certs.leaf(leaf).cert, "-noout", "-text"});
  };
  EXPECT_NE(text(Leaf::Good).find("DNS:localhost, IP Address:127.0.0.1"), std::string::npos);
  EXPECT_NE(text(Leaf::SanOtherCnLocalhost).find("Subject: CN = localhost"), std::string::npos);
  EXPECT_NE(text(Leaf::SanOtherCnLocalhost).find("DNS:other.example\n"), std::string::npos);
  EXPECT_NE(text(Leaf::DnsIpOnly).find("DNS:127.0.0.1\n"), std::string::npos);
  EXPECT_NE(text(Leaf::Rsa1024).find("Public-Key: (1024 bit)"), std::string::npos);
  EXPECT_NE(text(Leaf::Good).find("Public-Key: (2048 bit)"), std::string::npos);
  EXPECT_NE(text(Leaf::Good).find("sha256WithRSAEncryption"), std::string::npos);
  EXPECT_GT(runOpenssl({"x509", "-in", certs.leaf(Leaf::LongSubject).cert, "-noout", "-subject"}).size(), 4096u);
  bool hashed = false;
  for (const auto& entry : std::filesystem::directory_iterator(certs.caDir)) {
    hashed = hashed || entry.path().extension() == ".0";
  }
  EXPECT_TRUE(hashed);
}

TEST(TestServerFixture, ConnectLevelFaultsRefuseOrNeverAnswer) {
  TestServer closed(Fault::Closed);
  EXPECT_EQ(connectOutcome(closed.port(), std::chrono::milliseconds(2000)), ECONNREFUSED);
  TestServer backlog(Fault::FullBacklog);
  EXPECT_EQ(connectOutcome(backlog.port(), std::chrono::milliseconds(500)), ETIMEDOUT);
}

TEST(TestServerFixture, PlainServerAnswersAndRecordsAndIsGoneAfterStop) {
  pid_t pid;
  int port;
  {
    auto server = TestServer::plain();
    pid = server.process().pid();
    port = server.port();
    const std::string answer = exchange(port, "GET /reason/404/- HTTP/1.1\r\nHost: h\r\nX-A: 1\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 404 \r\n", 0), 0u) << answer;
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/reason/404/-");
    EXPECT_EQ(seen[0].header("x-a"), "1");
  }
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_EQ(connectOutcome(port, std::chrono::milliseconds(1000)), ECONNREFUSED);
}

TEST(ProxyFixtures, PythonProxyAnswersTheTunnelAsToldAndRecordsIt) {
  PythonProxy proxy(204, "No Content");
  const std::string answer = exchange(proxy.port(), "CONNECT localhost:1:443 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 204 No Content\r\n", 0), 0u) << answer;
  const auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].raw, "CONNECT localhost:1:443 HTTP/1.1\r\nHost: x\r\n\r\n");
}

TEST(ProxyFixtures, TinyproxyRefusesAsConfigured) {
  TestServer server;
  Tinyproxy open({server.port()});
  const std::string connect = "CONNECT 127.0.0.1:" + std::to_string(server.port()) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  EXPECT_EQ(exchange(open.port(), connect).rfind("HTTP/1.", 0), 0u);
  EXPECT_NE(exchange(open.port(), connect).find(" 200 "), std::string::npos);
  Tinyproxy otherPort({server.port() + 1});
  EXPECT_NE(exchange(otherPort.port(), connect).find(" 403 "), std::string::npos);
  Tinyproxy auth({server.port()}, "u", "pw");
  EXPECT_NE(exchange(auth.port(), connect).find(" 407 "), std::string::npos) << auth.log();
}

TEST(NetworkNamespaceFixture, OnlyLoopbackAndNoNameResolves) {
  if (!networkNamespacesAvailable()) GTEST_SKIP() << "no network namespaces here";
  auto server = TestServer::plain();
  const int port = server.port();
  const auto child = runInNetworkNamespace([port] {
    addrinfo* result = nullptr;
    EXPECT_NE(::getaddrinfo("name.invalid", "80", nullptr, &result), 0);
    // The server outside is out of reach; loopback inside works.
    EXPECT_EQ(connectOutcome(port, std::chrono::milliseconds(500)), ECONNREFUSED);
    auto inside = TestServer::plain();
    EXPECT_NE(exchange(inside.port(), "GET / HTTP/1.1\r\nHost: h\r\n\r\n").find("200 OK"), std::string::npos);
  });
  EXPECT_TRUE(child.ok()) << child.describe();
}

TEST(SlowNssFixture, TestNamesMapToLoopbackAndTheSleepingOneMarksItsEnd) {
  TempDir dir;
  const std::string done = dir.file("done");
  QK_RERUN_WITH((Environment{{"LD_PRELOAD", slowNssLibrary()},
                             {"SLOW_NSS_GAI_NAME", "slow.qk-test"},
                             {"SLOW_NSS_GAI_DELAY_MS", "300"},
                             {"SLOW_NSS_GAI_DONE", done}}));
  const auto resolve = [](const char* name) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    std::string text;
    if (::getaddrinfo(name, "443", &hints, &result) == 0) {
      char host[64];
      ::getnameinfo(result->ai_addr, result->ai_addrlen, host, sizeof host, nullptr, 0, NI_NUMERICHOST);
      text = host;
      ::freeaddrinfo(result);
    }
    return text;
  };
  EXPECT_EQ(resolve(("x." + std::string(250, 'a').insert(60, ".").insert(121, ".").insert(182, ".") + ".Qk-Test").c_str()),
            "127.0.0.1");
  const std::string doneFile = std::getenv("SLOW_NSS_GAI_DONE");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(resolve("slow.qk-test"), "127.0.0.1");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(290));
  std::ifstream in(doneFile);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "done slow.qk-test\n");
}

TEST(OpenSslConfFixture, DefaultLevelIsOneInThisProcess) {
  OpenSslLevelOneConf conf;
  EXPECT_EQ(OpenSslLevelOneConf::defaultLevel(), 1);
}

}  // namespace
}  // namespace qk::test
