// libFuzzer target over the answer road of the identity-provider operations: an HTTP status and
// body, as a provider (or whoever answers in its place) sends them, through jsonRequest and each
// operation's reading of the answer.
//
// Input: byte 0 picks the operation, byte 1 the HTTP status, byte 2 whether the DEBUG lines (the
// redacted log form of both bodies) are written; the rest is the body. Every operation must
// return, never throw, and give 0 or one of the codes its callers know; leaks and memory errors
// are the sanitizers' to report.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/error/ErrorCodes.h"
#include "core/log/Log.h"
#include "core/util/SecureBuffer.h"
#include "network/idp/AdaptiveResult.h"
#include "network/idp/AssertBeginRecord.h"
#include "network/idp/AuthenticatorImpl.h"
#include "records/Configuration.h"
#include "records/OATHSettings.h"
#include "records/User.h"
#include "tests/support/FakeHttpClient.h"

namespace qk {
// Log lines go to a private file; no system log set-up.
void applyLogSetup() {}
}  // namespace qk

namespace {

using qk::test::FakeHttpClient;

[[noreturn]] void finding(const char* what, int code) {
    std::fprintf(stderr, "finding: %s (%d)\n", what, code);
    std::abort();
}

// The statuses a provider, a proxy or a load balancer may answer with.
constexpr int kStatuses[] = {200, 400, 401, 404, 503, 500, 302, 201};

// The codes an operation may give for an answer: the refusals of the status mapping, an
// unexpected HTTP status or body, the catch-all, and CheckAPI's disabled API.
const std::set<int> kDocumented = {
    0,
    qk::ZT_EFAIL,
    qk::ZT_HTTP_AUTHENTICATION_ERROR,
    qk::ZT_HTTP_INVALID_REQUEST,
    qk::ZT_AUTH_STATUS_NOT_FOUND,
    qk::ZT_AUTH_STATUS_INVALID,
    qk::ZT_AUTH_STATUS_INVALID_GROUP,
    qk::ZT_AUTH_STATUS_INVALID_OTP,
    qk::ZT_AUTH_STATUS_INVALID_KBA,
    qk::ZT_AUTH_STATUS_INVALID_PIN,
    qk::ZT_AUTH_STATUS_INVALID_USER_PASS,
    qk::ZT_AUTH_STATUS_PASS_EXPIRED,
    qk::ZT_AUTH_STATUS_PASS_MUST_CHANGE,
    qk::ZT_AUTH_STATUS_LOCK_OUT,
    qk::ZT_AUTH_STATUS_DISABLED,
    qk::ZT_AUTH_STATUS_SERVER_ERROR,
    qk::ZT_AUTH_STATUS_SERVICE_UNAVAILABLE,
    qk::ZT_AUTH_STATUS_UNKNOWN,
    qk::ZT_AUTH_STATUS_ACCOUNT_EXPIRED,
};

qk::Configuration configuration() {
    qk::Configuration configuration;
    configuration.version = "v2";
    configuration.apis = {qk::Api("app1", "0123456789abcdef0123456789abcdef", "https://127.0.0.1:8443/realm1")};
    return configuration;
}

int runOperation(qk::AuthenticatorImpl& authenticator, unsigned which) {
    qk::User alice;
    alice.name = "alice";
    const qk::SecureBuffer password(std::string_view("password"));
    const qk::SecureBuffer code(std::string_view("123456"));
    std::string referenceId;
    std::string cookie;
    bool flag = false;
    switch (which) {
        case 0: {
            std::vector<qk::Capability> capabilities;
            return authenticator.RetrieveCapabilities(alice, capabilities, flag);
        }
        case 1: {
            qk::OATHSettings settings;
            return authenticator.RetrieveOATH(alice, password, code, "f1", settings, flag);
        }
        case 2: {
            int state = -1;
            const int rc = authenticator.CheckAccept("ref-1", alice, "cookie", state);
            if (rc == 0 && (state < -1 || state > 5)) finding("an accept state outside the known ones", state);
            return rc;
        }
        case 3: {
            qk::SecureBuffer symbol;
            return authenticator.InvokeAccept(alice, "f1", "192.0.2.1", referenceId, symbol, cookie);
        }
        case 4: {
            qk::AdaptiveResult result;
            return authenticator.QueryAdaptive(alice, "192.0.2.1", result);
        }
        case 5: {
            qk::fido::webauthn::AssertBeginRecord record;
            return authenticator.FidoAssertBegin("alice", record);
        }
        case 6:
            return authenticator.ValidateOTP(alice, "", code, flag);
        case 7:
            return authenticator.ValidateOATH(alice, "f1", code, flag);
        case 8:
            return authenticator.ValidateKBQuestion(alice, code, password, flag);
        case 9:
            return authenticator.CheckAPI();
        case 10: {
            int state = -1;
            return authenticator.CheckAcceptLink("ref-1", alice, "", state);
        }
        default:
            return authenticator.InvokeAccept(alice, "f1", "192.0.2.1", "fingerprint", referenceId, cookie);
    }
}

// The private log folder, removed at exit with what the log left in it.
char logDir[] = "/tmp/qk-fuzz-answers-XXXXXX";

void removeLogDir() {
    for (const char* name : {"/log", "/log.0", "/log.1"}) ::unlink((std::string(logDir) + name).c_str());
    ::rmdir(logDir);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (::mkdtemp(logDir) == nullptr) std::abort();
    std::atexit(removeLogDir);
    qk::log::setLogFilePath(std::string(logDir) + "/log");
    qk::log::setMaxFileSize(1 << 20);
    qk::log::setMaxFileCount(1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const unsigned which = data[0] % 12;
    const int status = kStatuses[data[1] % (sizeof kStatuses / sizeof kStatuses[0])];
    qk::log::setLevel(data[2] % 2 == 0 ? qk::log::ERROR : qk::log::DEBUG);
    const std::string body(reinterpret_cast<const char*>(data + 3), size - 3);
    auto client = std::make_shared<FakeHttpClient>([status, &body](const qk::http::Request& request) {
        return request.method == "HEAD" ? qk::test::makeResponse(200) : qk::test::makeResponse(status, body);
    });
    qk::AuthenticatorImpl authenticator(configuration(), [client] { return client; });
    const int rc = runOperation(authenticator, which);
    if (kDocumented.count(rc) == 0) finding("an undocumented code", rc);
    // A status outside the API's own answers is refused whatever the body says.
    if ((status == 500 || status == 302 || status == 201) && rc == 0) finding("a non-API status was accepted", status);
    return 0;
}
