#pragma once

// Loopback servers and proxies for the HTTPS client's tests and everything built on it. Each
// object starts its program in the constructor (which returns once the program accepts
// connections) and stops it in the destructor, so a failing test leaves nothing behind.
//
//   TestServer server(Fault::NoAnswer);                  // TLS 1.2, the good leaf
//   client->SendRequest(Request("GET", Url(server.url("/echo")), 2));
//   auto seen = server.requests();                       // what reached it
//
//   auto plain = TestServer::plain();                    // plain HTTP
//   PythonProxy proxy(407, "Proxy Authentication Required");
//   Tinyproxy tiny({server.port()}, "u", "pw");          // BasicAuth u pw
//
// The Python program is tests/support/qk_test_server.py (see there for the paths a normal
// server answers and what each fault does); other Python scripts built on it can be started
// with `script`.

#include <string>
#include <utility>
#include <vector>

#include "tests/support/Certificates.h"
#include "tests/support/Process.h"
#include "tests/support/TempDir.h"

namespace qk::test {

enum class Fault {
  Normal,
  Silent,          // accepts, never reads or writes
  StallHandshake,  // reads the client hello, never answers
  NoAnswer,        // handshake done, reads the request, never answers
  BigHeader,       // header section > 8192 bytes
  BigBody,         // body of 8 MiB + 1
  Drip,            // one byte per second
  ResetBody,       // resets the connection inside a large body
  NeverReads,      // handshake done, never reads
  ResetEarly,      // handshake done, then the connection is reset
  ChunkExtension,  // chunked body: a chunk extension that never ends
  ChunkTrailer,    // chunked body: a trailer section that never ends
  ChunkSize,       // chunked body: a chunk-size line of "0" digits that never ends
  FullBacklog,     // connects are never answered
  Closed,          // connects are refused
};

// The program's name of a fault ("no-answer", ...).
const char* faultName(Fault fault);

// One request head as the server or proxy saw it.
struct SeenRequest {
  std::string raw;     // request line and header lines, CRLF-ended, then an empty line
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;
  std::string serverName;  // the TLS server name (SNI) the client sent; "" for none or plain

  // The value of the first header of that name (any case), or "" when absent.
  std::string header(const std::string& name) const;
  bool hasHeader(const std::string& name) const;
};

// tests/support/qk_test_server.py, from the source tree.
std::string testServerScript();
// The Python interpreter the servers run on.
std::string python3();

struct TestServerOptions {
  Fault fault = Fault::Normal;
  bool tls = true;
  Leaf leaf = Leaf::Good;
  std::string script;                    // another program built on qk_test_server.py
  std::vector<std::string> extraArgs;    // appended to the command line
};

class TestServer {
 public:
  explicit TestServer(Fault fault = Fault::Normal, Leaf leaf = Leaf::Good);
  // A normal server presenting that leaf.
  explicit TestServer(Leaf leaf) : TestServer(Fault::Normal, leaf) {}
  explicit TestServer(const TestServerOptions& options);
  // A plain-HTTP server.
  static TestServer plain(Fault fault = Fault::Normal);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  // "https://localhost:<port>" + path (or http:// for a plain server); `host` replaces
  // localhost.
  std::string url(const std::string& path = "/", const std::string& host = "localhost") const;
  // Every request head recorded so far, in arrival order.
  std::vector<SeenRequest> requests() const;
  ServerProcess& process() { return process_; }
  void stop() { process_.stop(); }

 private:
  TempDir dir_;
  bool tls_;
  ServerProcess process_;
  int port_ = 0;
};

// The Python CONNECT proxy: answers a tunnel request with the given status and reason (and
// tunnels to the loopback target on 200), answers anything else 200 "proxied" without
// forwarding, and records every request head it reads.
class PythonProxy {
 public:
  // overlongHeader: a header line of 9000 bytes in the tunnel answer.
  explicit PythonProxy(int connectStatus = 200, const std::string& connectReason = "Connection established",
                       bool overlongHeader = false);
  ~PythonProxy();
  PythonProxy(const PythonProxy&) = delete;
  PythonProxy& operator=(const PythonProxy&) = delete;

  int port() const { return port_; }
  // "http://" + userInfo + "@127.0.0.1:<port>" (no user information when empty).
  std::string url(const std::string& userInfo = "") const;
  // The request heads it read, in arrival order.
  std::vector<SeenRequest> requests() const;
  // What clients sent after a refused tunnel until they closed, one text per refused tunnel;
  // waits up to `wait` for `count` of them.
  std::vector<std::string> sentAfterRefusal(std::size_t count,
                                            std::chrono::milliseconds wait = std::chrono::seconds(5)) const;

 private:
  TempDir dir_;
  ServerProcess process_;
  int port_ = 0;
};

// tinyproxy (`tinyproxy -d -c CONF`) on 127.0.0.1: forwards plain http requests and opens
// tunnels to the allowed ports only (403 for any other), and with BasicAuth set answers 407
// without credentials and 401 with wrong ones.
class Tinyproxy {
 public:
  // connectPorts: the ConnectPort lines (none: every CONNECT refused); BasicAuth when
  // basicAuthUser is not empty.
  explicit Tinyproxy(const std::vector<int>& connectPorts, const std::string& basicAuthUser = "",
                     const std::string& basicAuthPassword = "");
  ~Tinyproxy();
  Tinyproxy(const Tinyproxy&) = delete;
  Tinyproxy& operator=(const Tinyproxy&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& userInfo = "") const;
  // tinyproxy's log file so far (connection lines, refusals).
  std::string log() const;

 private:
  TempDir dir_;
  ServerProcess process_;
  int port_ = 0;
};

// Reads a record file of qk_test_server.py.
std::vector<SeenRequest> readRecordFile(const std::string& path);

}  // namespace qk::test
