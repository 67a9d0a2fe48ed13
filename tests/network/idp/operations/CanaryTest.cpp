// No secret of any operation reaches a log line, at the most detailed level, whatever the
// provider answers; and the operations wipe the trees that held them.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/log/Log.h"
#include "records/OATHGenerator.h"
#include "tests/network/idp/operations/OperationsFixture.h"
#include "tests/support/CaptureStderr.h"

namespace qk {
namespace {

using nlohmann::json;

// The canaries are distinct strings, so a hit in the log names the secret that leaked. The seed is
// also fed to generateOATHCode and must stay a value that it accepts.
const std::string kApiSecret = "c0ffee5ec2e7c0ffee5ec2e7c0ffee5e";
const std::string kSeed = "CANARYSEEDCANARYSEEDCANARYSEED23";
const std::string kSymbol = "SYMBOL-canary-77";
const SecureBuffer kPassword("PASSWORD-canary-1");
const SecureBuffer kOtp("OTP-canary-2");
const SecureBuffer kOathCode("OATHCODE-canary-3");
const SecureBuffer kYubikey("YUBIKEY-canary-4");
const SecureBuffer kAnswer("KBQANSWER-canary-5");
const SecureBuffer kPin("PIN-canary-6");
// Not a canary: the question's id is left out of the watched list, unlike the answer.
const SecureBuffer kQuestion("q1");

// Every operation once, with the canaries as its secrets.
void runEveryOperation(AuthenticatorImpl& a, const User& user) {
    std::vector<Capability> capabilities;
    bool flag = false;
    std::string reference, cookie;
    SecureBuffer symbol;
    int state = 0;
    OATHSettings settings;
    AdaptiveResult adaptive;
    fido::webauthn::AssertBeginRecord record;
    // The return codes are ignored on purpose. In the refused and unparsable modes operations are
    // meant to fail, and the log is what counts.
    a.CheckAPI();
    a.RetrieveCapabilities(user, capabilities, flag);
    a.Invoke(user, "sms", "f1");
    a.InvokeAccept(user, "f1", "192.0.2.1", "face", reference, cookie);
    a.InvokeAccept(user, "f1", "192.0.2.1", reference, symbol, cookie);
    a.InvokeAccept(user, "f1", "192.0.2.1", reference, cookie);
    a.InvokeAcceptWithType(user, "push_accept_link", "f1", reference, cookie);
    a.CheckAccept("r1", user, cookie, state);
    a.CheckAcceptLink("r1", user, cookie, state);
    a.ValidateOTP(user, "", kOtp, flag);
    a.RetrieveOATH(user, kPassword, kOathCode, "f1", settings, flag);
    a.ValidateOATH(user, "f1", kOathCode, flag);
    a.QueryAdaptive(user, "192.0.2.1", adaptive);
    a.ValidateYubicoOTP(user, kYubikey, flag);
    a.ValidateKBQuestion(user, kQuestion, kAnswer, flag);
    a.ValidatePIN(user, kPin, flag);
    a.FidoAssertBegin("alice", record);
    a.FidoAssertFinish("alice", "Y2xpZW50", "YXV0aA==", "c2ln", "aWQ=", "s1", flag);
    // Needs a seed but is expected to send codes made from it; the caller computes those codes
    // beforehand and watches for them as well.
    a.SyncHOTPCounter(user, OATHSettings(kSeed, 5, 0, 8, "f1", "hotp"));
    a.NotifyAuthenticationStatus(user, 1, "PUSH");
}

TEST(Canary, NoSecretReachesTheLog) {
    test::MockIdp idp({.credentials = {{"app1", kApiSecret, "realm1"}}});
    const auto authenticator =
        std::static_pointer_cast<AuthenticatorImpl>(createAuthenticator(test::mockConfiguration({idp.api()})));
    const auto alice = test::userNamed("alice");
    SecureBuffer first, second;
    // Eight-digit codes for counters 3 and 4, the two that SyncHOTPCounter is expected to send for
    // the settings with counter 5.
    ASSERT_EQ(generateOATHCode(kSeed, 8, 3, first), 0);
    ASSERT_EQ(generateOATHCode(kSeed, 8, 4, second), 0);
    // The order matters: the last check of the test starts at index 3, past the API secret, the
    // seed and the symbol, which are not expected in a request body.
    const std::vector<std::string> canaries = {kApiSecret,          kSeed,           kSymbol,
                                               std::string(kPassword.text()), std::string(kOtp.text()),
                                               std::string(kOathCode.text()), std::string(kYubikey.text()),
                                               std::string(kAnswer.text()),   std::string(kPin.text()),
                                               std::string(first.text()),     std::string(second.text())};
    // One answer with the fields of many operations, so that a single rule serves them. Its symbol
    // is a canary that arrives from the provider.
    const json accepted = {{"status", "valid"},
                           {"message", "ACCEPTED"},
                           {"reference_id", "r1"},
                           {"symbol", kSymbol},
                           {"factors", json::array()},
                           {"publicKey",
                            {{"allowCredentials", json::array()}, {"challenge", "c"}, {"rpId", "r"},
                             {"userVerification", "preferred"}, {"timeout", 1}}},
                           {"session_id", "s"}};
    const json settings = {{"key", kSeed}, {"tokentype", "hotp"}, {"counter", 5}, {"offset", 0}, {"length", 8}};
    // Three kinds of answer, as each takes a different path to the log: accepted, refused with the
    // secrets inside an error, and JSON cut off inside a string, so that parsing fails while the
    // secret is already in the text.
    const struct {
        const char* mode;
        std::vector<json> rules;
    } modes[] = {
        {"accepted",
         {{{"path", "/oath"}, {"json", settings}},
          {{"json", accepted}, {"headers", {{"Set-Cookie", "INGRESSCOOKIE=ing; Path=/"}}}}}},
        {"refused",
         {{{"status", 400}, {"json", {{"status", "invalid"}, {"message", "OTP is invalid"}, {"key", kSeed}, {"symbol", kSymbol}}}}}},
        {"unparsable",
         {{{"path", "/oath"}, {"body", R"({"tokentype": "hotp", "key": ")" + kSeed}},
          {{"body", R"({"status": "valid", "reference_id": "r1", "symbol": ")" + kSymbol}}}},
    };
    log::setLevel(log::XTRCE);
    for (const auto& mode : modes) {
        idp.clear();
        for (const json& rule : mode.rules) idp.add(rule);
        test::CaptureStderr capture;
        runEveryOperation(*authenticator, *alice);
        const std::string logged = capture.release();
        // Proves that the run got to its second-to-last operation and that detailed logging was
        // on. Otherwise an empty log would pass the search below.
        ASSERT_NE(logged.find("> SyncHOTPCounter()"), std::string::npos) << logged;
        std::vector<std::string> watched = canaries;
        // Authorization values are made per request and cannot be listed in advance, so they are
        // taken from what the mock received and watched too.
        for (const json& request : idp.requests()) {
            for (const json& header : request["headers"]) {
                if (header[0] == "Authorization") watched.push_back(header[1]);
            }
        }
        for (const std::string& canary : watched) {
            EXPECT_EQ(logged.find(canary), std::string::npos) << mode.mode << ": " << canary;
        }
    }
    // The secrets did reach the provider.
    std::string bodies;
    for (const json& request : idp.requests()) bodies += request["body"].get<std::string>();
    // Without this the test would also pass if the operations had sent nothing. The eight canaries
    // from index 3 on, from the password to the two computed codes, must each appear in a body.
    for (std::size_t i = 3; i < canaries.size(); ++i) EXPECT_NE(bodies.find(canaries[i]), std::string::npos) << canaries[i];
}

// The operations' own trees of a request or an answer that held a secret are overwritten.
std::mutex wipesMutex;
// Guarded by wipesMutex, while the count next to it is atomic; the observer may then be called
// from more than one thread.
std::set<std::string> wipedNames;
std::atomic<int> dirtyWipes{0};

// Receives the name and the bytes of a buffer after its wipe and counts the bytes that are not
// zero. Its results live in globals because it is a plain function without state of its own.
void observeWipe(const char* what, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
        if (bytes[i] != 0) ++dirtyWipes;
    }
    std::lock_guard<std::mutex> lock(wipesMutex);
    wipedNames.insert(what);
}

TEST(Canary, RequestAndAnswerTreesAreWiped) {
    test::Operations ops;
    ops.idp.add({{"path", "/oath"}, {"json", {{"key", kSeed}, {"counter", 1}, {"tokentype", "hotp"}, {"offset", 0}, {"length", 6}}}});
    ops.idp.add({{"path", "/auth"}, {"json", {{"status", "valid"}, {"reference_id", "r"}, {"symbol", kSymbol}}}});
    // Installed after the mock's rules are in place, so that the setup's own trees are not what is
    // being observed.
    test_hooks::setWipeObserver(observeWipe);
    OATHSettings settings;
    bool flag = false;
    std::string reference, cookie;
    SecureBuffer symbol;
    EXPECT_EQ(ops.authenticator->RetrieveOATH(*ops.alice, kPassword, kOathCode, "f1", settings, flag), 0);
    EXPECT_EQ(ops.authenticator->InvokeAccept(*ops.alice, "f1", "", reference, symbol, cookie), 0);
    EXPECT_EQ(ops.authenticator->ValidatePIN(*ops.alice, kPin, flag), 0);
    // Removed before the checks, so that wipes from later code or other tests no longer reach the
    // globals.
    test_hooks::setWipeObserver(nullptr);
    // The caller's seed and symbol must survive, so the operations have to copy them out before
    // they overwrite the trees.
    EXPECT_EQ(settings.seed, kSeed);
    EXPECT_EQ(symbol.text(), kSymbol);
    EXPECT_EQ(dirtyWipes, 0);
    // A clean count alone would also hold if nothing had been wiped, so the three kinds of buffer
    // must each have been seen by name.
    EXPECT_TRUE(wipedNames.count("request json"));
    EXPECT_TRUE(wipedNames.count("answer"));
    EXPECT_TRUE(wipedNames.count("answer body"));
}

}  // namespace
}  // namespace qk
