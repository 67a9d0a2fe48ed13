// OATH codes through the real client: the mock hands out the seed on the first code it checks
// itself, later codes are checked against the stored seed, online or with the provider gone.

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "storage/DataStore.h"
#include "storage/tables/OATHTable.h"
#include "tests/core/system/SystemTestSupport.h"
#include "tests/validators/HostAccounts.h"
#include "tests/validators/with_mock_idp/RealClientFixture.h"
#include "validators/OTPValidator.h"

namespace qk::test {
namespace {

// Runs OTPValidator through the real client against the mock provider, with the datastore as the
// only memory between logins. A test first enrols a seed, then logs in with codes it computes from
// that seed, so it controls which counter each code belongs to. Every call of login builds a fresh
// validator, so whatever a later login knows was stored by an earlier one. The tests compare the
// outcome with the seed kept in the datastore, the number of datastore opens and the requests the
// mock recorded; stopping the mock shows what still works offline.
class OathWithMockIdp : public RealClientTest {
protected:
    void SetUp() override {
        RealClientTest::SetUp();
        // Replaces the client the base SetUp installed with one that stores seeds. It has to come
        // second, because the base call creates the mock.
        useClient(mock->api(), true);
    }

    // The provider's enrolment of alice's authenticator "oath-1"; returns the seed it made.
    std::string enrol(const std::string& tokenType, int64_t counter = 0) {
        nlohmann::json command = {{"op", "oath"},         {"user", "alice"}, {"factor_id", "oath-1"},
                                  {"tokentype", tokenType}, {"offset", tokenType == "totp" ? 1 : 3},
                                  {"length", 6},          {"password", "login-password"}, {"check", true}};
        // The same 30 seconds that stepNow divides by, so both sides number the steps alike.
        if (tokenType == "totp") command["interval"] = 30;
        if (tokenType == "hotp") command["counter"] = counter;
        return mock->control(command)["seed"];
    }
    // A user without an entry counts as 0.
    int retrievals() const { return mock->counts()["retrievals"].value("alice", 0); }

    // One login: a fresh validator, the login password (and the directory one when given), the code.
    Outcome login(const std::string& code, const std::string& tokenType, const std::string& password = "login-password",
                  const std::string& directoryPassword = "") {
        OTPValidator v(validatorUser(), "oath-1", "oath", tokenType);
        v.SetPassword(SecureBuffer(std::string_view(password)));
        v.Reset();
        if (!directoryPassword.empty()) v.SetADPassword(SecureBuffer(std::string_view(directoryPassword)));
        v.SetPasscode(SecureBuffer(std::string_view(code)));
        // Zeroed last, so the count covers Validate alone. Tests read it before calling stored or
        // hasStored, which open the datastore themselves.
        storeOpens = 0;
        return outcomeOf([&] { return v.Validate(); });
    }
    static OATHSettings stored() {
        DataStore store;
        return OATHTable(store.db, "oath-1").GetOATHSettings();
    }
    static bool hasStored() {
        DataStore store;
        return OATHTable(store.db, "oath-1").HasOATHSettings();
    }
};

// Whole 30-second steps since the epoch: times 90 to 119 all give step 3.
uint64_t stepNow() { return static_cast<uint64_t>(std::time(nullptr)) / 30; }

TEST_F(OathWithMockIdp, TotpFirstLoginOnlineStoresTheSeedThenCodesPassOnceEvenOffline) {
    const std::string seed = enrol("totp");
    // A code of another seed: the provider refuses it, nothing is stored.
    const Outcome wrong = login(oathCode("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ", stepNow()), "totp");
    EXPECT_EQ(wrong.kind, Outcome::Fail) << describe(wrong);
    EXPECT_EQ(wrong.code, 1438);
    EXPECT_EQ(wrong.message, credentialError("Failed to validate OTP remotely: valid_otp=0."));
    EXPECT_FALSE(hasStored());

    // Kept in a variable so that the replay below sends the same digits even if a new step has
    // begun by then.
    const std::string code = oathCode(seed, stepNow());
    const Outcome first = login(code, "totp");
    ASSERT_EQ(first.kind, Outcome::None) << describe(first);
    EXPECT_EQ(storeOpens, 2) << "first login: the read that finds no seed, then store, check and record";
    // One retrieval for the refused login and one for this login: the refusal stored nothing, so
    // the provider had to be asked again.
    EXPECT_EQ(retrievals(), 2);
    const OATHSettings settings = stored();
    EXPECT_EQ(settings.seed, seed);
    EXPECT_EQ(settings.token_type, "totp");
    EXPECT_EQ(settings.interval_counter, 30);
    const nlohmann::json sent = body(apiRequests().back());
    EXPECT_EQ(sent["token"], code);
    EXPECT_EQ(sent["password"], "login-password");
    EXPECT_EQ(sent["factor_id"], "oath-1");

    // A replayed TOTP code is recognised as used and aborts with 1435, unlike a merely wrong code,
    // which fails with 1438.
    const Outcome again = login(code, "totp");
    EXPECT_EQ(again.kind, Outcome::Abort) << describe(again);
    EXPECT_EQ(again.code, 1435);
    EXPECT_EQ(again.message, credentialError("Failed to validate OTP locally: OTP already used"));
    EXPECT_EQ(storeOpens, 1) << "later logins: one connection for read, guard, check and record";
    EXPECT_EQ(retrievals(), 2) << "a stored seed is never fetched again";

    // The provider gone: the next step's code (inside the one-minute drift window) logs in
    // offline, once.
    mock->stop();
    // The current step's code may already be spent, so the code must come from another step to get
    // past the replay guard.
    const std::string fresh = oathCode(seed, stepNow() + 1);
    const Outcome offline = login(fresh, "totp");
    EXPECT_EQ(offline.kind, Outcome::None) << describe(offline);
    EXPECT_EQ(storeOpens, 1);
    EXPECT_EQ(login(fresh, "totp").code, 1435);
}

TEST_F(OathWithMockIdp, HotpFirstLoginStoresTheCounterThenTheWindowMovesForward) {
    const std::string seed = enrol("hotp", 5);
    // The provider was enrolled at counter 5, so the code for 4 is already behind it.
    EXPECT_EQ(login(oathCode(seed, 4), "hotp").code, 1438) << "below the provider's counter";
    EXPECT_FALSE(hasStored());

    const Outcome first = login(oathCode(seed, 5), "hotp");
    ASSERT_EQ(first.kind, Outcome::None) << describe(first);
    EXPECT_EQ(storeOpens, 2);
    // The seed arrives with 5 - 1 = 4 as the last used counter; the code matches at 5, and 5 is
    // stored.
    EXPECT_EQ(stored().interval_counter, 5) << "the provider's counter less one, then the match";

    // With 5 stored, the search starts beyond it. The repeated code therefore matches nothing and
    // fails as a wrong code, not as a used one.
    const Outcome again = login(oathCode(seed, 5), "hotp");
    EXPECT_EQ(again.kind, Outcome::Fail) << describe(again);
    EXPECT_EQ(again.code, 1438);
    EXPECT_EQ(again.message, credentialError("Failed to validate OTP locally: valid_otp=0"));
    EXPECT_EQ(storeOpens, 1);

    mock->stop();
    // Counter 6 is skipped: a code further ahead is accepted and moves the stored counter from 5
    // to 7.
    const Outcome offline = login(oathCode(seed, 7), "hotp");
    EXPECT_EQ(offline.kind, Outcome::None) << describe(offline);
    EXPECT_EQ(stored().interval_counter, 7);
    // The code for 6 was never used, yet it lies below the stored 7 and is refused.
    EXPECT_EQ(login(oathCode(seed, 6), "hotp").code, 1438) << "behind the window now";
}

// The provider refuses the login password (1381): the host's own check decides between asking
// for the directory password (which the next retrieval sends) and ending the attempt.
TEST_F(OathWithMockIdp, ARefusedLoginPasswordFallsBackToTheHostCheckAndTheDirectoryPassword) {
    if (!runningAsRoot()) GTEST_SKIP() << kNeedsRoot;
    // Enrolled with the directory password, which enrol cannot do, so that the provider refuses
    // the login password sent first.
    const std::string seed = mock->control({{"op", "oath"}, {"user", "alice"}, {"factor_id", "oath-1"},
                                            {"tokentype", "totp"}, {"interval", 30}, {"offset", 1},
                                            {"password", "directory-password"}, {"check", true}})["seed"];
    withHostAccounts([&] {
        const std::string code = oathCode(seed, stepNow());
        // One validator serves both Validate calls, since the second continues the first and is
        // not given the code again.
        OTPValidator v(validatorUser(), "oath-1", "oath", "totp");
        v.SetPassword(SecureBuffer(std::string_view("login-password")));
        v.Reset();
        v.SetPasscode(SecureBuffer(std::string_view(code)));
        EXPECT_EQ(v.Validate(), Validator::kInputNeeded);
        v.SetADPassword(SecureBuffer(std::string_view("directory-password")));
        EXPECT_EQ(v.Validate(), Validator::kFinished);
        const std::vector<nlohmann::json> sent = apiRequests();
        // Stops here on a wrong count, because the lines below index both requests.
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(body(sent[0])["password"], "login-password");
        EXPECT_EQ(body(sent[1])["password"], "directory-password");
        EXPECT_EQ(OathWithMockIdp::stored().seed, seed);
    });
}

TEST_F(OathWithMockIdp, APasswordTheHostRefusesTooEndsTheAttempt) {
    if (!runningAsRoot()) GTEST_SKIP() << kNeedsRoot;
    const std::string seed = enrol("totp");
    withHostAccounts([&] {
        // The code is right and only the password is wrong, so the message must name the password.
        // The attempt aborts although the number is the 1438 of a wrong code.
        const Outcome o = login(oathCode(seed, stepNow()), "totp", "not-the-password");
        EXPECT_EQ(o.kind, Outcome::Abort) << describe(o);
        EXPECT_EQ(o.code, 1438);
        EXPECT_EQ(o.message, credentialError("User password is invalid."));
    });
}

TEST_F(OathWithMockIdp, WithoutStoredSeedsEveryCodeGoesToTheProvider) {
    useClient(mock->api(), false);
    // Each rule answers one POST, so the first login is accepted and the second refused. The same
    // code serves for both, as no local replay guard takes part.
    mock->add({{"method", "POST"}, {"path", "/auth"}, {"times", 1}, {"json", {{"status", "valid"}}}});
    mock->add({{"method", "POST"}, {"path", "/auth"}, {"times", 1}, {"status", 400},
               {"json", {{"status", "invalid"}, {"message", "OTP is invalid"}}}});
    EXPECT_EQ(login("123456", "totp").kind, Outcome::None);
    const Outcome refused = login("123456", "totp");
    EXPECT_EQ(refused.kind, Outcome::Fail) << describe(refused);
    EXPECT_EQ(refused.code, 1438);
    EXPECT_EQ(storeOpens, 0);
    EXPECT_EQ(body(apiRequests().back())["token"], "123456");
    mock->stop();
    // With no stored seed to check against, losing the provider aborts the login.
    const Outcome gone = login("123456", "totp");
    EXPECT_EQ(gone.kind, Outcome::Abort) << describe(gone);
    EXPECT_EQ(gone.message, credentialError("Error trying to validate OTP remotely."));
}

}  // namespace
}  // namespace qk::test
