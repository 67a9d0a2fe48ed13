/*
 * Runs one-time-password logins against a mocked provider and a real store, with a fixed clock.
 * With store_seeds off the provider checks the code; with it on, the first login fetches the seed
 * from the provider and stores it, and later ones check locally over a single store connection.
 * login() builds a fresh validator each time, so what links two logins is the store: otp_usage
 * rows for TOTP, the counter in the oath table for HOTP. Some cases damage or lock that store, run
 * two processes at once or search the log for secrets.
 */
#include "validators/OTPValidator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/log/Log.h"
#include "records/OATHGenerator.h"
#include "storage/DataStore.h"
#include "storage/tables/OATHTable.h"
#include "storage/tables/OTPUsageTable.h"
#include "tests/core/system/SystemTestSupport.h"
#include "tests/support/CaptureStderr.h"
#include "tests/support/ForkedChild.h"
#include "tests/support/RunTogether.h"
#include "tests/validators/HostAccounts.h"
#include "tests/validators/ValidatorFixture.h"

namespace qk::test {
namespace {

using ::testing::_;
using ::testing::DoAll;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Return;
using ::testing::SetArgReferee;

constexpr const char* kSeed = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";  // RFC 6238's key
// Lies 20 seconds into both a 30-second and a 60-second step: kNow / 30 is 56666666 and kNow / 60
// is 28333333.
constexpr int64_t kNow = 1700000000;                             // the clock of every case

// Read through fixedNow(), so a case moves time by assigning to it; SetUp() restores kNow.
int64_t clockNow = kNow;
int64_t fixedNow() { return clockNow; }

// Counts DataStore opens, those made by the helpers and cases themselves included, so a case
// clears it right before the login it wants to measure.
std::atomic<int> opens{0};
void countOpen() { ++opens; }

// TOTP is HOTP with the time divided by the step as its counter, so this helper makes codes for
// both. It uses EXPECT because ASSERT does not compile in a function that returns a value.
std::string codeAt(int64_t counter, int64_t digits = 6) {
    SecureBuffer out;
    EXPECT_EQ(generateOATHCode(kSeed, digits, static_cast<uint64_t>(counter), out), 0);
    return std::string(out.view());
}
std::string totpCode(int64_t unixTime = kNow, int64_t step = 30) { return codeAt(unixTime / step); }

// The default offset of one minute gives 1 * 60 / 30 = 2 steps on either side of the current one,
// so the codes of kNow - 30 and kNow + 30 are both inside the window. With a step of 60 it is one
// step on either side.
OATHSettings totp(const std::string& capId = "oath-1", int64_t step = 30, int64_t offsetMinutes = 1) {
    return OATHSettings(kSeed, step, offsetMinutes, 6, capId, "totp");
}
// A stored counter c accepts the codes of c + 1 up to c + ahead: hotp(50) takes 51, 52 or 53.
OATHSettings hotp(int64_t counter, const std::string& capId = "oath-1", int64_t ahead = 3) {
    return OATHSettings(kSeed, counter, ahead, 6, capId, "hotp");
}

bool startsWithLine(const std::vector<std::string>& lines, const std::string& start) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(start, 0) == 0; });
}

class OtpTest : public ValidatorTest {
protected:
    void SetUp() override {
        ValidatorTest::SetUp();
        // The base SetUp() installs an Environment without stored seeds. This second install turns
        // them on, and a case that wants them off installs once more.
        install(true);
        clockNow = kNow;
        test_hooks::setValidatorUnixTimeSource(&fixedNow);
        opens = 0;
        test_hooks::setDataStoreOpenObserver(&countOpen);
    }
    void TearDown() override {
        test_hooks::setDataStoreOpenObserver(nullptr);
        ValidatorTest::TearDown();
    }

    // Writes the seed straight into the store, so the following login checks locally without
    // asking the provider. The counter is kept as given; the minus one applies to HOTP settings
    // that come from the provider.
    static void storeSettings(const OATHSettings& settings) {
        DataStore store;
        OATHTable(store.db, settings.capability_id).SetOATHSettings(settings);
    }
    static bool hasSettings(const std::string& capId) {
        DataStore store;
        return OATHTable(store.db, capId).HasOATHSettings();
    }
    static OATHSettings storedSettings(const std::string& capId) {
        DataStore store;
        return OATHTable(store.db, capId).GetOATHSettings();
    }
    static void execute(const std::string& sql) {
        DataStore store;
        ASSERT_EQ(store.db->Exec(sql), 0) << sql;
    }

    // One login: a fresh validator for `userName`, the login password and the typed code.
    Outcome login(const std::string& code, const std::string& userName = "alice",
                  const std::string& tokenType = "totp", const std::string& capId = "oath-1") {
        OTPValidator v(validatorUser(userName), capId, "oath", tokenType);
        v.SetPassword(SecureBuffer(std::string_view("login-password")));
        // The password is set before Reset() and still has to reach the provider, so Reset() must
        // leave it in place. The passcode is set afterwards.
        v.Reset();
        v.SetPasscode(SecureBuffer(std::string_view(code)));
        return outcomeOf([&] { return v.Validate(); });
    }

    // The provider accepts the first code and hands out these settings.
    void providerHandsOut(const OATHSettings& settings) {
        ON_CALL(*idp, RetrieveOATH(_, _, _, _, _, _))
            .WillByDefault(DoAll(SetArgReferee<4>(settings), SetArgReferee<5>(false), Return(0)));
    }
};

TEST_F(OtpTest, WithoutStoredSeedsTheProviderChecksEveryCodeAndNothingIsStored) {
    install(false);
    struct Case {
        int rc;
        bool valid;
        Outcome::Kind kind;
        int code;
        const char* reason;
    };
    // 1378 means a wrong code even with the flag set, and gives the same Fail 1438 as a false
    // flag. 1327 is passed on as it is, while 1376 becomes 1425.
    const Case cases[] = {
        {0, true, Outcome::None, 0, ""},
        {0, false, Outcome::Fail, 1438, "OTP is invalid."},
        {1378, true, Outcome::Fail, 1438, "OTP is invalid."},
        {1327, false, Outcome::Abort, 1327, "Error trying to validate OTP remotely."},
        {1376, false, Outcome::Abort, 1425, "Error trying to validate OTP remotely."},
    };
    for (const Case& c : cases) {
        EXPECT_CALL(*idp, ValidateOATH(_, "oath-1", BufferIs("123456"), _))
            .WillOnce(DoAll(SetArgReferee<3>(c.valid), Return(c.rc)));
        const Outcome o = login("123456");
        EXPECT_EQ(o.kind, c.kind) << c.rc << ": " << describe(o);
        if (c.kind != Outcome::None) {
            EXPECT_EQ(o.code, c.code) << c.rc;
            EXPECT_EQ(o.message, credentialError(c.reason));
        }
    }
    EXPECT_EQ(opens, 0) << "no datastore without stored seeds";
    // An empty code does not reach the provider: the expectations above are used up, so a further
    // request would fail the test.
    EXPECT_EQ(login("").code, 1431);
}

TEST_F(OtpTest, FirstTotpLoginStoresTheSeedAndRecordsTheCodeSoItPassesOnce) {
    EXPECT_CALL(*idp, RetrieveOATH(_, BufferIs("login-password"), BufferIs(totpCode()), "oath-1", _, _))
        .WillOnce(DoAll(SetArgReferee<4>(totp()), SetArgReferee<5>(false), Return(0)));
    EXPECT_EQ(login(totpCode()).kind, Outcome::None);
    EXPECT_EQ(opens, 2) << "first login: the read that finds nothing, the store and check";
    EXPECT_TRUE(hasSettings("oath-1"));

    opens = 0;
    const Outcome again = login(totpCode());
    EXPECT_EQ(opens, 1) << "later logins: one connection for read, guard, check and record";
    EXPECT_EQ(again.kind, Outcome::Abort);
    EXPECT_EQ(again.code, 1435);
    EXPECT_EQ(again.message, credentialError("Failed to validate OTP locally: OTP already used"));

    // The next step's code still passes, offline: no further request.
    EXPECT_EQ(login(totpCode(kNow + 30)).kind, Outcome::None);
    // One record per account: the same code under another spelling of the name is a replay.
    EXPECT_EQ(login(totpCode(kNow - 30), "Alice").kind, Outcome::None);
    // This code was spent as "Alice". It had passed although the later step kNow + 30 was already
    // used: a record blocks its own code, not the steps before it.
    EXPECT_EQ(login(totpCode(kNow - 30), "alice").code, 1435);
    EXPECT_EQ(login(totpCode(kNow - 30), "ALICE").code, 1435);
}

TEST_F(OtpTest, ReplayRecordsOlderThanTheWindowArePruned) {
    storeSettings(totp());
    // Three rows: an outdated one with counter 1, the current code marked as used, and an outdated
    // one of another user. The current step is 56666666, so counter 1 lies far below the window.
    execute("INSERT INTO otp_usage (username, otp, counter) VALUES ('alice', 'old', 1), "
            "('alice', '" + totpCode() + "', " + std::to_string(kNow / 30) + "), ('bob', 'old', 1);");
    EXPECT_EQ(login(totpCode()).code, 1435);
    // A refused code leaves the store as it was; the next accepted one prunes.
    EXPECT_EQ(login(totpCode(kNow + 30)).kind, Outcome::None);
    DataStore store;
    EXPECT_FALSE(OTPUsageTable(store.db, "alice").IsOTPUsed("old"));
    EXPECT_TRUE(OTPUsageTable(store.db, "bob").IsOTPUsed("old")) << "another user's rows stay";
}

TEST_F(OtpTest, HotpCounterIsTheProvidersMinusOneAndMovesForwardWithEachCode) {
    // The provider hands out counter 10, which is stored as 9 so that codeAt(10), the code it has
    // just accepted, is the next one locally. Accepting it moves the counter to 10.
    EXPECT_CALL(*idp, RetrieveOATH(_, _, BufferIs(codeAt(10)), _, _, _))
        .WillOnce(DoAll(SetArgReferee<4>(hotp(10)), SetArgReferee<5>(false), Return(0)));
    EXPECT_EQ(login(codeAt(10), "alice", "hotp").kind, Outcome::None);
    EXPECT_EQ(storedSettings("oath-1").interval_counter, 10);

    const Outcome again = login(codeAt(10), "alice", "hotp");
    EXPECT_EQ(again.kind, Outcome::Fail) << describe(again);
    EXPECT_EQ(again.code, 1438);
    EXPECT_EQ(again.message, credentialError("Failed to validate OTP locally: valid_otp=0"));
    EXPECT_EQ(login(codeAt(9), "alice", "hotp").code, 1438);
    // From counter 10 the window is 11 to 13. Taking 13 gives up the skipped 11 and 12, and the
    // new window ends at 16, so 17 is refused.
    EXPECT_EQ(login(codeAt(13), "alice", "hotp").kind, Outcome::None) << "within 3 counters ahead";
    EXPECT_EQ(storedSettings("oath-1").interval_counter, 13);
    EXPECT_EQ(login(codeAt(17), "alice", "hotp").code, 1438) << "beyond the window";
}

TEST_F(OtpTest, StepsOfZeroOrBelowAndOverflowingWindowsEndTheAttemptWithoutACrash) {
    struct Case {
        int64_t step;
        int64_t offset;
    };
    // A step of 0 would divide by zero. The large offset overflows int64_t when multiplied by 60;
    // the negative one still fits after that but gives a window of hugely negative size. Each has
    // to end as ret=1046, neither in a crash nor in an accepted code.
    const Case cases[] = {{0, 1}, {-30, 1}, {30, std::numeric_limits<int64_t>::max() / 2},
                          {30, std::numeric_limits<int64_t>::min() / 60 + 1}};
    for (const Case& c : cases) {
        storeSettings(totp("oath-1", c.step, c.offset));
        const Outcome o = login("123456");
        EXPECT_EQ(o.kind, Outcome::Abort) << c.step << "/" << c.offset << ": " << describe(o);
        EXPECT_EQ(o.code, 1425);
        EXPECT_EQ(o.message, credentialError("Failed to validate OTP locally: ret=1046."));
    }
    // Settings the check itself refuses end the same way.
    storeSettings(OATHSettings("not base32!", 30, 1, 6, "oath-1", "totp"));
    EXPECT_EQ(login("123456").message, credentialError("Failed to validate OTP locally: ret=1046."));
    storeSettings(OATHSettings(kSeed, 30, 1, 6, "oath-1", "motp"));
    EXPECT_EQ(login("123456").message, credentialError("Failed to validate OTP locally: ret=1046."));
}

TEST_F(OtpTest, AnswersOfTheSeedRequest) {
    struct Case {
        int rc;
        bool noSettings;
        Outcome::Kind kind;
        int code;
        std::string reason;
    };
    // In the first row the provider accepts the code but has no settings to give. The login
    // passes, a log line says so, and nothing is stored.
    const Case cases[] = {
        {0, true, Outcome::None, 0, ""},
        {1378, false, Outcome::Fail, 1438, "Failed to validate OTP remotely: valid_otp=0."},
        {1327, false, Outcome::Abort, 1327,
         "Unknown return code: 1327. ('ZT_HTTP_CANNOT_CONNECT: Failed to retrieve OATH settings')"},
        {1376, false, Outcome::Abort, 1425, "Unknown return code: 1376. ("},
    };
    for (const Case& c : cases) {
        ON_CALL(*idp, RetrieveOATH(_, _, _, _, _, _))
            .WillByDefault(DoAll(SetArgReferee<5>(c.noSettings), Return(c.rc)));
        CaptureStderr capture;
        const Outcome o = login("123456");
        const auto lines = levelTexts(capture.release());
        EXPECT_EQ(o.kind, c.kind) << c.rc << ": " << describe(o);
        if (c.kind == Outcome::None) {
            EXPECT_TRUE(hasText(lines, "INFO OTP is valid but IDP didn't return OATH settings. Check /oath "
                                       "response for more information."));
        } else {
            EXPECT_EQ(o.code, c.code) << c.rc;
            EXPECT_THAT(o.message, ::testing::StartsWith(credentialError(c.reason)));
        }
        EXPECT_FALSE(hasSettings("oath-1")) << c.rc;
    }

    // No login password to send: 1428 through the same branch, before any request.
    EXPECT_CALL(*idp, RetrieveOATH(_, _, _, _, _, _)).Times(0);
    // SetPassword() is left out here. The expected text holds one message inside another: the
    // error for the empty field is reported again as an unknown return code 1428.
    OTPValidator v(validatorUser(), "oath-1", "oath", "totp");
    v.SetPasscode(SecureBuffer(std::string_view("123456")));
    const Outcome o = outcomeOf([&] { return v.Validate(); });
    EXPECT_EQ(o.code, 1428);
    EXPECT_EQ(o.message, credentialError("Unknown return code: 1428. ('There was an error validating the "
                                         "credential: Field is empty')"));
}

TEST_F(OtpTest, ACodeTheProviderAcceptsButTheStoredSeedDoesNotIsRejected) {
    // The provider accepts the code made from kSeed but hands out another seed, so the local check
    // of that same code fails. The login is then refused; the provider's yes is not enough.
    providerHandsOut(OATHSettings("JBSWY3DPEHPK3PXP", 30, 1, 6, "oath-1", "totp"));  // another seed
    CaptureStderr capture;
    const Outcome o = login(totpCode());
    const auto lines = levelTexts(capture.release());
    EXPECT_EQ(o.kind, Outcome::Fail);
    EXPECT_EQ(o.code, 1438);
    EXPECT_TRUE(hasText(lines, "WARN The OTP was successfully validated on the server side but validation "
                               "failed locally, this is usually due to misconfiguration. Please check that "
                               "the OTP settings of the enrollment realm and the API realm matches, also "
                               "please check date-time configuration locally, on the server side and your "
                               "mobile device."));
}

// A code counts only with its record (TOTP) or counter advance (HOTP) committed with its check:
// when that write, or the replay lookup, fails, the attempt ends and the code is not spent.
TEST_F(OtpTest, ACodeWhoseRecordCannotBeWrittenEndsTheAttemptUnspent) {
    storeSettings(totp());
    storeSettings(hotp(20, "oath-h"));
    struct Case {
        const char* label;
        const char* tokenType;
        const char* capId;
        std::string code;
        const char* breakIt;
        const char* mendIt;
        const char* errorLine;
        int wrongCode;  // a wrong code: refused, or the attempt ended before the check
        int replayCode;
    };
    // Each row breaks one part of the store: a RAISE(ABORT) trigger fails the insert or the
    // update, and in the view abs() of the smallest 64-bit integer raises an overflow error in
    // SQLite. The lookup row takes the step after kNow, since the first row has spent the current
    // code by then. Its wrong code gives 1425 instead of 1438 because the lookup fails before the
    // code is checked.
    const Case cases[] = {
        {"record", "totp", "oath-1", totpCode(),
         "CREATE TRIGGER no_record BEFORE INSERT ON otp_usage BEGIN SELECT RAISE(ABORT, 'x'); END;",
         "DROP TRIGGER no_record;", "ERROR Failed to stored used otp for id 'oath-1' ret: ", 1438, 1435},
        {"counter", "hotp", "oath-h", codeAt(21),
         "CREATE TRIGGER no_counter BEFORE UPDATE ON oath BEGIN SELECT RAISE(ABORT, 'x'); END;",
         "DROP TRIGGER no_counter;", "ERROR Failed to increment counter for id 'oath-h' ret: ", 1438, 1438},
        // A view in the table's place: the prune cannot delete and the lookup fails to evaluate.
        {"lookup", "totp", "oath-1", totpCode(kNow + 30),
         "ALTER TABLE otp_usage RENAME TO otp_usage_kept; CREATE VIEW otp_usage AS SELECT 1 AS id, "
         "abs(-9223372036854775807 - 1) AS username, abs(-9223372036854775807 - 1) AS otp, 0 AS counter;",
         "DROP VIEW otp_usage; ALTER TABLE otp_usage_kept RENAME TO otp_usage;",
         "ERROR Unable validate if the otp was previously used", 1425, 1435},
    };
    for (const Case& c : cases) {
        execute(c.breakIt);
        CaptureStderr capture;
        const Outcome o = login(c.code, "alice", c.tokenType, c.capId);
        const auto lines = levelTexts(capture.release());
        EXPECT_EQ(o.kind, Outcome::Abort) << c.label << ": " << describe(o);
        EXPECT_EQ(o.code, 1425) << c.label;
        EXPECT_THAT(o.message, ::testing::StartsWith(credentialError("Failed to validate OTP locally: ret=")))
            << c.label;
        EXPECT_TRUE(startsWithLine(lines, c.errorLine)) << c.label << ": " << ::testing::PrintToString(lines);
        // Counter 40 is outside both kinds of window: far from the current TOTP step, and past 23,
        // the last counter that a stored 20 accepts.
        EXPECT_EQ(login(codeAt(40), "alice", c.tokenType, c.capId).code, c.wrongCode) << c.label << ": a wrong code";

        execute(c.mendIt);
        // The same code must pass after the repair; a record or a moved counter left behind by the
        // failed attempt would refuse it here. Its replay then gives 1435 for TOTP and 1438 for
        // HOTP, whose counter has moved past it.
        EXPECT_EQ(login(c.code, "alice", c.tokenType, c.capId).kind, Outcome::None) << c.label << ": unspent";
        EXPECT_EQ(login(c.code, "alice", c.tokenType, c.capId).code, c.replayCode) << c.label << ": spent once";
    }
    EXPECT_EQ(storedSettings("oath-h").interval_counter, 21);
}

// A prune that fails does not skip the replay lookup: a used code stays refused, a fresh one
// still passes.
TEST_F(OtpTest, AFailedPruneStillChecksForReplay) {
    storeSettings(totp());
    ASSERT_EQ(login(totpCode()).kind, Outcome::None);
    // SQLite triggers fire per row, so the outdated row with counter 1 is needed: with nothing to
    // delete, the prune would not fail at all.
    execute("CREATE TRIGGER no_prune BEFORE DELETE ON otp_usage BEGIN SELECT RAISE(ABORT, 'x'); END;"
            "INSERT INTO otp_usage (username, otp, counter) VALUES ('alice', 'x', 1);");
    CaptureStderr capture;
    EXPECT_EQ(login(totpCode()).code, 1435);
    EXPECT_TRUE(startsWithLine(levelTexts(capture.release()), "WARN Unable to prune the used OTPs: ("));
    EXPECT_EQ(login(totpCode(kNow + 30)).kind, Outcome::None);
    EXPECT_EQ(login(totpCode(kNow + 30)).code, 1435);
}

// Another login holds the write lock past the busy wait: no transaction, so no code is taken,
// fresh or used, TOTP or HOTP; once the lock is gone nothing was spent.
TEST_F(OtpTest, WhileAnotherConnectionHoldsTheWriteLockNoCodeIsAccepted) {
    storeSettings(totp());
    storeSettings(hotp(50, "oath-h"));
    ASSERT_EQ(login(totpCode()).kind, Outcome::None);
    ASSERT_EQ(login(codeAt(51), "alice", "hotp", "oath-h").kind, Outcome::None);
    struct Case {
        const char* label;
        const char* tokenType;
        const char* capId;
        std::string code;
        Outcome::Kind afterwards;
    };
    // Once the lock is gone each code ends as if the locked attempts had not happened: the used
    // ones with their usual refusals, Abort for TOTP and Fail for HOTP, and the fresh ones with a
    // login.
    const Case cases[] = {
        {"used TOTP", "totp", "oath-1", totpCode(), Outcome::Abort},
        {"fresh TOTP", "totp", "oath-1", totpCode(kNow + 30), Outcome::None},
        {"used HOTP", "hotp", "oath-h", codeAt(51), Outcome::Fail},
        {"fresh HOTP", "hotp", "oath-h", codeAt(52), Outcome::None},
    };
    {
        // Holds the write lock for the whole block and writes nothing itself, so the logins inside
        // are blocked and the store is the same afterwards.
        DataStore other;
        ASSERT_EQ(other.db->BeginTransaction(true), 0);
        for (const Case& c : cases) {
            CaptureStderr capture;
            opens = 0;
            const Outcome o = login(c.code, "alice", c.tokenType, c.capId);
            const auto lines = levelTexts(capture.release());
            EXPECT_EQ(o.kind, Outcome::Abort) << c.label << ": " << describe(o);
            EXPECT_EQ(o.code, 1425) << c.label;
            EXPECT_THAT(o.message, ::testing::StartsWith(credentialError("Failed to validate OTP locally: ret=")));
            EXPECT_EQ(opens, 1) << c.label;
            EXPECT_TRUE(startsWithLine(lines, std::string("ERROR Unable to begin the transaction of the OTP "
                                                          "check for id '") + c.capId + "' ret: "))
                << c.label << ": " << ::testing::PrintToString(lines);
        }
        EXPECT_EQ(other.db->EndTransaction(false), 0);
    }
    EXPECT_EQ(storedSettings("oath-h").interval_counter, 51);
    for (const Case& c : cases) {
        EXPECT_EQ(login(c.code, "alice", c.tokenType, c.capId).kind, c.afterwards) << c.label;
    }
}

// Two TOTP capabilities of one user with different steps: neither prunes the other's records,
// whether the other's check passes or not. Records kept under the bare user name by earlier
// versions still refuse their code.
TEST_F(OtpTest, ACodeStaysUsedForItsCapabilityWhateverAnotherCapabilityDoes) {
    storeSettings(totp("oath-a", 30));
    storeSettings(totp("oath-b", 60));
    // Step 60 puts this record at counter 28333333, while oath-a with step 30 works around
    // 56666666. Judged by oath-a's window the record would look long expired, and once pruned its
    // code would pass again; hence the repeated 1435 checks after each attempt on oath-a.
    const std::string onB = totpCode(kNow, 60);
    ASSERT_EQ(login(onB, "alice", "totp", "oath-b").kind, Outcome::None);
    ASSERT_EQ(login(onB, "alice", "totp", "oath-b").code, 1435);
    EXPECT_EQ(login(codeAt(7), "alice", "totp", "oath-a").code, 1438) << "a wrong code on the other one";
    EXPECT_EQ(login(onB, "alice", "totp", "oath-b").code, 1435);
    EXPECT_EQ(login(totpCode(kNow, 30), "alice", "totp", "oath-a").kind, Outcome::None);
    EXPECT_EQ(login(onB, "alice", "totp", "oath-b").code, 1435);

    const std::string earlier = totpCode(kNow - 60, 60);
    // This row carries the bare user name without a capability. Its counter 28333332 is one step
    // back for oath-b and so inside the window: without the row the code would pass.
    execute("INSERT INTO otp_usage (username, otp, counter) VALUES ('alice', '" + earlier + "', " +
            std::to_string((kNow - 60) / 60) + ");");
    EXPECT_EQ(login(codeAt(7), "alice", "totp", "oath-a").code, 1438);
    EXPECT_EQ(login(totpCode(kNow + 30, 30), "alice", "totp", "oath-a").kind, Outcome::None);
    EXPECT_EQ(login(earlier, "alice", "totp", "oath-b").code, 1435);

    // Past every window, the next check of each capability prunes its own records and the
    // shared ones.
    clockNow = kNow + 3600;
    EXPECT_EQ(login(totpCode(clockNow, 30), "alice", "totp", "oath-a").kind, Outcome::None);
    // An hour on, oath-b is at step 28333393 with one step on either side, so records below
    // 28333392 can go.
    EXPECT_EQ(login(totpCode(clockNow, 60), "alice", "totp", "oath-b").kind, Outcome::None);
    DataStore store;
    EXPECT_FALSE(OTPUsageTable(store.db, "alice").IsOTPUsed(earlier.c_str()));
    // A capability's record is filed under the user name, a NUL and the capability id. The length
    // 12 is 5 + 1 + 6 and must be given, as a string made from the bare literal would end at the
    // NUL.
    EXPECT_FALSE(OTPUsageTable(store.db, std::string("alice\0oath-b", 12)).IsOTPUsed(onB.c_str()));
}

// At most 201 codes per check (TOTP w = offset * 60 / step up to 100, HOTP offset up to 201);
// a wider window is refused before any code is computed.
TEST_F(OtpTest, WindowsPastTwoHundredAndOneCodesAreRefused) {
    struct Case {
        const char* label;
        OATHSettings settings;
        std::string code;
        bool accepted;
    };
    // 50 minutes at 30 s give 50 * 60 / 30 = 100 steps on either side, 201 codes with the current
    // one; 51 minutes give 102 steps. The accepted rows use a code at the very edge of the window.
    // Refused rows with a valid code, such as codeAt(11) for counter 10, show that the width alone
    // is the reason.
    const Case cases[] = {
        {"TOTP 30 s, 50 min", totp("oath-1", 30, 50), codeAt(kNow / 30 - 100), true},
        {"TOTP 30 s, 51 min", totp("oath-1", 30, 51), totpCode(), false},
        {"TOTP 60 s, 100 min", totp("oath-1", 60, 100), codeAt(kNow / 60 + 100), true},
        {"TOTP 60 s, 101 min", totp("oath-1", 60, 101), totpCode(kNow, 60), false},
        {"TOTP 30 s, 5,000,000 min", totp("oath-1", 30, 5000000), "424242", false},
        {"HOTP 201 ahead", hotp(10, "oath-1", 201), codeAt(211), true},
        {"HOTP 202 ahead", hotp(10, "oath-1", 202), codeAt(11), false},
        {"HOTP 2,000,000 ahead", hotp(10, "oath-1", 2000000), "424242", false},
    };
    for (const Case& c : cases) {
        storeSettings(c.settings);
        const Outcome o = login(c.code, "alice", c.settings.token_type);
        if (c.accepted) {
            EXPECT_EQ(o.kind, Outcome::None) << c.label << ": " << describe(o);
            continue;
        }
        EXPECT_EQ(o.kind, Outcome::Abort) << c.label << ": " << describe(o);
        EXPECT_EQ(o.code, 1425) << c.label;
        EXPECT_EQ(o.message, credentialError("Failed to validate OTP locally: ret=1046.")) << c.label;
    }
}

TEST_F(OtpTest, TwoProcessesWithOneCodeLetOneLoginIn) {
    storeSettings(totp());
    storeSettings(hotp(50, "oath-h"));
    for (const std::string tokenType : {"totp", "hotp"}) {
        const std::string capId = tokenType == "totp" ? "oath-1" : "oath-h";
        const std::string code = tokenType == "totp" ? totpCode() : codeAt(51);
        // Each process returns an empty string for a login and the error code otherwise. The loser
        // meets the winner's record or moved counter, so there must be exactly one empty result
        // whichever comes first. Two would mean that both checks ran before either write.
        const std::vector<std::string> results = runTogether(2, [&](int) {
            const Outcome o = login(code, "alice", tokenType, capId);
            return o.kind == Outcome::None ? std::string() : std::to_string(o.code);
        });
        ASSERT_EQ(results.size(), 2u);
        const std::string refusal = tokenType == "totp" ? "1435" : "1438";
        EXPECT_TRUE((results[0].empty() && results[1] == refusal) || (results[1].empty() && results[0] == refusal))
            << tokenType << ": '" << results[0] << "' '" << results[1] << "'";
    }
}

// The provider refuses the login password; the host's own account check decides what follows.
TEST_F(OtpTest, ARefusedPasswordThatTheHostAcceptsAsksForTheDirectoryPassword) {
    if (!runningAsRoot()) GTEST_SKIP() << kNeedsRoot;
    withHostAccounts([&] {
        // 1381 is the provider refusing the password. The host does accept this one, so the
        // validator returns kInputNeeded to get a separate directory password instead of ending
        // the attempt.
        EXPECT_CALL(*idp, RetrieveOATH(_, BufferIs("login-password"), _, _, _, _)).WillOnce(Return(1381));
        EXPECT_CALL(*idp, RetrieveOATH(_, BufferIs("directory-password"), _, _, _, _))
            .WillOnce(DoAll(SetArgReferee<4>(totp()), SetArgReferee<5>(false), Return(0)));
        OTPValidator v(validatorUser(), "oath-1", "oath", "totp");
        v.SetPassword(SecureBuffer(std::string_view("login-password")));
        v.Reset();
        v.SetPasscode(SecureBuffer(std::string_view(totpCode())));
        EXPECT_EQ(v.Validate(), Validator::kInputNeeded);
        v.SetADPassword(SecureBuffer(std::string_view("directory-password")));
        // The passcode is not set again: the one from the first attempt goes out with the new
        // password.
        EXPECT_EQ(v.Validate(), Validator::kFinished);

        // A login password the host does not accept either.
        ::testing::Mock::VerifyAndClearExpectations(idp.get());
        ON_CALL(*idp, RetrieveOATH(_, _, _, _, _, _)).WillByDefault(Return(1381));
        OTPValidator wrong(validatorUser(), "oath-2", "oath", "totp");
        wrong.SetPassword(SecureBuffer(std::string_view("not-the-password")));
        wrong.SetPasscode(SecureBuffer(std::string_view("123456")));
        const Outcome o = outcomeOf([&] { return wrong.Validate(); });
        EXPECT_EQ(o.kind, Outcome::Abort) << "an abort, not a rejection of the code";
        EXPECT_EQ(o.code, 1438);
        EXPECT_EQ(o.message, credentialError("User password is invalid."));
    });
}

TEST_F(OtpTest, NoSecretReachesTheLogOrAnExceptionText) {
    if (!runningAsRoot()) GTEST_SKIP() << kNeedsRoot;
    withHostAccounts([&] {
        const std::string secrets[] = {"CANARYpasscode", "CANARYlogin", "CANARYdirectory", kSeed};
        const int previous = log::setLevel(log::XTRCE);
        std::vector<std::string> messages;
        CaptureStderr capture;
        for (int rc : {0, 1378, 1381, 1327}) {
            // The seed is handed out along with the failing return codes too, so it would show up
            // if an error path wrote it to the log.
            ON_CALL(*idp, RetrieveOATH(_, _, _, _, _, _))
                .WillByDefault(DoAll(SetArgReferee<4>(totp()), SetArgReferee<5>(false), Return(rc)));
            for (bool withDirectoryPassword : {false, true}) {
                // Return code 0 uses oath-1, the id in the settings handed out. The others use
                // oath-x, which has no stored seed, so each of them goes through the provider.
                OTPValidator v(validatorUser(), rc == 0 ? "oath-1" : "oath-x", "oath", "totp");
                v.SetPassword(SecureBuffer(std::string_view("CANARYlogin")));
                if (withDirectoryPassword) v.SetADPassword(SecureBuffer(std::string_view("CANARYdirectory")));
                v.SetPasscode(SecureBuffer(std::string_view("CANARYpasscode")));
                messages.push_back(outcomeOf([&] { return v.Validate(); }).message);
            }
        }
        const std::string log = capture.release();
        log::setLevel(previous);
        // Guards against an empty pass: on a log that traced nothing, the checks for secrets below
        // would succeed without having tested anything.
        ASSERT_THAT(log, HasSubstr("> ValidateOTPUsingSeeds"));
        for (const std::string& secret : secrets) {
            EXPECT_THAT(log, Not(HasSubstr(secret)));
            for (const std::string& m : messages) EXPECT_THAT(m, Not(HasSubstr(secret)));
        }
    });
}

}  // namespace
}  // namespace qk::test
