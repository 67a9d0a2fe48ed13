/*
 * Checks the two halves of a FIDO login against a mock provider: FidoAssertBegin, which fetches a
 * challenge into a record, and FidoAssertFinish, which sends the signed answer back and reports a
 * verdict. The mock is given a canned answer, the authenticator is called, and the return code,
 * the output arguments and the JSON body that was sent are compared. A return code of 0 says that
 * the exchange worked, not that the user is verified; the verdict is in the separate bool.
 */
#include <gtest/gtest.h>

#include "tests/network/idp/operations/OperationsFixture.h"

namespace qk {
namespace {

using nlohmann::json;
using test::Operations;

// The timeout is a string here and still has to arrive in the record as the number 60000. The
// second credential has the type "x", which must be passed on unfiltered.
const json kPublicKey = {{"allowCredentials", json::array({{{"id", "Y3JlZDE="}, {"type", "public-key"}}, {{"id", "c2"}, {"type", "x"}}})},
                         {"challenge", "chal"},
                         {"rpId", "127.0.0.1"},
                         {"userVerification", "preferred"},
                         {"timeout", "60000"}};

TEST(Fido, BeginFillsTheRecord) {
    Operations ops;
    ops.answer("POST", "/fido/login/begin", {{"status", "found"}, {"publicKey", kPublicKey}, {"session_id", "s1"}});
    fido::webauthn::AssertBeginRecord record;
    ASSERT_EQ(ops.authenticator->FidoAssertBegin("alice", record), 0);
    EXPECT_EQ(record.allowCredentials, (std::vector<std::pair<std::string, std::string>>{{"Y3JlZDE=", "public-key"}, {"c2", "x"}}));
    EXPECT_EQ(record.challenge, "chal");
    EXPECT_EQ(record.rpId, "127.0.0.1");
    EXPECT_EQ(record.userVerification, "preferred");
    EXPECT_EQ(record.sessionId, "s1");
    EXPECT_EQ(record.timeout, 60000);
    // The relying party is the server's host name alone, without port or realm.
    EXPECT_EQ(ops.lastBody(), (json{{"user_id", "alice"}, {"rp_id", "127.0.0.1"}}));
}

TEST(Fido, BeginAnswerRows) {
    json noTimeout = kPublicKey;
    noTimeout.erase("timeout");
    json numberTimeout = kPublicKey;
    numberTimeout["timeout"] = 30000.7;
    // Fields are stored as they are read, so a failed call can leave the record half filled.
    // Without a session id the challenge is already "chal" while the timeout is still 5, although
    // the answer holds 60000: the session id is read before the timeout. A fractional 30000.7 is
    // cut to 30000.
    const struct {
        json answer;
        int code;
        std::int64_t timeout;
        const char* challenge;
    } rows[] = {
        {{{"status", "found"}}, 0, 5, "old"},  // no publicKey: untouched
        {{{"status", "found"}, {"publicKey", noTimeout}, {"session_id", "s"}}, 1137, 5, "chal"},
        {{{"status", "found"}, {"publicKey", kPublicKey}}, 1137, 5, "chal"},  // no session id
        {{{"status", "found"}, {"publicKey", numberTimeout}, {"session_id", "s"}}, 0, 30000, "chal"},
        {{{"status", "invalid"}, {"message", "x"}}, 1376, 5, "old"},
    };
    Operations ops;
    for (const auto& row : rows) {
        ops.answer("POST", "/fido/login/begin", row.answer, row.code == 1376 ? 400 : 200);
        fido::webauthn::AssertBeginRecord record;
        // Known starting values, so that 5 and "old" after the call prove that a field was not
        // written.
        record.timeout = 5;
        record.challenge = "old";
        EXPECT_EQ(ops.authenticator->FidoAssertBegin("alice", record), row.code) << row.answer.dump();
        EXPECT_EQ(record.timeout, row.timeout);
        EXPECT_EQ(record.challenge, row.challenge);
    }
}

TEST(Fido, FinishBodyAndVerifiedOnlyForFound) {
    Operations ops;
    const struct {
        json answer;
        int httpStatus;
        int code;
        bool verified;
    } rows[] = {
        {{{"status", "found"}}, 200, 0, true},
        {{{"status", "verified"}}, 200, 0, false},
        {{{"status", "success"}}, 200, 0, false},
        {{{"status", "not_found"}, {"message", "wrong"}}, 404, 0, false},
        {{{"status", "invalid"}, {"message", "bad signature"}}, 400, 1376, false},
    };
    for (const auto& row : rows) {
        ops.answer("POST", "/fido/login/complete", row.answer, row.httpStatus);
        // Starts as the opposite of the expected verdict, so a call that forgets to write it fails
        // the row.
        bool verified = !row.verified;
        EXPECT_EQ(ops.authenticator->FidoAssertFinish("alice", "a+b/c==", "d+/e=", "s+ig", "i/d==", "sess", verified), row.code);
        EXPECT_EQ(verified, row.verified) << row.answer.dump();
    }
    // Standard Base64 goes in and the URL-safe form without padding goes out: "+" becomes "-", "/"
    // becomes "_" and "=" is dropped, so "a+b/c==" is sent as "a-b_c". The credential id fills
    // both "id" and "rawId".
    EXPECT_EQ(ops.lastBody(), (json{{"user_id", "alice"},
                                    {"rp_id", "127.0.0.1"},
                                    {"response", {{"clientDataJSON", "a-b_c"}, {"authenticatorData", "d-_e"}, {"signature", "s-ig"}, {"userHandle", ""}}},
                                    {"type", "public-key"},
                                    {"id", "i_d"},
                                    {"rawId", "i_d"},
                                    {"session_id", "sess"}}));
}

TEST(Fido, EmptyUserAndOffline) {
    test::MockIdp idp({.probeStatus = 401});
    const auto authenticator = createAuthenticator(test::mockConfiguration({idp.api()}));
    fido::webauthn::AssertBeginRecord record;
    bool verified = true;
    // An empty user is refused before the verdict is touched, so it stays true. The offline check
    // comes later, after the verdict has been reset to false.
    EXPECT_EQ(authenticator->FidoAssertBegin("", record), 1046);
    EXPECT_EQ(authenticator->FidoAssertFinish("", "a", "b", "c", "d", "s", verified), 1046);
    EXPECT_TRUE(verified);
    EXPECT_EQ(authenticator->FidoAssertBegin("alice", record), 1327);
    EXPECT_EQ(authenticator->FidoAssertFinish("alice", "a", "b", "c", "d", "s", verified), 1327);
    EXPECT_FALSE(verified);
    for (const json& request : idp.requests()) EXPECT_EQ(request["method"], "HEAD");
}

}  // namespace
}  // namespace qk
