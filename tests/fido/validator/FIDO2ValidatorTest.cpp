/*
 * Runs the FIDO2 online validator against scripted soft keys and checks how a validation ends,
 * with which code and text, and how soon its threads let go of their keys. Validate works in
 * steps: it lists the keys, asks the provider to begin, waits for a touch or a PIN, signs and
 * finishes, and drive repeats it until a result, a login exception or a time limit. One fixture
 * mocks the provider object and shares its record, counters and key list with the test. The other
 * puts the real provider client in front of a mock server.
 */
#include "fido/FIDO2Validator.h"

#include <fido.h>
#include <fido/es256.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/error/ComponentExceptions.h"
#include "core/log/Log.h"
#include "core/util/Encoding.h"
#include "network/idp/Authenticator.h"
#include "records/Environment.h"
#include "tests/support/CaptureStderr.h"
#include "tests/support/MockAuthenticator.h"
#include "tests/support/MockIdp.h"
#include "tests/support/Sanitizers.h"
#include "tests/support/fido/FailOnOverlap.h"
#include "tests/support/fido/SoftKey.h"

namespace qk {
namespace {

using ::testing::_;
using fido::webauthn::AssertBeginRecord;
using ::testing::Invoke;
using ::testing::NiceMock;
using test::fido::kNeverTouched;
using test::fido::plugSoftKey;
using test::fido::SoftKey;
using test::fido::SoftKeyScript;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

SecureBuffer buf(const std::string& s) { return SecureBuffer{std::string_view(s)}; }

std::vector<uint8_t> decode(const std::string& b64) {
    std::vector<uint8_t> out;
    // An empty string is not handed to the decoder and simply gives an empty vector.
    if (!b64.empty()) base64DecodeToVector(b64, &out);
    return out;
}

// How a validation ended.
struct Outcome {
    // drive also uses "time limit", when its own limit passed before the validator gave a result
    // or threw.
    std::string kind;  // "done", "abort", "fail", "input"
    // The program code of the login exception; it stays 0 when the validation finished or stopped
    // for input.
    int code = 0;
    std::string text;
    bool askedForPin = false;
    milliseconds elapsed{0};
};

std::string reason(const std::string& what) {
    // The general introduction is cut off so that tests can compare the cause alone. rfind with
    // position 0 tests just the start of the text, and a text without the prefix comes back
    // unchanged.
    const std::string prefix = "There was an error validating the credential: ";
    return what.rfind(prefix, 0) == 0 ? what.substr(prefix.size()) : what;
}

// Drives a validator as the dialogue does: Validate until done, storing the PIN when asked.
Outcome drive(FIDO2Validator& v, const std::optional<std::string>& pin, milliseconds limit = milliseconds(20000)) {
    Outcome out;
    const auto start = Clock::now();
    try {
        // The limit is looked at between calls only, so a Validate that blocks is not interrupted
        // by it. Tests that check a deadline measure the elapsed time as well.
        while (Clock::now() - start < limit) {
            const int r = v.Validate();
            if (r == Validator::kFinished) {
                out.kind = "done";
                break;
            }
            if (r == Validator::kInputNeeded) {
                out.askedForPin = true;
                // Without a PIN the loop stops here and leaves the validator alive, which lets a
                // test show that a key was selected without going on to sign.
                if (!pin) {
                    out.kind = "input";
                    break;
                }
                v.SetPasscode(buf(*pin));
            }
            // The pause keeps a validator with a step wait of 0 from spinning. After a PIN was
            // stored there is no pause, so the next step follows at once.
            if (r == Validator::kInProgress) std::this_thread::sleep_for(milliseconds(10));
        }
    } catch (const AbortLoginException& e) {
        // Just the two login outcomes are caught. Another exception leaves drive and fails the
        // test, since the validator must not let one out.
        out.kind = "abort";
        out.code = e.code();
        out.text = reason(e.what());
    } catch (const FailLoginException& e) {
        out.kind = "fail";
        out.code = e.code();
        out.text = reason(e.what());
    }
    out.elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    if (out.kind.empty()) out.kind = "time limit";
    return out;
}

// The step wait is in seconds and the timeout in milliseconds. The validator is returned on the
// heap so that a test can release it at a chosen moment and then watch its threads end.
std::unique_ptr<FIDO2OnlineValidator> onlineValidator(int stepWaitSeconds, milliseconds timeout) {
    auto user = std::make_shared<User>();
    user->name = "alice";
    auto v = std::make_unique<FIDO2OnlineValidator>(user, "fido-1", "fido2", "");
    v->setStepWaitSecondsForTest(stepWaitSeconds);
    v->setValidationTimeoutForTest(timeout);
    return v;
}

// A soft key that asks for the PIN "1234".
SoftKeyScript pinScript() {
    SoftKeyScript script;
    script.pin = "1234";
    return script;
}

// The provider mock hands out the fixture's record and really verifies the signature against the
// plugged keys. Tests change record or accept before they drive a validator.
class FIDO2ValidatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        fido_init(0);
        test::fido::failOnOverlap();
        test::fido::unplugAllSoftKeys();
        idp = std::make_shared<NiceMock<test::MockAuthenticator>>();
        ON_CALL(*idp, FidoAssertBegin(_, _)).WillByDefault(Invoke([this](const std::string&, AssertBeginRecord& r) {
            std::lock_guard<std::mutex> lock(mutex);
            ++begins;
            // The record is copied when the provider is asked, so a change made by a test counts
            // from the next begin and leaves a running assertion alone.
            r = record;
            return 0;
        }));
        ON_CALL(*idp, FidoAssertFinish(_, _, _, _, _, _, _))
            .WillByDefault(Invoke([this](const std::string& user, const std::string& clientData,
                                         const std::string& authData, const std::string& sig, const std::string&,
                                         const std::string& session, bool& verified) {
                std::lock_guard<std::mutex> lock(mutex);
                ++finishes;
                // A refusal is passed on through this flag while the call itself still returns 0.
                // The validator therefore has to look at both the return code and the flag.
                verified = accept && user == "alice" && session == "session-1" &&
                           verifiedByAnyKey(clientData, authData, sig);
                return 0;
            }));
        test::installEnvironment(Configuration{}, 3, idp);
        std::string id;
        base64EncodeVector(SoftKeyScript{}.credentials.front(), &id);
        record.allowCredentials = {{id, "public-key"}};
        record.challenge = "Y2hhbGxlbmdlLTE=";
        record.rpId = "idp.example.com";
        record.userVerification = "preferred";
        record.sessionId = "session-1";
        record.timeout = 60000;
    }
    void TearDown() override {
        test::resetEnvironment();
        test::fido::unplugAllSoftKeys();
        // The reader list is set through a global hook, so it is emptied here or later tests would
        // list readers they did not ask for.
        fido::test_hooks::setNfcReaders({});
    }

    // The key is kept in the list because the provider check looks there for public keys, and
    // because counts and open handles are read after the key was unplugged.
    std::shared_ptr<SoftKey> plug(const SoftKeyScript& script) {
        auto key = plugSoftKey(script);
        keys.push_back(key);
        return key;
    }

    std::unique_ptr<FIDO2OnlineValidator> validator(int stepWaitSeconds = 0, milliseconds timeout = milliseconds(20000)) {
        return onlineValidator(stepWaitSeconds, timeout);
    }

    // The identity provider's own check: the signature of one of the plugged keys.
    bool verifiedByAnyKey(const std::string& clientData64, const std::string& authData64, const std::string& sig64) {
        const auto clientData = decode(clientData64), authData = decode(authData64), sig = decode(sig64);
        unsigned char cdh[32];
        // The hash is made from the client data received and not taken from the validator, as a
        // relying party would do it.
        SHA256(clientData.data(), clientData.size(), cdh);
        for (const auto& key : keys) {
            fido_assert_t* a = fido_assert_new();
            fido_assert_set_rp(a, record.rpId.c_str());
            fido_assert_set_clientdata_hash(a, cdh, sizeof cdh);
            // The count must be set first, since it creates the statement that the calls with
            // index 0 fill.
            fido_assert_set_count(a, 1);
            // The raw setter takes the plain authenticator data; the one without "raw" expects it
            // wrapped as a CBOR byte string.
            fido_assert_set_authdata_raw(a, 0, authData.data(), authData.size());
            fido_assert_set_sig(a, 0, sig.data(), sig.size());
            es256_pk_t* pk = es256_pk_new();
            es256_pk_from_EVP_PKEY(pk, key->credentialKey());
            const bool ok = fido_assert_verify(a, 0, COSE_ES256, pk) == FIDO_OK;
            es256_pk_free(&pk);
            fido_assert_free(&a);
            if (ok) return true;
        }
        return false;
    }

    std::mutex mutex;
    AssertBeginRecord record;
    // Set to false, it makes the finish call report an assertion as not verified even when the
    // signature is right.
    bool accept = true;
    int begins = 0, finishes = 0;
    std::vector<std::shared_ptr<SoftKey>> keys;
    // A fresh row: no key plugged, none kept.
    void unplugAll() {
        test::fido::unplugAllSoftKeys();
        keys.clear();
    }
    std::shared_ptr<NiceMock<test::MockAuthenticator>> idp;
};

TEST_F(FIDO2ValidatorTest, WithoutAKeyItWaitsAndAKeyPluggedLaterMovesOn) {
    auto v = validator();
    // With no key present the step does not move on. Each further call lists the devices again,
    // which is how a key plugged later is noticed.
    EXPECT_EQ(v->Validate(), Validator::kInProgress);
    EXPECT_EQ(v->GetMessageId(), 166);
    EXPECT_EQ(v->Validate(), Validator::kInProgress);  // enumerates again
    EXPECT_EQ(v->GetMessageId(), 166);
    plug({});
    EXPECT_EQ(v->Validate(), Validator::kInProgress);
    EXPECT_EQ(v->GetMessageId(), 39);  // Invoked
    // The call that found the key only listed it; the provider is first asked in the next step, so
    // waiting for a key costs no request.
    EXPECT_EQ(begins, 0);
    const Outcome out = drive(*v, std::nullopt);
    EXPECT_EQ(out.kind, "done") << out.text;
    EXPECT_EQ(begins, 1);
}

TEST_F(FIDO2ValidatorTest, WithoutAKeyTheWaitEndsAtTheDeadline) {
    // The deadline of 300 ms is the validator's own. drive would go on for 20 seconds, so an abort
    // can come from nowhere but the validator.
    auto v = validator(0, milliseconds(300));
    const Outcome out = drive(*v, std::nullopt);
    EXPECT_EQ(out.kind, "abort");
    EXPECT_EQ(out.code, 1426);
    EXPECT_LT(out.elapsed, milliseconds(2000) * test::kSanitizerSlowdown);
}

TEST_F(FIDO2ValidatorTest, SingleKeyByUserVerification) {
    struct Row {
        const char* uv;
        bool pin;
        const char* kind;
        bool askedForPin;
        int code;
    };
    // A lone key needs no touch to be selected. If it has a PIN, "preferred" and "required" ask
    // for it at once and "discouraged" signs without it. Without a PIN, "required" cannot be met
    // and aborts with 1440, while "preferred" goes on.
    const Row rows[] = {
        {"preferred", true, "done", true, 0},   // no thread: the PIN at once
        {"required", true, "done", true, 0},
        {"discouraged", true, "done", false, 0},  // a touch thread signs without the PIN
        {"required", false, "abort", false, 1440},
        {"preferred", false, "done", false, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.uv) + (row.pin ? " with PIN" : " without PIN"));
        unplugAll();
        SoftKeyScript script;
        if (row.pin) script.pin = "1234";
        auto key = plug(script);
        record.userVerification = row.uv;
        auto v = validator();
        // The PIN is offered in every row, so askedForPin shows what the validator wanted and not
        // what the test supplied.
        const Outcome out = drive(*v, std::string("1234"));
        EXPECT_EQ(out.kind, row.kind) << out.text;
        EXPECT_EQ(out.code, row.code);
        EXPECT_EQ(out.askedForPin, row.askedForPin);
        if (row.code == 1440) {
            EXPECT_EQ(out.text, "_checkAndDoIfIsSingleKeyWithPinScenario: PIN is required");
        }
        const auto counts = key->counts();
        // Touch requests serve to choose between keys, and with a single key there is nothing to
        // choose.
        EXPECT_EQ(counts.touchRequests, 0);  // nobody waited for a touch
        EXPECT_EQ(counts.assertionsWithPin, row.askedForPin ? 1 : 0);
    }
}

TEST_F(FIDO2ValidatorTest, TwoKeysTouchedTogetherGiveOneSelection) {
    log::setLevel(log::DEBUG);
    SoftKeyScript script;
    // Both keys are touched 300 ms after they are asked, so two signatures arrive close together
    // and two threads compete for one selection.
    script.touchDelayMs = 300;
    plug(script);
    plug(script);
    record.userVerification = "discouraged";
    auto v = validator();
    test::CaptureStderr capture;
    const Outcome out = drive(*v, std::nullopt);
    // The losing thread offers its key once its own assertion returns, which under load can be
    // after the login has finished: wait until its key is closed (its thread has ended) while the
    // validator still holds the winner's, or a released selection would take the offer.
    const auto until = Clock::now() + milliseconds(20000);
    while (keys[0]->openHandles() > 0 && keys[1]->openHandles() > 0 && Clock::now() < until)
        std::this_thread::sleep_for(milliseconds(5));
    // Released before the log is read, so that both threads have ended and the loser's line is in
    // the captured text.
    v.reset();
    for (const auto& key : keys) EXPECT_TRUE(key->waitClosed(milliseconds(5000))) << key->path();
    const std::string log = capture.release();
    EXPECT_EQ(out.kind, "done") << out.text;
    // Two assertions were made but only the winner's goes to the provider.
    EXPECT_EQ(finishes, 1);
    EXPECT_EQ(keys[0]->counts().assertions + keys[1]->counts().assertions, 2);
    // Compared letter for letter with the logged text, so a change of wording there has to be made
    // here too.
    EXPECT_NE(log.find("Other fido2 device alredy selected, attempt dismissed."), std::string::npos);
}

TEST_F(FIDO2ValidatorTest, AKeysFailureEndsTheValidationWithinOnePoll) {
    struct Row {
        const char* name;
        SoftKeyScript failing;
        const char* uv;
        int code;
    };
    // This key has no PIN, so its thread asserts directly and meets the status in the assertion.
    // The other two have a PIN and answer the touch request with theirs, so both ways into a
    // failure are covered.
    SoftKeyScript noCredentials;
    noCredentials.assertStatus = test::fido::kCtapNoCredentials;
    SoftKeyScript pinBlocked = pinScript();
    pinBlocked.touchStatus = test::fido::kCtapPinAuthBlocked;
    SoftKeyScript timeout = pinScript();
    timeout.touchStatus = test::fido::kCtapUserActionTimeout;
    // A blocked PIN met at the touch aborts with 1438. The same status met when a typed PIN is
    // exchanged fails the login with 1439, as RejectedPinFailsTheLogin shows.
    const Row rows[] = {
        {"no credentials", noCredentials, "preferred", 1443},
        {"PIN blocked", pinBlocked, "preferred", 1438},
        {"user action time-out", timeout, "preferred", 1426},
    };
    // The row is copied because the touch delay is written into its script; the table itself is
    // const.
    for (Row row : rows) {
        SCOPED_TRACE(row.name);
        unplugAll();
        row.failing.touchDelayMs = 200;
        auto failing = plug(row.failing);
        SoftKeyScript idle;  // polls for a touch that never comes
        idle.pin = "1234";
        idle.touchDelayMs = kNeverTouched;
        auto other = plug(idle);
        record.userVerification = row.uv;
        auto v = validator(1);
        const Outcome out = drive(*v, std::nullopt);
        EXPECT_EQ(out.kind, "abort") << out.text;
        EXPECT_EQ(out.code, row.code);
        // The failure happened on the key's thread, so besides the exception it must be recorded
        // in the validator, which also marks itself cancelled to stop the other thread.
        EXPECT_EQ(v->GetErrorCode(), row.code);
        EXPECT_TRUE(v->HasCancelled());
        // 200 ms to the failure, then at most one pause of the validation.
        EXPECT_LT(out.elapsed, milliseconds(200 + 1000 + 1000 + 500) * test::kSanitizerSlowdown);
        // The other key's thread stops within one poll of its own.
        EXPECT_TRUE(other->waitClosed(milliseconds(1500)));
        EXPECT_TRUE(failing->waitClosed(milliseconds(1500)));
    }
}

TEST_F(FIDO2ValidatorTest, NoCredentialsJustAfterTheRightTouchStillLogsIn) {
    SoftKeyScript right;
    // The right key signs at about 200 ms and the wrong one answers at about 350 ms. The finish
    // call lasts 400 ms, so it runs until about 600 ms and the late failure falls inside it.
    right.touchDelayMs = 200;
    plug(right);
    SoftKeyScript wrong;
    wrong.assertStatus = test::fido::kCtapNoCredentials;
    wrong.touchDelayMs = 350;
    plug(wrong);
    record.userVerification = "discouraged";
    auto v = validator();
    // Finish only after the wrong key has answered.
    ON_CALL(*idp, FidoAssertFinish(_, _, _, _, _, _, _))
        .WillByDefault(Invoke([this](const std::string&, const std::string& c, const std::string& a,
                                     const std::string& s, const std::string&, const std::string&, bool& verified) {
            // This action takes the place of the fixture's, so it neither counts finishes nor
            // looks at the user and session.
            std::this_thread::sleep_for(milliseconds(400));
            verified = verifiedByAnyKey(c, a, s);
            return 0;
        }));
    const Outcome out = drive(*v, std::nullopt);
    EXPECT_EQ(out.kind, "done") << out.text;
    EXPECT_EQ(v->GetErrorCode(), 1436);  // no failure was recorded
    EXPECT_FALSE(v->HasCancelled());
}

TEST_F(FIDO2ValidatorTest, RejectedPinFailsTheLogin) {
    struct Row {
        const char* name;
        std::uint8_t pinTokenStatus;
        const char* pin;
    };
    // In the first row the key itself finds the PIN wrong; in the second the PIN is right and the
    // scripted status refuses it. Both must look the same to the login.
    const Row rows[] = {{"wrong PIN (49)", 0, "9999"}, {"PIN blocked at the token (52)", test::fido::kCtapPinAuthBlocked, "1234"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        unplugAll();
        SoftKeyScript script = pinScript();
        script.pinTokenStatus = row.pinTokenStatus;
        plug(script);
        auto v = validator();
        const Outcome out = drive(*v, std::string(row.pin));
        // A rejected PIN ends in FailLoginException, whereas time-outs and provider refusals in
        // this suite end in AbortLoginException.
        EXPECT_EQ(out.kind, "fail") << out.text;
        EXPECT_EQ(out.code, 1439);
        EXPECT_EQ(finishes, 0);
    }
}

TEST_F(FIDO2ValidatorTest, NeverTouchedEndsAtTheDeadline) {
    SoftKeyScript script = pinScript();
    script.touchDelayMs = kNeverTouched;
    // Two keys are needed here: a single one with a PIN would be asked for the PIN at once and no
    // thread would wait for a touch.
    plug(script);
    plug(script);
    auto v = validator(1, milliseconds(2000));
    const Outcome out = drive(*v, std::nullopt);
    EXPECT_EQ(out.kind, "abort");
    EXPECT_EQ(out.code, 1426);
    EXPECT_GE(out.elapsed, milliseconds(2000));
    // The deadline of 2000 ms may be noticed one step wait of 1000 ms late, and 500 ms are left as
    // margin: 3500 ms in all.
    EXPECT_LT(out.elapsed, milliseconds(3500) * test::kSanitizerSlowdown);
    // The validator is still alive here, so the threads must stop because the validation ended and
    // not because it was released.
    for (const auto& key : keys) EXPECT_TRUE(key->waitClosed(milliseconds(1500))) << key->path();
}

TEST_F(FIDO2ValidatorTest, EveryTouchThreadEndedEndsTheValidation) {
    // An NFC reader's thread ends at once (the NFC device is not implemented): with nothing
    // but readers, no thread is left to select a key or report a failure, and waiting on would
    // last until the deadline. A USB key beside a reader keeps the validation going.
    const fido::DeviceInfo reader{"nfc://reader", 0, 0, "", "", "nfc"};
    struct Row {
        const char* name;
        int readers;
        bool usbKey;
        const char* kind;
        int code;
        int messageId;
    };
    const Row rows[] = {
        {"one reader", 1, false, "abort", 1425, 164},
        {"two readers", 2, false, "abort", 1425, 164},
        {"a reader and a USB key touched later", 1, true, "done", 0, 165},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        unplugAll();
        fido::test_hooks::setNfcReaders(std::vector<fido::DeviceInfo>(static_cast<std::size_t>(row.readers), reader));
        if (row.usbKey) {
            SoftKeyScript script;
            // The touch comes well after the reader's thread has ended, so the row proves that one
            // ended thread does not end the validation while another is still running.
            script.touchDelayMs = 300;
            plug(script);
        }
        record.userVerification = "discouraged";
        auto v = validator(1, milliseconds(60000));  // a deadline far beyond any loaded run
        EXPECT_EQ(v->Validate(), Validator::kInProgress);  // Invoke
        EXPECT_EQ(v->Validate(), Validator::kInProgress);  // AssertBegin: one thread per device
        EXPECT_EQ(v->GetMessageId(), row.messageId);
        // The counter runs on through the rows, so a row without a finish is recognised by
        // comparing with the value before it.
        const int finishesBefore = finishes;
        // drive gets the same 60 seconds as the validator, so the reader rows must end through the
        // threads' end and not through a limit that came first.
        const Outcome out = drive(*v, std::nullopt, milliseconds(60000));
        EXPECT_EQ(out.kind, row.kind) << out.text;
        EXPECT_EQ(out.code, row.code);
        if (row.code == 1425) {
            EXPECT_EQ(out.text, "Every security key thread ended without a selection.");
            EXPECT_EQ(finishes, finishesBefore);
        }
    }
}

TEST_F(FIDO2ValidatorTest, StepsItDoesNotHandleAndMissingRecords) {
    auto v = validator();
    // The step is forced from outside to reach branches that the normal order never enters. The
    // same validator serves all three cases, since SetStep puts it at a new step after the
    // previous abort.
    v->SetStep(Validator::Step::WaitingForAccept);
    Outcome out = drive(*v, std::nullopt);
    EXPECT_EQ(out.code, 1425);
    EXPECT_EQ(out.text, "Step 1 is invalid for FIDO2Validator.");
    v->SetStep(Validator::Step::WaitingForAuth);
    out = drive(*v, std::nullopt);
    // Finishing without a stored signature gives the general 1425, but asserting without a
    // selected key has its own code, 1137.
    EXPECT_EQ(out.code, 1425);
    EXPECT_EQ(out.text, "No fido2 asserted data to do the assert_finish");
    v->SetStep(Validator::Step::WaitingForAssert);
    out = drive(*v, std::nullopt);
    EXPECT_EQ(out.code, 1137);
    EXPECT_EQ(out.text, "No fido2 client selected");
    EXPECT_EQ(v->GetMessageId(), 167);
}

TEST_F(FIDO2ValidatorTest, AKeyThatCannotBeOpenedAbortsInsteadOfEscaping) {
    // The listing throws that key's FIDO exception; leaving Validate as anything but a login
    // outcome would reach the PAM front end as an unexpected error, which lets the login go on.
    test::fido::setBlankManifestEntries(1);
    auto v = validator();
    const Outcome out = drive(*v, std::nullopt);
    EXPECT_EQ(out.kind, "abort");
    EXPECT_EQ(out.code, 1425);
    EXPECT_NE(out.text.find("Unable to access device at"), std::string::npos) << out.text;
}

TEST_F(FIDO2ValidatorTest, ProviderFailuresAbort) {
    plug({});
    // The key signs correctly and the provider call succeeds, but the assertion is reported as not
    // verified; that alone must stop the login.
    accept = false;
    auto v = validator();
    Outcome out = drive(*v, std::nullopt);
    EXPECT_EQ(out.kind, "abort");
    EXPECT_EQ(out.code, 1425);
    EXPECT_EQ(out.text, "FIDO validation failed.");

    // A non-zero return from begin becomes the code of the abort itself, unlike a refused
    // assertion, which gives 1425.
    ON_CALL(*idp, FidoAssertBegin(_, _)).WillByDefault(::testing::Return(1327));
    v = validator();
    out = drive(*v, std::nullopt);
    EXPECT_EQ(out.code, 1327);
    EXPECT_EQ(out.text, "assert_begin: Failed trying to do FIDO init.");
}

TEST_F(FIDO2ValidatorTest, ReleasedWhileFourThreadsPoll) {
    SoftKeyScript script = pinScript();
    script.touchDelayMs = kNeverTouched;
    // With more than one key none can be chosen without a touch, so each gets a thread that polls
    // it.
    for (int i = 0; i < 4; ++i) plug(script);
    auto v = validator();
    EXPECT_EQ(v->Validate(), Validator::kInProgress);  // Invoke
    EXPECT_EQ(v->Validate(), Validator::kInProgress);  // AssertBegin: four threads
    EXPECT_EQ(v->GetMessageId(), 163);
    // Gives the four threads time to open their keys; without the wait the handle check could run
    // before they got there.
    std::this_thread::sleep_for(milliseconds(300));
    for (const auto& key : keys) EXPECT_EQ(key->openHandles(), 1);
    const auto released = Clock::now();
    // The validator is released in the middle of the polling, with no final step before it. Its
    // threads must notice this and close their keys without using anything it owned.
    v.reset();
    // The keys are waited for one after another, but the threads stop side by side, so the waits
    // do not add up when things go well.
    for (const auto& key : keys) EXPECT_TRUE(key->waitClosed(milliseconds(1500))) << key->path();
    std::cout << "[ FIGURE ] four polling threads closed their keys "
              << std::chrono::duration_cast<milliseconds>(Clock::now() - released).count()
              << " ms after the validator was released\n";
}

TEST_F(FIDO2ValidatorTest, ThreadsOfAnEarlierAssertionStayStopped) {
    // A second assertion of the same validator must not revive the first one's threads (a
    // process-wide stop flag cleared by the second AssertBegin would), nor let them take its
    // touch. The first keys are unplugged before the second enumeration, so only those threads
    // still use them.
    SoftKeyScript script = pinScript();
    script.touchDelayMs = kNeverTouched;
    auto old1 = plug(script);
    auto old2 = plug(script);
    auto v = validator();
    v->Validate();
    v->Validate();
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(old1->openHandles(), 1);
    // The old keys leave the listing while their objects live on in old1 and old2, so their
    // handles can still be watched.
    test::fido::unplugAllSoftKeys();
    auto fresh1 = plug(script);
    auto fresh2 = plug(script);
    // Reset takes the validator back to its first step, so the next call lists the keys afresh
    // instead of using the old list.
    v->Reset();
    v->Validate();  // Invoke: the new keys
    v->Validate();  // AssertBegin: new threads while the old ones are still polling
    EXPECT_EQ(begins, 2);
    EXPECT_TRUE(old1->waitClosed(milliseconds(1500)));
    EXPECT_TRUE(old2->waitClosed(milliseconds(1500)));
    old1->touch();  // nobody listens any more
    std::this_thread::sleep_for(milliseconds(100));
    // Still the message of the touch wait: the touch on the old key has selected nothing.
    EXPECT_EQ(v->GetMessageId(), 163);
    fresh2->touch();
    const Outcome out = drive(*v, std::nullopt, milliseconds(3000));
    // No PIN was given, so "input" means that the touch on fresh2 was taken and its PIN is now
    // wanted.
    EXPECT_EQ(out.kind, "input") << out.text;
    EXPECT_TRUE(fresh1->waitClosed(milliseconds(1500)));  // its thread ends after the selection
}

TEST_F(FIDO2ValidatorTest, TouchToSelectionFigure) {
    SoftKeyScript script = pinScript();
    script.touchDelayMs = kNeverTouched;
    for (int i = 0; i < 4; ++i) plug(script);
    auto v = validator();
    v->Validate();
    v->Validate();
    std::this_thread::sleep_for(milliseconds(300));
    const auto touched = Clock::now();
    // The touch is made by hand and not by a scripted delay, so that its moment is known and the
    // time to the selection can be measured.
    keys[2]->touch();
    while (v->GetMessageId() == 163 && Clock::now() - touched < milliseconds(3000)) std::this_thread::sleep_for(milliseconds(1));
    const auto selected = Clock::now();
    // The selection is already made when this is called, so one call is enough to ask for the PIN;
    // the message id, polled above, changed without a Validate.
    EXPECT_EQ(v->Validate(), Validator::kInputNeeded);  // PinRequired
    // Key 2 is left out because the selection still holds it for the assertion that needs the PIN.
    for (int i : {0, 1, 3}) EXPECT_TRUE(keys[i]->waitClosed(milliseconds(1500)));
    const auto lastEnded = Clock::now();
    std::cout << "[ FIGURE ] touch to selection "
              << std::chrono::duration_cast<std::chrono::microseconds>(selected - touched).count()
              << " us; touch to the last other thread's end "
              << std::chrono::duration_cast<milliseconds>(lastEnded - touched).count() << " ms (four keys)\n";
    keys[2]->touch();  // presence for the assertion with the PIN
    const Outcome out = drive(*v, std::string("1234"));
    EXPECT_EQ(out.kind, "done") << out.text;
    EXPECT_EQ(keys[2]->counts().assertionsWithPin, 1);
}

// Counts matches that do not overlap, as the search goes on behind the last match: "aa" is found
// once in "aaa". The text searched for must not be empty, or the search would never advance.
std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

TEST_F(FIDO2ValidatorTest, AKeyThatFailsEveryTryIsTriedOncePerPollAndLoggedOnce) {
    // At DEBUG, the level a stored configuration starts with, a thread that retried at once
    // wrote megabytes a second until the login's end, 10 to 120 minutes later.
    log::setLevel(log::DEBUG);
    struct Row {
        const char* name;
        std::uint8_t assertStatus;
        const char* credentialId;  // null: the key's own
    };
    const Row rows[] = {
        {"the key asks for a PIN it has not got (CTAP 0x36)", test::fido::kCtapPinRequired, nullptr},
        {"an allowed credential id that decodes to nothing", 0, "!!!!"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        unplugAll();
        SoftKeyScript script;
        script.assertStatus = row.assertStatus;
        auto key = plug(script);
        // The replaced allow list is not put back, so a row that needs the key's own id has to
        // stand before one that sets credentialId.
        if (row.credentialId != nullptr) record.allowCredentials = {{row.credentialId, "public-key"}};
        record.userVerification = "preferred";  // no PIN: the thread asserts at once
        const milliseconds length(2500);
        auto v = validator(1, length);
        // The counter is shared by the whole process and never starts afresh here, so the row
        // works with the difference.
        const long triesBefore = fido::test_hooks::touchThreadTries();
        test::CaptureStderr capture;
        const Outcome out = drive(*v, std::nullopt);
        // Released, and its key waited for, before the log is taken, so that the thread cannot add
        // lines or tries while they are being counted.
        v.reset();
        EXPECT_TRUE(key->waitClosed(milliseconds(3000)));
        const std::string log = capture.release();
        const long tries = fido::test_hooks::touchThreadTries() - triesBefore;
        std::cout << "[ FIGURE ] " << row.name << ": " << tries << " tries, " << key->counts().assertionRequests
                  << " assertions asked of the key, " << occurrences(log, "Exception when recognising device")
                  << " failure lines, " << log.size() << " log bytes in a "
                  << length.count() << " ms validation\n";
        EXPECT_EQ(out.kind, "abort") << out.text;
        EXPECT_EQ(out.code, 1426);
        EXPECT_GE(tries, 2);
        // One try per second in a run of 2500 ms: 2500 / 1000 is 2 in whole numbers, and 2 more
        // allow for the first try and a late one, so 4 at most. The lower bound shows that the
        // thread does try again.
        EXPECT_LE(tries, length.count() / 1000 + 2);
        // Only an upper bound, since a try may fail before the key is asked for anything.
        EXPECT_LE(key->counts().assertionRequests, length.count() / 1000 + 2);
        EXPECT_EQ(occurrences(log, "Exception when recognising device"), 1u) << log.substr(0, 4000);
        EXPECT_EQ(occurrences(log, "FidoException: "), 1u);  // the library layer's line of the failure
    }
}

TEST_F(FIDO2ValidatorTest, AThreadWhoseKeyHasGoneEnds) {
    log::setLevel(log::DEBUG);
    using test::fido::Fault;
    struct Row {
        const char* name;
        Fault fault;
        bool whilePolling;  // false: right after the listing, before the thread opens the key
    };
    const Row rows[] = {
        {"unplugged after the listing", Fault::Gone, false},
        {"unplugged while polling", Fault::Gone, true},
        {"reads fail while polling", Fault::FailReads, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        unplugAll();
        SoftKeyScript script = pinScript();
        script.touchDelayMs = kNeverTouched;
        auto failing = plug(script);
        auto other = plug(script);  // two keys: each gets a polling thread
        const milliseconds length(3000);
        auto v = validator(1, length);
        test::CaptureStderr capture;
        const auto start = Clock::now();
        EXPECT_EQ(v->Validate(), Validator::kInProgress);  // Invoke: both listed
        // The key is already in the validator's list but its thread has not started, so the thread
        // meets the fault when it first opens the key.
        if (!row.whilePolling) failing->setFault(row.fault);
        EXPECT_EQ(v->Validate(), Validator::kInProgress);  // AssertBegin: the threads start
        if (row.whilePolling) {
            std::this_thread::sleep_for(milliseconds(300));
            failing->setFault(row.fault);
        }
        const auto failedAt = Clock::now();
        // Its thread ends within about one poll period; the other key's goes on polling.
        const std::string endLine = "can no longer be opened";
        // Waits longer than the 1500 ms allowed below, so a thread that ends late is still
        // measured and reported with its time.
        while (capture.text().find(endLine) == std::string::npos &&
               Clock::now() - failedAt < milliseconds(2500) * test::kSanitizerSlowdown)
            std::this_thread::sleep_for(milliseconds(5));
        const auto ended = Clock::now();
        EXPECT_LT(ended - failedAt, milliseconds(1500) * test::kSanitizerSlowdown);
        // A thread that gives up must close its handle as well, also when the key failed in the
        // middle of a poll.
        EXPECT_EQ(failing->openHandles(), 0);
        const Outcome out = drive(*v, std::nullopt);
        v.reset();
        EXPECT_TRUE(other->waitClosed(milliseconds(3000)));
        const std::string log = capture.release();
        const auto counts = failing->counts();
        std::cout << "[ FIGURE ] " << row.name << ": " << counts.openAttempts << " opens tried, " << counts.failedReads
                  << " failed reads, thread ended "
                  << std::chrono::duration_cast<milliseconds>(ended - failedAt).count() << " ms after the fault, "
                  << log.size() << " log bytes in "
                  << std::chrono::duration_cast<milliseconds>(Clock::now() - start).count() << " ms\n";
        EXPECT_EQ(out.kind, "abort") << out.text;
        EXPECT_EQ(out.code, 1426);  // the other key kept the validation going to its end
        // Small fixed bounds on opens and failed reads show that the thread gives up on a key that
        // has gone and does not go on trying until the deadline.
        EXPECT_LE(counts.openAttempts, 3);
        EXPECT_LE(counts.failedReads, 4);
        EXPECT_EQ(occurrences(log, endLine), 1u) << log.substr(0, 4000);
    }
}

TEST_F(FIDO2ValidatorTest, EveryWaitForTheKeyEndsAtTheDeadline) {
    using test::fido::Fault;
    struct Row {
        const char* name;
        Fault fault;        // from the start
        Fault afterListing;  // set once the keys are listed
        int touchDelayMs;
        const char* uv;
        int keys;
    };
    // Each row blocks somewhere else. In the first two the thread that calls Validate is held up
    // by the key, in the third a touch thread is, so the deadline has to reach both kinds of wait.
    const Row rows[] = {
        // The PAM thread in the listing's open.
        {"a key that never answers, while listed", Fault::Silent, Fault::Silent, 0, "preferred", 1},
        // The PAM thread in the assertion with the PIN: the touch comes after the end.
        {"a PIN key touched after the deadline", Fault::None, Fault::None, 5000, "preferred", 1},
        // A touch thread in its key's open.
        {"a key that stops answering after the listing", Fault::None, Fault::Silent, 0, "preferred", 2},
    };
    const milliseconds length(1500);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        unplugAll();
        SoftKeyScript script = pinScript();
        script.touchDelayMs = row.touchDelayMs;
        script.fault = row.fault;
        for (int i = 0; i < row.keys; ++i) plug(script);
        record.userVerification = row.uv;
        // Lets a key answer again long after the validation should have ended, so that a wait
        // without a bound shows as a late end instead of a hang.
        std::atomic<bool> over{false};
        std::thread release([this, &over] {
            const auto until = Clock::now() + milliseconds(8000);
            while (!over.load() && Clock::now() < until) std::this_thread::sleep_for(milliseconds(20));
            for (const auto& key : keys) key->setFault(Fault::None);
        });
        auto v = validator(0, length);
        const auto start = Clock::now();
        Outcome out;
        // The first Validate is called here and not by drive, because the third row changes the
        // fault right after the listing. In the first row this call can already throw, hence the
        // handler around it.
        try {
            if (v->Validate() == Validator::kInProgress && row.afterListing != row.fault)
                for (const auto& key : keys) key->setFault(row.afterListing);
            out = drive(*v, std::string("1234"));
        } catch (const AbortLoginException& e) {
            out.kind = "abort";
            out.code = e.code();
        }
        const auto elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
        v.reset();
        bool closed = true;
        // waitClosed stands before the && so that every key is waited for, even after an earlier
        // one was found open.
        for (const auto& key : keys) closed = key->waitClosed(milliseconds(1500)) && closed;
        const auto allClosed = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
        // Set only after the keys were timed. Earlier, the helper thread would let them answer
        // again and hide a wait that has no bound.
        over.store(true);
        // The helper walks the key list, so it must have ended before the next row clears that
        // list.
        release.join();
        std::cout << "[ FIGURE ] " << row.name << ": validation ended after " << elapsed.count()
                  << " ms, every key closed after " << allClosed.count() << " ms (deadline " << length.count()
                  << " ms)\n";
        EXPECT_EQ(out.kind, "abort") << out.text;
        EXPECT_EQ(out.code, 1426);
        EXPECT_EQ(finishes, 0);
        // The slowdown factor applies to the margin alone: without it the limit is 1500 + 1000 =
        // 2500 ms here and 4000 ms for closing, both well before the keys are let go at 8000 ms.
        EXPECT_LT(elapsed, length + milliseconds(1000) * test::kSanitizerSlowdown);
        EXPECT_TRUE(closed);
        EXPECT_LT(allClosed, length + milliseconds(2500) * test::kSanitizerSlowdown);
    }
}

// Signs as the online validator does, then takes its time to hand the signature back.
class SlowSigningValidator : public FIDO2OnlineValidator {
public:
    using FIDO2OnlineValidator::FIDO2OnlineValidator;
    // Slept after the key has signed, so the signature is genuine and merely late.
    milliseconds delay{0};

protected:
    fido::webauthn::AssertGetResponse _do_get_assertion(const fido::Fido2Client& client,
                                                        const fido::webauthn::AssertBeginResponse& begin,
                                                        const SecureBuffer& pin) override {
        // The base class does the signing first; sleeping before it would test a late request to
        // the key instead of a late answer from it.
        auto result = FIDO2OnlineValidator::_do_get_assertion(client, begin, pin);
        std::this_thread::sleep_for(delay);
        return result;
    }
};

TEST_F(FIDO2ValidatorTest, ASignatureThatArrivesAfterTheDeadlineIsRefused) {
    SoftKeyScript script = pinScript();
    plug(script);
    auto user = std::make_shared<User>();
    user->name = "alice";
    SlowSigningValidator v(user, "fido-1", "fido2", "");
    v.setStepWaitSecondsForTest(0);
    // With a deadline of 800 ms and a delay of 1200 ms the signature comes back at least 400 ms
    // too late. The validator must check the time again after signing and must not send it to the
    // provider.
    v.setValidationTimeoutForTest(milliseconds(800));
    v.delay = milliseconds(1200);
    const Outcome out = drive(v, std::string("1234"));
    EXPECT_EQ(out.kind, "abort") << out.text;
    EXPECT_EQ(out.code, 1426);
    EXPECT_EQ(finishes, 0);
    EXPECT_EQ(keys[0]->counts().assertionsWithPin, 1);  // the key did sign
}

TEST_F(FIDO2ValidatorTest, ACredentialIdInTheUrlSafeAlphabetIsAllowedWhole) {
    // Its standard form is "+/+/UUs+Pw==": cut at the first '-', the key was asked for nothing
    // it holds.
    SoftKeyScript script;
    script.credentials = {{0xfb, 0xff, 0xbf, 0x51, 0x4b, 0x3e, 0x3f}};
    plug(script);
    // Seven bytes are 56 bits, which take ten characters of six bits. There is no padding, so the
    // decoder has to accept that as well as '-' and '_'.
    record.allowCredentials = {{"-_-_UUs-Pw", "public-key"}};
    record.userVerification = "discouraged";
    auto v = validator();
    const Outcome out = drive(*v, std::nullopt);
    EXPECT_EQ(out.kind, "done") << out.text;
    EXPECT_EQ(keys[0]->counts().assertions, 1);
}

// The real identity-provider client against the mock identity provider, which checks the
// assertion as a relying party does: ES256 signature, challenge, origin and rpIdHash.
class FIDO2AgainstTheMockIdp : public ::testing::Test {
protected:
    void SetUp() override {
        fido_init(0);
        test::fido::failOnOverlap();
        test::fido::unplugAllSoftKeys();
        // The mock server is a member and so exists before SetUp runs; its address goes into the
        // configuration from which the real client is built.
        const Configuration configuration = test::mockConfiguration({idp.api()}, "v2", 10);
        test::installEnvironment(configuration, 3, createAuthenticator(configuration));
    }
    void TearDown() override {
        test::resetEnvironment();
        test::fido::unplugAllSoftKeys();
    }

    // The relying party is the server's host name: the keys' credentials belong to it.
    std::shared_ptr<SoftKey> plug(SoftKeyScript script) {
        script.rpId = "127.0.0.1";
        auto key = plugSoftKey(script);
        keys.push_back(key);
        return key;
    }
    // What enrolment left at the provider: alice's credentials with their public keys.
    void enrol(nlohmann::json command = nlohmann::json::object()) {
        // Built from the keys plugged so far, so it must be called after the last plug. The
        // caller's command may carry further fields such as the challenge, but op, user and
        // credentials are overwritten.
        nlohmann::json credentials = nlohmann::json::array();
        for (const auto& key : keys) {
            std::string id, point;
            base64EncodeVector(key->script().credentials.front(), &id);
            for (std::uint8_t b : key->publicPoint()) {
                static const char digits[] = "0123456789abcdef";
                // High half first, so 0x4b becomes "4b".
                point += digits[b >> 4];
                point += digits[b & 15];
            }
            credentials.push_back({{"id", id}, {"public_key", point}});
        }
        command["op"] = "fido";
        command["user"] = "alice";
        command["credentials"] = credentials;
        idp.control(command);
    }
    // The server adds an entry for each finish call and keeps the earlier ones, so a test looks at
    // the last entry and checks the length.
    std::vector<nlohmann::json> finishChecks() const { return idp.counts()["fido"].get<std::vector<nlohmann::json>>(); }

    test::MockIdp idp;
    std::vector<std::shared_ptr<SoftKey>> keys;
    // A fresh row: no key plugged, none kept.
    void unplugAll() {
        test::fido::unplugAllSoftKeys();
        keys.clear();
    }
};

TEST_F(FIDO2AgainstTheMockIdp, TouchAndPinPassAndTheProviderVerifiedTheSignature) {
    struct Row {
        const char* name;
        int keys;
    };
    // One key with a PIN is asked for its PIN at once; of two, the touched one is chosen first.
    const Row rows[] = {{"one key", 1}, {"two keys, one touched", 2}};
    // The server lives through both rows and its list grows: one check is expected after the first
    // row, two after the second.
    std::size_t finished = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        unplugAll();
        SoftKeyScript touched = pinScript();
        touched.touchDelayMs = 200;
        auto key = plug(touched);
        if (row.keys == 2) {
            SoftKeyScript idle = pinScript();
            idle.touchDelayMs = kNeverTouched;
            // The second key needs an id of its own; with equal ids the provider could not tell
            // whose public key belongs to the signature.
            idle.credentials = {{0x51, 0x4b, 0x09}};
            plug(idle);
        }
        enrol();
        auto v = onlineValidator(0, milliseconds(60000));
        const Outcome out = drive(*v, std::string("1234"), milliseconds(60000));
        EXPECT_EQ(out.kind, "done") << out.text;
        EXPECT_TRUE(out.askedForPin);
        EXPECT_EQ(key->counts().assertionsWithPin, 1);
        const auto checks = finishChecks();
        ASSERT_EQ(checks.size(), ++finished);
        EXPECT_EQ(checks.back()["verified"], true) << checks.back().dump();
        EXPECT_EQ(checks.back()["reason"], "");
        v.reset();
        // Waiting here keeps threads of this row from still holding keys when the next row unplugs
        // them.
        for (const auto& k : keys) EXPECT_TRUE(k->waitClosed(milliseconds(5000))) << k->path();
    }
}

TEST_F(FIDO2AgainstTheMockIdp, AnAssertionTheProviderRefusesFailsTheValidation) {
    struct Row {
        const char* name;
        bool corruptSignature;
        nlohmann::json command;
        const char* reason;
    };
    const Row rows[] = {
        {"tampered signature", true, nlohmann::json::object(), "signature"},
        // The key signs the challenge it was given; the provider expects another one.
        {"wrong challenge", false, {{"expected_challenge", "b3RoZXItY2hhbGxlbmdl"}}, "challenge 'cXVlc3Rpb24'"},
    };
    std::size_t finished = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        unplugAll();
        SoftKeyScript script = pinScript();
        script.touchDelayMs = 100;
        script.corruptSignature = row.corruptSignature;
        plug(script);
        // Copied because the table is const. The challenge handed out is the same in both rows;
        // what the provider expects differs only where expected_challenge is set.
        nlohmann::json command = row.command;
        command["challenge"] = "cXVlc3Rpb24=";
        enrol(command);
        auto v = onlineValidator(0, milliseconds(60000));
        const Outcome out = drive(*v, std::string("1234"), milliseconds(60000));
        // The login side sees the same code and text in both rows. Why the assertion was refused
        // is known to the provider alone, so the reason is read from its list.
        EXPECT_EQ(out.kind, "abort");
        EXPECT_EQ(out.code, 1425);
        EXPECT_EQ(out.text, "FIDO validation failed.");
        const auto checks = finishChecks();
        ASSERT_EQ(checks.size(), ++finished);
        EXPECT_EQ(checks.back()["verified"], false);
        // The expected reason quotes the challenge without its final "=", because client data
        // carries it in base64url without padding.
        EXPECT_EQ(checks.back()["reason"], row.reason);
    }
}

}  // namespace
}  // namespace qk
