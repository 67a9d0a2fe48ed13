/*
 * Checks how OATH settings are fetched with RetrieveOATH and how an HOTP counter is reported back
 * with SyncHOTPCounter. Fetching turns a loosely typed JSON answer into an OATHSettings, or, when
 * the answer carries a status instead, into a return code and a password state. Synchronising
 * takes such settings, computes two codes from the seed and sends them with the counter. The tests
 * cover the number conversions, the refusals before anything is sent, and the wrap of the counter
 * at zero.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "records/OATHGenerator.h"
#include "tests/network/idp/operations/OperationsFixture.h"

namespace qk {
namespace {

using nlohmann::json;
using test::Operations;

const SecureBuffer kPassword("login-password");
const SecureBuffer kCode("123456");

// A counter-based token stores "counter" in interval_counter, a time-based one stores "interval".
// A missing tokentype means "totp", which is why the second row ends with 30 and ignores its
// counter of 99.
TEST(Oath, RetrieveSettingsRows) {
    const struct {
        json answer;
        int code;
        const char* tokenType;
        std::int64_t intervalCounter, offset, length;
    } rows[] = {
        {{{"key", "SEEDSEED"}, {"tokentype", "hotp"}, {"counter", 12}, {"offset", 3}, {"length", 6}}, 0, "hotp", 12, 3, 6},
        {{{"key", "SEEDSEED"}, {"interval", "30"}, {"counter", 99}, {"offset", true}, {"length", 8.9}}, 0, "totp", 30, 1, 8},
        {{{"key", "SEEDSEED"}, {"tokentype", "totp"}, {"interval", " -30s"}, {"offset", false}, {"length", "6"}}, 0, "totp", -30, 0, 6},
        // Missing or unreadable numbers: 1137, the settings as far as they got.
        {{{"key", "SEEDSEED"}, {"counter", 12}, {"offset", 3}, {"length", 6}}, 1137, "totp", 0, 0, 0},
        {{{"key", "SEEDSEED"}, {"tokentype", "hotp"}, {"counter", "x"}, {"offset", 3}, {"length", 6}}, 1137, "hotp", 0, 0, 0},
        {{{"key", "SEEDSEED"}, {"tokentype", "hotp"}, {"counter", 1e30}, {"offset", 3}, {"length", 6}}, 1137, "hotp", 0, 0, 0},
        {{{"key", "SEEDSEED"}, {"tokentype", "hotp"}, {"counter", UINT64_MAX}, {"offset", 3}, {"length", 6}}, 1137, "hotp", 0, 0, 0},
        {{{"key", "SEEDSEED"}, {"tokentype", "hotp"}, {"counter", 1}, {"offset", nullptr}, {"length", 6}}, 1137, "hotp", 1, 0, 0},
        {{{"key", "SEEDSEED"}, {"tokentype", "hotp"}, {"counter", 1}, {"offset", 2}}, 1137, "hotp", 1, 2, 0},
    };
    Operations ops;
    for (const auto& row : rows) {
        ops.answer("POST", "/oath", row.answer);
        // Every number starts at 5, but the failing rows end with 0 wherever reading stopped. The
        // old numbers are therefore cleared before the new ones are read, in the order counter or
        // interval, offset, length. With a null offset the counter is already 1, while offset and
        // length are 0.
        OATHSettings settings("OLD", 5, 5, 5, "old", "hotp");
        bool passwordState = true;
        EXPECT_EQ(ops.authenticator->RetrieveOATH(*ops.alice, kPassword, kCode, "f1", settings, passwordState), row.code)
            << row.answer.dump();
        EXPECT_TRUE(passwordState);  // left as it was
        EXPECT_EQ(settings.seed, "SEEDSEED");
        EXPECT_EQ(settings.capability_id, "f1");
        EXPECT_EQ(settings.token_type, row.tokenType);
        EXPECT_EQ(settings.interval_counter, row.intervalCounter) << row.answer.dump();
        EXPECT_EQ(settings.offset, row.offset);
        EXPECT_EQ(settings.length, row.length);
    }
    EXPECT_EQ(ops.lastBody(), (json{{"user_id", "alice"}, {"password", "login-password"}, {"token", "123456"}, {"factor_id", "f1"}}));
}

TEST(Oath, RetrieveWithAStatus) {
    // With v2, three account states count as a success if the message contains "OTP is valid"
    // anywhere: the code was right and only the password needs attention. The status "valid" is
    // not among them and gives 1381 in spite of the same message. Under v1 the message does not
    // help, and the answer is 1382.
    const struct {
        const char* version;
        json answer;
        int code;
        bool passwordState;
    } rows[] = {
        {"v2", {{"status", "password_expired"}, {"message", "Login failed. OTP is valid, change it"}}, 0, true},
        {"v2", {{"status", "must_change_password"}, {"message", "OTP is valid"}}, 0, true},
        {"v2", {{"status", "lock_out"}, {"message", "OTP is valid"}}, 0, true},
        {"v2", {{"status", "password_expired"}, {"message", "otp is valid"}}, 1381, false},  // case-sensitive
        {"v2", {{"status", "password_expired"}}, 1381, false},
        {"v2", {{"status", "valid"}, {"message", "OTP is valid"}}, 1381, false},
        {"v2", {{"status", "invalid"}, {"message", "OTP is invalid"}}, 1378, true},
        {"v2", {{"status", "invalid"}, {"message", "User id or password is invalid"}}, 1381, true},
        {"v1", {{"status", "password_expired"}, {"message", "OTP is valid"}}, 1382, true},
    };
    for (const auto& row : rows) {
        Operations ops(row.version);
        // The code 1381 is reached in two ways. A refusal by the provider comes with HTTP 400 and
        // leaves the password state true; an answer that passes the request with HTTP 200 but is
        // then rejected by RetrieveOATH sets it to false. The password state in the row therefore
        // decides which HTTP status the mock sends.
        ops.answer("POST", "/oath", row.answer, row.code == 1378 || (row.code == 1381 && row.passwordState) ? 400 : 200);
        OATHSettings settings("KEEP", 1, 2, 3, "c", "hotp");
        bool passwordState = true;
        EXPECT_EQ(ops.authenticator->RetrieveOATH(*ops.alice, kPassword, kCode, "f1", settings, passwordState), row.code)
            << row.answer.dump();
        EXPECT_EQ(passwordState, row.passwordState) << row.answer.dump();
        // None of these answers carries a seed, so the caller's settings must survive, even where
        // the return code is 0.
        EXPECT_EQ(settings.seed, "KEEP");
        EXPECT_EQ(settings.capability_id, "c");
    }
}

TEST(Oath, RetrieveMissingInputs) {
    Operations ops;
    OATHSettings settings;
    bool passwordState = false;
    const SecureBuffer empty;
    EXPECT_EQ(ops.authenticator->RetrieveOATH(*ops.nobody, kPassword, kCode, "f1", settings, passwordState), 1046);
    EXPECT_EQ(ops.authenticator->RetrieveOATH(*ops.alice, empty, kCode, "f1", settings, passwordState), 1046);
    // A code that was filled with nothing is refused like one that was never filled. The one-time
    // passcode checks are less strict and let a zero-length passcode through.
    EXPECT_EQ(ops.authenticator->RetrieveOATH(*ops.alice, kPassword, SecureBuffer(std::string_view("")), "f1", settings, passwordState), 1046);
    EXPECT_EQ(ops.authenticator->RetrieveOATH(*ops.alice, kPassword, kCode, "", settings, passwordState), 1046);
    EXPECT_TRUE(ops.apiRequests().empty());
}

// The mock hands out a seed of its own and checks the two codes with it.
TEST(Oath, SyncHotpCounterCheckedByTheMock) {
    Operations ops;
    // The two codes sent are those of counter - 2 and counter - 1, in unsigned 64-bit arithmetic.
    // Counter 2 uses 0 and 1, the lowest pair without a wrap; counter 1 uses 2^64 - 1 and 0;
    // counter 0 uses 2^64 - 2 and 2^64 - 1.
    for (const std::int64_t c : {10, 2, 1, 0}) {
        ops.idp.control({{"op", "oath"}, {"user", "alice"}, {"factor_id", "f1"}, {"tokentype", "hotp"}, {"counter", 4}, {"length", 7}});
        OATHSettings settings;
        bool passwordState = false;
        ASSERT_EQ(ops.authenticator->RetrieveOATH(*ops.alice, kPassword, kCode, "f1", settings, passwordState), 0);
        EXPECT_EQ(settings.token_type, "hotp");
        EXPECT_EQ(settings.length, 7);
        // Replaces the counter of 4 that the mock handed out, since the codes must follow the
        // settings passed in and not the provider's last value.
        settings.interval_counter = c;
        EXPECT_EQ(ops.authenticator->SyncHOTPCounter(*ops.alice, settings), 0) << c;
        const json check = ops.idp.counts()["hotp"].back();
        EXPECT_TRUE(check["ok"].get<bool>()) << check.dump();
        EXPECT_EQ(ops.lastBody()["counter"], c);
        EXPECT_EQ(ops.lastBody()["factor_id"], "f1");
        // The wrap falls between the two codes here, so both are also computed locally and
        // compared in order, next to the mock's own verdict.
        if (c == 1) {
            // The codes of 2^64 - 1 and 0.
            SecureBuffer code;
            ASSERT_EQ(generateOATHCode(settings.seed, 7, UINT64_MAX, code), 0);
            EXPECT_EQ(check["got"][0], std::string(code.text()));
            ASSERT_EQ(generateOATHCode(settings.seed, 7, 0, code), 0);
            EXPECT_EQ(check["got"][1], std::string(code.text()));
        }
    }
}

TEST(Oath, SyncHotpCounterRefusals) {
    Operations ops;
    const OATHSettings good("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ", 10, 0, 6, "f1", "hotp");
    // Each row differs from the good settings in one field, so its 1046 can be traced to that
    // field. The type must be exactly "hotp" in lower case. The length of 2^32 + 6 would turn into
    // a valid 6 if it were narrowed to 32 bits before the range check. A single Base32 character
    // carries 5 bits, less than the 8 of a byte.
    const struct {
        OATHSettings settings;
        int code;
    } rows[] = {
        {OATHSettings("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ", 10, 0, 6, "f1", "totp"), 1046},
        {OATHSettings("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ", 10, 0, 6, "f1", "HOTP"), 1046},
        {OATHSettings("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ", 10, 0, 6, "", "hotp"), 1046},
        {OATHSettings("", 10, 0, 6, "f1", "hotp"), 1046},
        {OATHSettings("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ", 10, 0, 9, "f1", "hotp"), 1046},
        {OATHSettings("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ", 10, 0, (std::int64_t{1} << 32) + 6, "f1", "hotp"), 1046},
        {OATHSettings("lower-case!", 10, 0, 6, "f1", "hotp"), 1046},
        {OATHSettings("G", 10, 0, 6, "f1", "hotp"), 1046},  // no whole key byte
    };
    for (const auto& row : rows) EXPECT_EQ(ops.authenticator->SyncHOTPCounter(*ops.alice, row.settings), row.code);
    // The settings are good this time, so the refusal comes from the empty user name. The request
    // list is still empty after all nine calls.
    EXPECT_EQ(ops.authenticator->SyncHOTPCounter(*ops.nobody, good), 1046);
    EXPECT_TRUE(ops.apiRequests().empty());
    // RFC 4226's seed: counter 10 sends the codes of 8 and 9.
    ops.answer("POST", "/hotpcounter", {{"status", "success"}});
    EXPECT_EQ(ops.authenticator->SyncHOTPCounter(*ops.alice, good), 0);
    EXPECT_EQ(ops.lastBody(), (json{{"user_id", "alice"}, {"token", {"399871", "520489"}}, {"counter", 10}, {"factor_id", "f1"}}));
}

}  // namespace
}  // namespace qk
