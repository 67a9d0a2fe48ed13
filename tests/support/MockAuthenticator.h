#pragma once

// A gmock of every operation of the identity-provider client (idp/Authenticator.h), for the
// code above it: validators, the login flow, the PAM front end.
//
//   auto idp = std::make_shared<::testing::NiceMock<qk::test::MockAuthenticator>>();
//   EXPECT_CALL(*idp, FidoAssertBegin("alice", ::testing::_)).WillOnce(::testing::Return(0));
//   qk::test::installEnvironment(configuration, 3, idp);

#include <gmock/gmock.h>

#include <string>
#include <vector>

#include "idp/Authenticator.h"

namespace qk::test {

class MockAuthenticator : public Authenticator {
public:
    MOCK_METHOD(bool, IsOnline, (), (override));
    MOCK_METHOD(void, InvalidateIsOnlineCache, (), (override));
    MOCK_METHOD(int, CheckAPI, (), (override));
    MOCK_METHOD(int, RetrieveCapabilities,
                (const User& user, std::vector<Capability>& capabilities, bool& cloudComponentError), (override));
    MOCK_METHOD(int, Invoke, (const User& user, const std::string& type, const std::string& factorId), (override));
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
                (const User& user, const std::string& type, const std::string& factorId, std::string& referenceId,
                 std::string& ingressCookie),
                (override));
    MOCK_METHOD(int, CheckAccept,
                (const std::string& referenceId, const User& user, const std::string& ingressCookie, int& acceptState),
                (override));
    MOCK_METHOD(int, CheckAcceptLink,
                (const std::string& referenceId, const User& user, const std::string& ingressCookie, int& acceptState),
                (override));
    MOCK_METHOD(int, ValidateOTP,
                (const User& user, const std::string& domain, const SecureBuffer& passcode, bool& valid), (override));
    MOCK_METHOD(int, RetrieveOATH,
                (const User& user, const SecureBuffer& password, const SecureBuffer& passcode,
                 const std::string& factorId, OATHSettings& settings, bool& passwordState),
                (override));
    MOCK_METHOD(int, ValidateOATH,
                (const User& user, const std::string& factorId, const SecureBuffer& passcode, bool& valid),
                (override));
    MOCK_METHOD(int, QueryAdaptive, (const User& user, const std::string& ipAddress, AdaptiveResult& result),
                (override));
    MOCK_METHOD(int, ValidateYubicoOTP, (const User& user, const SecureBuffer& passcode, bool& valid), (override));
    MOCK_METHOD(int, ValidateKBQuestion,
                (const User& user, const SecureBuffer& questionId, const SecureBuffer& answer, bool& valid),
                (override));
    MOCK_METHOD(int, ValidatePIN, (const User& user, const SecureBuffer& pin, bool& valid), (override));
    MOCK_METHOD(int, FidoAssertBegin, (const std::string& userId, fido::webauthn::AssertBeginRecord& record),
                (override));
    MOCK_METHOD(int, FidoAssertFinish,
                (const std::string& userId, const std::string& clientDataJson, const std::string& authenticatorData,
                 const std::string& signature, const std::string& credentialId, const std::string& sessionId,
                 bool& verified),
                (override));
    MOCK_METHOD(int, SyncHOTPCounter, (const User& user, const OATHSettings& settings), (override));
    MOCK_METHOD(int, NotifyAuthenticationStatus, (const User& user, int status, const std::string& method),
                (override));
};

}  // namespace qk::test
