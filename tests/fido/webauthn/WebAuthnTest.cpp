#include "fido/WebAuthn.h"

#include <fido.h>
#include <fido/es256.h>
#include <openssl/sha.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/Environment.h"
#include "core/error/ComponentExceptions.h"
#include "core/util/Encoding.h"
#include "tests/support/MockAuthenticator.h"
#include "tests/support/ForkedChild.h"
#include "tests/support/TempDir.h"
#include "tests/support/fido/FailOnOverlap.h"
#include "tests/support/fido/SoftKey.h"

namespace qk::fido::webauthn {
namespace {

using ::testing::_;
using ::testing::DoAll;
using ::testing::Return;
using ::testing::SetArgReferee;

std::string text(const SecureBuffer& b) { return std::string(b.view()); }
SecureBuffer buf(const std::string& s) { return SecureBuffer(std::string_view(s)); }

std::vector<uint8_t> decode(const SecureBuffer& b64) {
    std::vector<uint8_t> out;
    if (!b64.empty()) base64DecodeToVector(std::string(b64.text()), &out);
    return out;
}

TEST(ClientData, ExactCompactTextForEachOrigin) {
    struct Row {
        const char* challenge;
        const char* origin;
        const char* expected;
    };
    const Row rows[] = {
        {"ab+/cd==", "idp.example.com", R"({"challenge":"ab-_cd","origin":"https://idp.example.com","type":"webauthn.get"})"},
        {"abcd", "https://idp.example.com", R"({"challenge":"abcd","origin":"https://idp.example.com","type":"webauthn.get"})"},
        {"abcd", "http://localhost:8080", R"({"challenge":"abcd","origin":"http://localhost:8080","type":"webauthn.get"})"},
        {"", "idp", R"({"challenge":"","origin":"https://idp","type":"webauthn.get"})"},
        // Only a whole scheme prefix counts.
        {"x", "httpsidp", R"({"challenge":"x","origin":"https://httpsidp","type":"webauthn.get"})"},
        {"x", "h\"ö", "{\"challenge\":\"x\",\"origin\":\"https://h\\\"ö\",\"type\":\"webauthn.get\"}"},
    };
    for (const Row& row : rows) {
        const SecureBuffer out = get_client_data_json("webauthn.get", buf(row.challenge), row.origin);
        EXPECT_EQ(text(out), row.expected) << row.origin;
        EXPECT_EQ(out.size, std::string(row.expected).size());
    }
    EXPECT_EQ(text(get_client_data_json("webauthn.get", SecureBuffer(), "a")),
              R"({"challenge":"","origin":"https://a","type":"webauthn.get"})");
}

TEST(UserVerificationText, OnlyTheThreeLowerCaseNames) {
    EXPECT_EQ(translateUserVerification("discouraged"), UserVerification::Discouraged);
    EXPECT_EQ(translateUserVerification("preferred"), UserVerification::Preferred);
    EXPECT_EQ(translateUserVerification("required"), UserVerification::Required);
    for (const char* bad : {"REQUIRED", "", "required "}) {
        try {
            (void)translateUserVerification(bad);
            ADD_FAILURE() << bad;
        } catch (const Exception& e) {
            EXPECT_EQ(e.code(), 1024);
            EXPECT_STREQ(e.what(), "translateUserVerification: Invalid user_verification value");
        }
    }
}

class WebAuthnTest : public ::testing::Test {
protected:
    void SetUp() override {
        fido_init(0);
        test::fido::failOnOverlap();
        test::fido::unplugAllSoftKeys();
        idp = std::make_shared<::testing::StrictMock<test::MockAuthenticator>>();
        test::installEnvironment(Configuration{}, 3, idp);
    }
    void TearDown() override {
        test::resetEnvironment();
        test::fido::unplugAllSoftKeys();
    }

    // What the provider answers for a key of the soft-key defaults.
    static AssertBeginRecord record(const std::string& uv = "required") {
        AssertBeginRecord r;
        std::string id;
        const std::vector<uint8_t> cred = test::fido::SoftKeyScript{}.credentials.front();
        base64EncodeVector(cred, &id);
        r.allowCredentials = {{"AAAA", "public-key"}, {id, "public-key"}};
        r.challenge = "q83v+/8AAQI=";
        r.rpId = "idp.example.com";
        r.userVerification = uv;
        r.sessionId = "session-7";
        r.timeout = 60000;
        return r;
    }

    std::shared_ptr<::testing::StrictMock<test::MockAuthenticator>> idp;
};

TEST_F(WebAuthnTest, BeginBuildsTheRequestFromTheProvidersRecord) {
    EXPECT_CALL(*idp, FidoAssertBegin("alice", _)).WillOnce(DoAll(SetArgReferee<1>(record("preferred")), Return(0)));
    const AssertBeginResponse begin = assert_begin("alice");
    EXPECT_EQ(text(begin.challenge), "q83v+/8AAQI=");
    EXPECT_EQ(begin.rp_id, "idp.example.com");
    EXPECT_EQ(begin.user_verification, UserVerification::Preferred);
    ASSERT_EQ(begin.allowed_credentials.size(), 2u);
    EXPECT_EQ(text(begin.allowed_credentials[0]), "AAAA");
    EXPECT_EQ(text(begin.session_id), "session-7");
    EXPECT_EQ(begin.timeout, 60000);
    EXPECT_EQ(text(begin.client_data_json),
              R"({"challenge":"q83v-_8AAQI","origin":"https://idp.example.com","type":"webauthn.get"})");
}

TEST_F(WebAuthnTest, BeginFailuresKeepTheProvidersCode) {
    EXPECT_CALL(*idp, FidoAssertBegin("alice", _)).WillOnce(Return(1327));
    try {
        (void)assert_begin("alice");
        ADD_FAILURE();
    } catch (const WebAuthnException& e) {
        EXPECT_EQ(e.code(), 1327);
        EXPECT_STREQ(e.what(), "assert_begin: Failed trying to do FIDO init.");
    }
    EXPECT_CALL(*idp, FidoAssertBegin("alice", _)).WillOnce(DoAll(SetArgReferee<1>(record("REQUIRED")), Return(0)));
    EXPECT_THROW((void)assert_begin("alice"), Exception);
}

TEST_F(WebAuthnTest, SignedAssertionPassesBothVerifiers) {
    test::fido::SoftKeyScript script;
    script.pin = "1357";
    auto key = test::fido::plugSoftKey(script);
    EXPECT_CALL(*idp, FidoAssertBegin("alice", _)).WillOnce(DoAll(SetArgReferee<1>(record()), Return(0)));
    const AssertBeginResponse begin = assert_begin("alice");
    const AssertGetResponse got =
        assert_get(begin, DeviceInfo{key->path(), 0, 0, "", "", "usb"}, buf("1357"));

    std::string idText;
    base64EncodeVector(script.credentials.front(), &idText);
    EXPECT_EQ(text(got.credential_id), idText);
    EXPECT_EQ(decode(got.client_data_json), std::vector<uint8_t>(begin.client_data_json.view().begin(),
                                                                  begin.client_data_json.view().end()));
    EXPECT_EQ(text(got.session_id), "session-7");
    const std::vector<uint8_t> authData = decode(got.authenticator_data);
    ASSERT_EQ(authData.size(), 37u);  // raw bytes, not the CBOR byte string
    EXPECT_EQ(authData[32], 0x05);    // present and verified with the PIN

    // libfido2's own verification, from the parts alone.
    fido_assert_t* check = fido_assert_new();
    fido_assert_set_rp(check, "idp.example.com");
    unsigned char cdh[32];
    SHA256(begin.client_data_json.data, begin.client_data_json.size, cdh);
    fido_assert_set_clientdata_hash(check, cdh, 32);
    fido_assert_set_count(check, 1);
    ASSERT_EQ(fido_assert_set_authdata_raw(check, 0, authData.data(), authData.size()), FIDO_OK);
    const std::vector<uint8_t> sig = decode(got.signature);
    fido_assert_set_sig(check, 0, sig.data(), sig.size());
    es256_pk_t* pk = es256_pk_new();
    es256_pk_from_EVP_PKEY(pk, key->credentialKey());
    EXPECT_EQ(fido_assert_verify(check, 0, COSE_ES256, pk), FIDO_OK);
    es256_pk_free(&pk);
    fido_assert_free(&check);

    // The Python relying party.
    std::string pointHex;
    for (uint8_t b : key->publicPoint()) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", b);
        pointHex += two;
    }
    const nlohmann::json request = {{"public_key", pointHex},
                                    {"rp_id", "idp.example.com"},
                                    {"challenge", "q83v+/8AAQI="},
                                    {"client_data_json", text(got.client_data_json)},
                                    {"authenticator_data", text(got.authenticator_data)},
                                    {"signature", text(got.signature)}};
    test::TempDir dir;
    const std::string script_ = QK_TEST_SOURCE_DIR "/support/fido/qk_webauthn_verify.py";
    auto runWith = [&](const nlohmann::json& r) {
        std::ofstream(dir.file("r.json")) << r.dump();
        return test::runProgram("/usr/bin/python3", {script_, dir.file("r.json")});
    };
    auto ok = runWith(request);
    EXPECT_TRUE(ok.ok()) << ok.describe();
    EXPECT_EQ(ok.out, "ok\n");
    // The verifier is not a rubber stamp.
    nlohmann::json otherChallenge = request;
    otherChallenge["challenge"] = "q83v+/8AAQM=";
    EXPECT_EQ(runWith(otherChallenge).out, "challenge 'q83v-_8AAQI'\n");
    nlohmann::json otherRp = request;
    otherRp["rp_id"] = "evil.example.com";
    EXPECT_EQ(runWith(otherRp).out, "origin 'https://idp.example.com'\n");
}

TEST_F(WebAuthnTest, EmptyAllowListStillAssertsAndForeignCredentialsDoNot) {
    auto key = test::fido::plugSoftKey({});
    AssertBeginRecord r = record("discouraged");
    r.allowCredentials.clear();
    EXPECT_CALL(*idp, FidoAssertBegin("alice", _)).WillOnce(DoAll(SetArgReferee<1>(r), Return(0)));
    const AssertBeginResponse begin = assert_begin("alice");
    Fido2Client client = create(DeviceInfo{key->path(), 0, 0, "", "", "usb"});
    client.device->connect();
    const AssertGetResponse got = assert_get(begin, *client.device, SecureBuffer());
    EXPECT_FALSE(got.signature.empty());
    EXPECT_EQ(decode(got.authenticator_data).at(32), 0x01);  // no PIN: presence only

    AssertBeginResponse foreign("idp.example.com", buf("abcd"), UserVerification::Discouraged, {buf("AAAA")},
                                buf("s"), 0);
    EXPECT_THROW((void)assert_get(foreign, *client.device, SecureBuffer()), FidoUNoCredentialsgEx);
}

TEST_F(WebAuthnTest, FinishPassesTheTextsAndAnswersTheFlag) {
    AssertGetResponse result;
    result.credential_id = buf("Y3JlZA==");
    result.authenticator_data = buf("YXV0aA==");
    result.client_data_json = buf("Y2Q=");
    result.signature = buf("c2ln");
    result.session_id = buf("session-7");
    EXPECT_CALL(*idp, FidoAssertFinish("alice", "Y2Q=", "YXV0aA==", "c2ln", "Y3JlZA==", "session-7", _))
        .WillOnce(DoAll(SetArgReferee<6>(true), Return(0)))
        .WillOnce(DoAll(SetArgReferee<6>(false), Return(0)))
        .WillOnce(Return(1330));
    EXPECT_TRUE(assert_finish(result, "alice"));
    EXPECT_FALSE(assert_finish(result, "alice"));
    try {
        (void)assert_finish(result, "alice");
        ADD_FAILURE();
    } catch (const WebAuthnException& e) {
        EXPECT_EQ(e.code(), 1330);
        EXPECT_STREQ(e.what(), "assert_finish: Failed trying to do FIDO finish.");
    }
}

// Without a client both calls end the login attempt; neither reaches for the missing client.
TEST_F(WebAuthnTest, WithoutAClientBothCallsEndTheAttempt) {
    test::installEnvironment(Configuration{});
    AssertGetResponse result;
    result.session_id = buf("session-7");
    EXPECT_THROW((void)assert_begin("alice"), AbortLoginException);
    EXPECT_THROW((void)assert_finish(result, "alice"), AbortLoginException);
}

}  // namespace
}  // namespace qk::fido::webauthn
