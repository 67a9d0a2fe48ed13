#pragma once

// The mock identity provider (tests/support/qk_idp_mock.py), started per test and stopped by
// its process id when the object goes away. It checks every request as the real provider does
// (header names and order, signature with its own credential table, date and request-id forms)
// and answers what the test scripted.
//
//   qk::test::MockIdp idp;                                        // app1 / realm1, probes 200
//   idp.add({{"method", "POST"}, {"path", "/auth"}, {"json", {{"status", "valid"}}}});
//   auto authenticator = qk::createAuthenticator(qk::test::mockConfiguration({idp.api()}));
//   ...
//   auto seen = idp.requests();                                   // one JSON object per request
//   EXPECT_EQ(seen.at(0)["check"], "");                           // it passed every check
//
// Several instances serve multi-server cases; each has its own port, record and rules.

#include <sys/types.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/Configuration.h"
#include "tests/support/Certificates.h"
#include "tests/support/Process.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestServer.h"

namespace qk::test {

// One credential the mock accepts: API id, secret (hexadecimal) and the realm it serves.
struct MockCredential {
    std::string id = "app1";
    std::string secret = "0123456789abcdef0123456789abcdef";
    std::string realm = "realm1";
};

struct MockIdpOptions {
    std::vector<MockCredential> credentials = {MockCredential{}};
    int probeStatus = 200;        // answer to HEAD probes without a rule
    Fault fault = Fault::Normal;  // any fault of the HTTPS client's test server instead
    Leaf leaf = Leaf::Good;
};

class MockIdp {
public:
    explicit MockIdp(const MockIdpOptions& options = {});
    ~MockIdp();
    MockIdp(const MockIdp&) = delete;
    MockIdp& operator=(const MockIdp&) = delete;

    int port() const { return port_; }
    pid_t pid() const { return process_.pid(); }
    // "https://127.0.0.1:<port>/<realm>": a server's base URL ("host" of an Api entry).
    std::string host(const std::string& realm = "realm1") const;
    // The server entry of credential i, pointing at this instance.
    Api api(std::size_t i = 0) const;

    // Sends one control command and returns the answer; throws std::runtime_error when the
    // answer is not {"ok": true, ...}.
    nlohmann::json control(const nlohmann::json& command) const;
    void add(const nlohmann::json& rule) const { control({{"op", "add"}, {"rule", rule}}); }
    void clear() const { control({{"op", "clear"}}); }
    void release(const std::string& hold) const { control({{"op", "release"}, {"hold", hold}}); }
    void setProbeStatus(int status) const { control({{"op", "set"}, {"probe_status", status}}); }
    // What the built-in behaviours of the operations counted: {"throttle": {user: n}, "polls":
    // {reference id: n}, "hotp": [checks of /hotpcounter], "oath": {user: seed}, "retrievals":
    // {user: POST /oath count}}.
    nlohmann::json counts() const { return control({{"op", "counts"}}); }
    // Waits until `count` requests have been recorded; throws at the time-out.
    void waitForRequests(int count, double timeoutSeconds = 20) const;

    // Every recorded request, in arrival order.
    std::vector<nlohmann::json> requests() const;
    void stop() { process_.stop(); }

private:
    TempDir dir_;
    ServerProcess process_;
    std::vector<MockCredential> credentials_;
    int controlPort_ = 0;
    int port_ = 0;
};

// A configuration that lists the servers and trusts the test CA (the mock's certificate).
Configuration mockConfiguration(const std::vector<Api>& apis, const std::string& version = "v2",
                                int requestTimeout = 5);

// tests/support/qk_idp_mock.py, from the source tree.
std::string mockIdpScript();

}  // namespace qk::test
