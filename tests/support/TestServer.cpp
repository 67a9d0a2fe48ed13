/*
 * Runs HTTP test servers and proxies as child processes and reads back what reached them. The
 * Python programs choose their port and announce it in a line that the constructor waits for; for
 * tinyproxy a port is picked beforehand and probed until it accepts. Requests come back through a
 * record file in the object's temporary folder, one JSON value per line, which is read anew at
 * each query, so results grow while the program runs.
 */
#include "tests/support/TestServer.h"

#include <strings.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace qk::test {

namespace {

// "PORT 40123" gives 40123. Any other line is thrown together with the program's error output,
// which usually tells why the start failed.
int portFromAnnouncement(ServerProcess& process) {
  const std::string line = process.readLine(std::chrono::seconds(30));
  if (line.rfind("PORT ", 0) != 0) {
    throw std::runtime_error("test server announced '" + line + "'; standard error:\n" + process.errorOutput());
  }
  return std::stoi(line.substr(5));
}

}  // namespace

// The names are passed as the value of --fault, so they must match the script's. The switch has no
// default, which lets the compiler warn about an enumerator without a name; the last return serves
// values outside the enumeration.
const char* faultName(Fault fault) {
  switch (fault) {
    case Fault::Normal: return "normal";
    case Fault::Silent: return "silent";
    case Fault::StallHandshake: return "stall-handshake";
    case Fault::NoAnswer: return "no-answer";
    case Fault::BigHeader: return "big-header";
    case Fault::BigBody: return "big-body";
    case Fault::Drip: return "drip";
    case Fault::ResetBody: return "reset-body";
    case Fault::NeverReads: return "never-reads";
    case Fault::ResetEarly: return "reset-early";
    case Fault::ChunkExtension: return "chunk-extension";
    case Fault::ChunkTrailer: return "chunk-trailer";
    case Fault::ChunkSize: return "chunk-size";
    case Fault::FullBacklog: return "full-backlog";
    case Fault::Closed: return "closed";
  }
  return "normal";
}

// An empty answer can also mean a header that was sent with an empty value; hasHeader tells the
// two apart.
std::string SeenRequest::header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
  }
  return "";
}

bool SeenRequest::hasHeader(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (strcasecmp(n.c_str(), name.c_str()) == 0) return true;
  }
  return false;
}

std::string testServerScript() { return std::string(QK_TEST_SUPPORT_DIR) + "/qk_test_server.py"; }

std::string python3() {
  // Debian's own interpreter starts in a fifth of the time of a version-manager shim in PATH.
  return ::faccessat(AT_FDCWD, "/usr/bin/python3", X_OK, AT_EACCESS) == 0 ? "/usr/bin/python3" : "python3";
}

// May be called while the program is still writing. A file that does not exist yet gives an empty
// list.
std::vector<SeenRequest> readRecordFile(const std::string& path) {
  std::vector<SeenRequest> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    // With exceptions turned off, a half-written last line yields a discarded value; a later call
    // finds it complete.
    const auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded()) continue;  // a line still being written
    SeenRequest r;
    r.raw = j.value("raw", "");
    r.method = j.value("method", "");
    r.target = j.value("target", "");
    r.body = j.value("body", "");
    r.serverName = j.value("sni", "");
    // Headers come as [name, value] pairs, not as an object, so their order and repeated names
    // survive.
    for (const auto& h : j.value("headers", nlohmann::json::array())) {
      r.headers.emplace_back(h.at(0).get<std::string>(), h.at(1).get<std::string>());
    }
    out.push_back(std::move(r));
  }
  return out;
}

namespace {
TestServerOptions optionsOf(Fault fault, Leaf leaf, bool tls) {
  TestServerOptions options;
  options.fault = fault;
  options.leaf = leaf;
  options.tls = tls;
  return options;
}
}  // namespace

TestServer::TestServer(Fault fault, Leaf leaf) : TestServer(optionsOf(fault, leaf, true)) {}

// The class can be neither copied nor moved. Returning an unnamed object works because it is built
// directly in the caller's variable.
TestServer TestServer::plain(Fault fault) { return TestServer(optionsOf(fault, Leaf::Good, false)); }

// dir_ is declared before process_, so the folder for the record file exists by the time the
// command line names it.
TestServer::TestServer(const TestServerOptions& options) : tls_(options.tls) {
  std::vector<std::string> argv{python3(), options.script.empty() ? testServerScript() : options.script,
                                "--fault", faultName(options.fault), "--record", dir_.file("record")};
  if (options.tls) {
    const CertPair& pair = testCertificates().leaf(options.leaf);
    argv.insert(argv.end(), {"--cert", pair.cert, "--key", pair.key});
  } else {
    argv.push_back("--plain");
  }
  argv.insert(argv.end(), options.extraArgs.begin(), options.extraArgs.end());
  process_ = ServerProcess(argv);
  port_ = portFromAnnouncement(process_);
}

// Stops the program before the members go, so the folder is not removed under a program still
// writing its record.
TestServer::~TestServer() { process_.stop(); }

// `path` must bring its own leading slash, as nothing is put between it and the port.
std::string TestServer::url(const std::string& path, const std::string& host) const {
  return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_) + path;
}

std::vector<SeenRequest> TestServer::requests() const { return readRecordFile(dir_.file("record")); }

PythonProxy::PythonProxy(int connectStatus, const std::string& connectReason, bool overlongHeader) {
  std::vector<std::string> argv{python3(), testServerScript(), "--proxy", "--record", dir_.file("record"),
                                "--connect-status", std::to_string(connectStatus),
                                "--connect-reason", connectReason};
  if (overlongHeader) argv.push_back("--overlong-header");
  process_ = ServerProcess(argv);
  port_ = portFromAnnouncement(process_);
}

PythonProxy::~PythonProxy() { process_.stop(); }

// The user information is inserted as given, so an "@" or "/" within it must already be
// percent-encoded.
std::string PythonProxy::url(const std::string& userInfo) const {
  return "http://" + (userInfo.empty() ? "" : userInfo + "@") + "127.0.0.1:" + std::to_string(port_);
}

// The record also holds entries with the method "AFTER": what a client sent once its tunnel was
// refused. They are not requests and are left to sentAfterRefusal.
std::vector<SeenRequest> PythonProxy::requests() const {
  std::vector<SeenRequest> heads;
  for (SeenRequest& r : readRecordFile(dir_.file("record"))) {
    if (r.method != "AFTER") heads.push_back(std::move(r));
  }
  return heads;
}

// Each round reads the whole record again, so the list is complete and may exceed `count`. The
// deadline is tested after the read: even a wait of zero looks once, and a time-out returns what
// there is, so the caller must check the size.
std::vector<std::string> PythonProxy::sentAfterRefusal(std::size_t count, std::chrono::milliseconds wait) const {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    std::vector<std::string> after;
    for (const SeenRequest& r : readRecordFile(dir_.file("record"))) {
      if (r.method == "AFTER") after.push_back(r.body);
    }
    if (after.size() >= count || std::chrono::steady_clock::now() >= deadline) return after;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Tinyproxy::Tinyproxy(const std::vector<int>& connectPorts, const std::string& basicAuthUser,
                     const std::string& basicAuthPassword) {
  // tinyproxy cannot listen on port 0 and tell: take a port that was free, and try again with
  // another when it was taken meanwhile.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int port = freeLoopbackPort();
    std::ostringstream conf;
    conf << "Port " << port << "\n"
         << "Listen 127.0.0.1\n"
         << "Timeout 30\n"
         << "MaxClients 50\n"
         << "LogFile \"" << dir_.file("tinyproxy.log") << "\"\n"
         << "LogLevel Info\n"
         << "Allow 127.0.0.1\n"
         << "DisableViaHeader Yes\n";
    for (const int p : connectPorts) conf << "ConnectPort " << p << "\n";
    // Without any ConnectPort line tinyproxy allows tunnels to every port, so an empty list needs
    // a line that matches no test server.
    if (connectPorts.empty()) conf << "ConnectPort 1\n";  // none of ours
    if (!basicAuthUser.empty()) {
      conf << "BasicAuth " << basicAuthUser << " " << basicAuthPassword << "\n";
    }
    {
      // The inner block closes the stream, and so writes the file out, before tinyproxy starts and
      // reads it.
      std::ofstream out(dir_.file("tinyproxy.conf"), std::ios::trunc);
      out << conf.str();
    }
    process_ = ServerProcess({"tinyproxy", "-d", "-c", dir_.file("tinyproxy.conf")});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // A tinyproxy that cannot take its port exits, which ends this wait early and leads to the
    // next attempt with a new port. One that runs without accepting gets ten seconds.
    while (std::chrono::steady_clock::now() < deadline && process_.running()) {
      if (loopbackPortAccepts(port)) {
        port_ = port;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The failed process goes before the next attempt rewrites the configuration in the same
    // folder.
    process_.stop();
  }
  throw std::runtime_error("tinyproxy did not start; its log:\n" + log());
}

Tinyproxy::~Tinyproxy() { process_.stop(); }

std::string Tinyproxy::url(const std::string& userInfo) const {
  return "http://" + (userInfo.empty() ? "" : userInfo + "@") + "127.0.0.1:" + std::to_string(port_);
}

// Adds the error output to the log file, since a failure before the log is opened can show only
// there.
std::string Tinyproxy::log() const {
  std::ifstream in(dir_.file("tinyproxy.log"));
  std::stringstream text;
  text << in.rdbuf();
  return text.str() + process_.errorOutput();
}

}  // namespace qk::test
