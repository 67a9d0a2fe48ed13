#pragma once

// A gmock qk::Authenticator with every operation of the interface, for code that reaches the
// identity provider through the Environment's client. Calls may be held back on a Latch that the
// test opens, so that the order in which concurrent callers get their answers is scripted, not
// timed:
//
//   auto idp = std::make_shared<testing::NiceMock<qk::test::MockAuthenticator>>();
//   qk::test::Latch adaptiveMayAnswer;
//   EXPECT_CALL(*idp, QueryAdaptive(_, _, _))
//       .WillOnce(DoAll(qk::test::WaitFor(adaptiveMayAnswer), Return(0)));
//   ...
//   adaptiveMayAnswer.open();
//
// gmock serialises its own bookkeeping, so the mock may be called from several threads at once.
// A caller still waiting on a latch when the test ends keeps the mock alive only if it holds a
// shared pointer to it: open every latch and wait for the callers before the mock goes.

#include <gmock/gmock.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "network/idp/Authenticator.h"

namespace qk::test {

// A one-way gate: wait() blocks until open() has been called once; open stays open.
class Latch {
public:
    void open() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        opened_.wait(lock, [this] { return open_; });
    }
    // False when the latch is still closed after `timeout`.
    bool waitFor(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return opened_.wait_for(lock, timeout, [this] { return open_; });
    }
    bool isOpen() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return open_;
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

// A gmock action that blocks the calling thread until the latch opens; combine it with the
// answer in DoAll. The latch must outlive every call that may wait on it.
ACTION_P(WaitFor, latch) { latch->wait(); }

// Opens the latch, so that the test learns that the call has been reached.
ACTION_P(Signal, latch) { latch->open(); }

class MockAuthenticator : public Authenticator {
public:
    MOCK_METHOD(bool, IsOnline, (), (override));
    MOCK_METHOD(void, InvalidateIsOnlineCache, (), (override));
    MOCK_METHOD(int, CheckAPI, (), (override));
    MOCK_METHOD(int, RetrieveCapabilities,
                (const User& user, std::vector<Capability>& capabilities, bool& cloudComponentError),
                (override));
    MOCK_METHOD(int, Invoke, (const User& user, const std::string& type, const std::string& factorId),
                (override));
    MOCK_METHOD(int, InvokeAccept,
                (const User& user, const std::string& factorId, const std::string& endUserIp,
                 const std::string& biometricType, std::string& referenceId, std::string& ingressCookie),
                (override));
    MOCK_METHOD(int, InvokeAccept,
                (const User& user, const std::string& factorId, const std::string& endUserIp,
                 std::string& referenceId, SecureBuffer& symbol, std::string& ingressCookie),
                (override));
    MOCK_METHOD(int, InvokeAccept,
                (const User& user, const std::string& factorId, const std::string& endUserIp,
                 std::string& referenceId, std::string& ingressCookie),
                (override));
    MOCK_METHOD(int, InvokeAcceptWithType,
                (const User& user, const std::string& type, const std::string& factorId,
                 std::string& referenceId, std::string& ingressCookie),
                (override));
    MOCK_METHOD(int, CheckAccept,
                (const std::string& referenceId, const User& user, const std::string& ingressCookie,
                 int& acceptState),
                (override));
    MOCK_METHOD(int, CheckAcceptLink,
                (const std::string& referenceId, const User& user, const std::string& ingressCookie,
                 int& acceptState),
                (override));
    MOCK_METHOD(int, ValidateOTP,
                (const User& user, const std::string& domain, const SecureBuffer& passcode, bool& valid),
                (override));
    MOCK_METHOD(int, RetrieveOATH,
                (const User& user, const SecureBuffer& password, const SecureBuffer& passcode,
                 const std::string& factorId, OATHSettings& settings, bool& passwordState),
                (override));
    MOCK_METHOD(int, ValidateOATH,
                (const User& user, const std::string& factorId, const SecureBuffer& passcode, bool& valid),
                (override));
    MOCK_METHOD(int, QueryAdaptive,
                (const User& user, const std::string& ipAddress, AdaptiveResult& result), (override));
    MOCK_METHOD(int, ValidateYubicoOTP, (const User& user, const SecureBuffer& passcode, bool& valid),
                (override));
    MOCK_METHOD(int, ValidateKBQuestion,
                (const User& user, const SecureBuffer& questionId, const SecureBuffer& answer, bool& valid),
                (override));
    MOCK_METHOD(int, ValidatePIN, (const User& user, const SecureBuffer& pin, bool& valid), (override));
    MOCK_METHOD(int, FidoAssertBegin,
                (const std::string& userId, fido::webauthn::AssertBeginRecord& record), (override));
    MOCK_METHOD(int, FidoAssertFinish,
                (const std::string& userId, const std::string& clientDataJson,
                 const std::string& authenticatorData, const std::string& signature,
                 const std::string& credentialId, const std::string& sessionId, bool& verified),
                (override));
    MOCK_METHOD(int, SyncHOTPCounter, (const User& user, const OATHSettings& settings), (override));
    MOCK_METHOD(int, NotifyAuthenticationStatus,
                (const User& user, int status, const std::string& method), (override));
};

}  // namespace qk::test
