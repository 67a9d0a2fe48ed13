// Every secret a validator handles, as a canary value, through the real client against the mock
// at the most detailed log level: none reaches the log file, standard error or an exception text.

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/log/Log.h"
#include "tests/core/system/SystemTestSupport.h"
#include "records/Capability.h"
#include "tests/support/CaptureStderr.h"
#include "tests/support/ScriptedPam.h"
#include "tests/validators/HostAccounts.h"
#include "tests/validators/with_mock_idp/RealClientFixture.h"
#include "validators/AcceptableValidator.h"
#include "validators/InvokableValidator.h"
#include "validators/KBQuestionsValidator.h"
#include "validators/OTPValidator.h"
#include "validators/PINValidator.h"
#include "pam/ValidationDialogues.h"
#include "validators/YubicoValidator.h"

namespace qk::test {
namespace {

using nlohmann::json;

// Every value is different and none contains another, so a hit in the searches below names exactly
// the secret that leaked.
const std::string kSeed = "CANARYSEEDCANARYSEEDCANARYSEED23";
const std::string kSmsCode = "CANARY-sms-1";
const std::string kPin = "CANARY-pin-2";
const std::string kYubikey = "CANARY-yubikey-3";
const std::string kFirstAnswer = "CANARY-answer-4";
const std::string kSecondAnswer = "CANARY-answer-5";
const std::string kSymbol = "CANARY-symbol-6";
const std::string kLoginPassword = "CANARY-login-7";
const std::string kOathCode = "CANARY-oath-8";
const std::string kDirectoryPassword = "CANARY-directory-9";

SecureBuffer secret(const std::string& text) { return SecureBuffer(std::string_view(text)); }

// A file that cannot be opened reads as an empty string, which the caller's search for trace lines
// then reports.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class CanaryWithMockIdp : public RealClientTest {
protected:
    // Runs `make`'s validator to its end; keeps the exception text.
    template <class V>
    void run(std::unique_ptr<V> v) {
        // Validators with several steps return something other than kFinished until they are done,
        // so Validate is repeated. The limit of 20 keeps a validator that never finishes from
        // hanging the test. A message is stored for every run, also after success, which keeps the
        // index into messages predictable.
        const Outcome o = outcomeOf([&] {
            for (int i = 0; i < 20; ++i) {
                if (v->Validate() == Validator::kFinished) return 0;
            }
            return -1;
        });
        messages.push_back(o.message);
    }
    // Runs one dialogue to its end; keeps the exception text.
    template <class Dialogue>
    void talk(Dialogue&& dialogue) {
        messages.push_back(outcomeOf([&] {
                               dialogue();
                               return 0;
                           }).message);
    }
    // Replaces the mock's rules with one single-use POST reply for each request the next run
    // makes. List them in request order: an SMS run needs the reply to the sending request before
    // the reply to the code check. Each rule is copied because two fields are added to it.
    void answers(const std::vector<json>& rules) {
        mock->clear();
        for (json rule : rules) {
            rule["method"] = "POST";
            rule["times"] = 1;
            mock->add(rule);
        }
    }

    // Every validator with its secrets, accepted and refused.
    void everyValidator(const std::string& oathId) {
        const json success = {{"json", {{"status", "success"}}}};
        const json valid = {{"json", {{"status", "valid"}}}};
        auto refused = [](const char* message) {
            return json{{"status", 400}, {"json", {{"status", "invalid"}, {"message", message}}}};
        };
        // Reset wipes the passcode, so it has to come before SetPasscode.
        auto coded = [](auto v, const std::string& code) {
            v->Reset();
            v->SetPasscode(secret(code));
            return v;
        };
        for (const json& answer : {valid, refused("OTP is invalid")}) {
            answers({success, answer});
            run(coded(std::make_unique<InvokableValidator>(validatorUser(), "s1", "sms", ""), kSmsCode));
        }
        for (const json& answer : {success, refused("PIN is invalid")}) {
            answers({answer});
            run(coded(std::make_unique<PINValidator>(validatorUser(), "p1", "pin", ""), kPin));
        }
        for (const json& answer : {success, refused("OTP is invalid")}) {
            answers({answer});
            run(coded(std::make_unique<YubicoValidator>(validatorUser(), "y1", "yubikey", ""), kYubikey));
        }
        // The first answer is refused and the second accepted. The second reply is needed because
        // both answers are sent: the check on the request bodies at the end looks for each of
        // them.
        answers({refused("Knowledge base answer is incorrect"), success});
        auto kbq = std::make_unique<KBQuestionsValidator>(validatorUser(), "q1", "kbq", "");
        kbq->Reset();
        kbq->SetQuestions({secret("q1"), secret("q2")});
        kbq->SetAnswers({secret(kFirstAnswer), secret(kSecondAnswer)});
        // Set after Reset, which puts the step back to Initial. Starting at WaitingForAnswers lets
        // the run use the answers given above without a dialogue.
        kbq->SetStep(Validator::Step::WaitingForAnswers);
        run(std::move(kbq));

        mock->clear();
        // The PENDING state comes before ACCEPTED, so the run has to wait through an unfinished
        // answer. The symbol comes from the provider, not from the user.
        mock->control({{"op", "push"}, {"user", "alice"}, {"states", {"PENDING", "ACCEPTED"}}, {"symbol", kSymbol}});
        auto symbol = std::make_unique<AcceptableValidator>(validatorUser(), "a1", "push_accept_symbol", "");
        symbol->Reset();
        run(std::move(symbol));

        // OATH with stored seeds: a code the provider refuses, a login password it refuses (the
        // host refuses it too), the directory password it accepts with a right code, then the
        // canary code against the stored seed.
        mock->control({{"op", "oath"}, {"user", "alice"}, {"factor_id", oathId}, {"seed", kSeed},
                       {"tokentype", "totp"}, {"interval", 30}, {"offset", 1}, {"password", kDirectoryPassword},
                       {"check", true}});
        // This setting stays on for the dialogues too and is switched back on the last line, so
        // the next call starts without it.
        useClient(mock->api(), true);
        // The counter is the number of whole 30-second intervals, matching the interval given to
        // the mock: times 60 to 89 all give counter 2. The code is computed once and shared by two
        // logins.
        const std::string rightCode = oathCode(kSeed, static_cast<uint64_t>(std::time(nullptr)) / 30);
        // The order matters: the third login, with the right code and the directory password, is
        // the one that gets the seed stored, and the fourth login and the OATH dialogue depend on
        // it.
        const struct {
            std::string code;
            std::string directoryPassword;
        } logins[] = {{kOathCode, kDirectoryPassword}, {rightCode, ""}, {rightCode, kDirectoryPassword},
                      {kOathCode, ""}};
        for (const auto& login : logins) {
            auto v = std::make_unique<OTPValidator>(validatorUser(), oathId, "oath", "totp");
            // Reset keeps the login password but wipes the directory password and the passcode,
            // hence one setter before it and two after.
            v->SetPassword(secret(kLoginPassword));
            v->Reset();
            if (!login.directoryPassword.empty()) v->SetADPassword(secret(login.directoryPassword));
            v->SetPasscode(secret(login.code));
            run(std::move(v));
        }

        // The same secrets typed into the dialogues (the seed is stored now: no login password).
        const Capability sms("s1", "+15551234567", "sms", "", 0);
        const Capability pin("p1", "PIN", "pin", "", 0);
        const Capability yubikey("y1", "Yubikey", "yubikey", "", 0);
        const Capability oath(oathId, "Authenticator", "oath", "totp", 0);
        const std::vector<Capability> questions = {Capability("q1", "First pet?", "kbq", "", 0),
                                                   Capability("q2", "First street?", "kbq", "", 0)};
        const std::vector<Capability> pushes = {Capability("a1", "phone", "push_accept_symbol", "", 0)};
        answers({success, refused("OTP is invalid")});
        talk([&] {
            ScriptedPam pam({answer(kSmsCode)});
            InvokableValidator v(validatorUser(), "s1", "sms", "");
            v.Reset();
            validateOTPBased(pam.handle(), v, sms);
        });
        answers({refused("PIN is invalid")});
        talk([&] {
            ScriptedPam pam({answer(kPin)});
            PINValidator v(validatorUser(), "p1", "pin", "");
            v.Reset();
            validateOTPBased(pam.handle(), v, pin);
        });
        answers({refused("OTP is invalid")});
        talk([&] {
            ScriptedPam pam({answer(kYubikey)});
            YubicoValidator v(validatorUser(), "y1", "yubikey", "");
            v.Reset();
            validateOTPBased(pam.handle(), v, yubikey);
        });
        answers({refused("Knowledge base answer is incorrect"), success});
        talk([&] {
            ScriptedPam pam({answer(kFirstAnswer), answer(kSecondAnswer)});
            KBQuestionsValidator v(validatorUser(), "q1", "kbq", "");
            v.Reset();
            validateKBQ(pam.handle(), questions, v);
        });
        mock->clear();
        // Unlike the first push, this one ends in DENIED, because the test expects each dialogue
        // to be refused.
        mock->control({{"op", "push"}, {"user", "alice"}, {"states", {"PENDING", "DENIED"}}, {"symbol", kSymbol}});
        talk([&] {
            ScriptedPam pam({answer("")});
            AcceptableValidator v(validatorUser(), "a1", "push_accept_symbol", "");
            v.Reset();
            validateAcceptable(pam.handle(), v, pushes[0]);
        });
        // No reply is queued for this dialogue: the canary code is checked against the seed stored
        // by the logins above and does not match.
        talk([&] {
            ScriptedPam pam({answer(kOathCode)});
            OTPValidator v(validatorUser(), oathId, "oath", "totp");
            v.SetPassword(secret(kLoginPassword));
            v.Reset();
            validateOTPBased(pam.handle(), v, oath);
        });
        useClient(mock->api(), false);
    }

    std::vector<std::string> messages;
};

TEST_F(CanaryWithMockIdp, NoSecretReachesTheLogFileStandardErrorOrAnExceptionText) {
    if (!runningAsRoot()) GTEST_SKIP() << kNeedsRoot;
    const std::vector<std::string> canaries = {kSeed,   kSmsCode,       kPin,           kYubikey,  kFirstAnswer,
                                               kSecondAnswer, kSymbol, kLoginPassword, kOathCode, kDirectoryPassword};
    withHostAccounts([&] {
        const int previous = log::setLevel(log::XTRCE);
        for (const bool toFile : {true, false}) {
            const std::string mode = toFile ? "log file" : "standard error";
            const std::string logFile = work_.file("canary.log");
            if (toFile) log::setLogFilePath(logFile);
            messages.clear();
            std::string errors;
            {
                CaptureStderr capture;
                // Each pass has its own factor id, so the second does not start with the seed
                // stored by the first and goes through the same logins.
                everyValidator(toFile ? "oath-file" : "oath-stderr");
                errors = capture.release();
            }
            if (toFile) log::setLogFilePath("");
            // With a log file, standard error is still searched, so a secret printed past the
            // logger is found too.
            const std::string logged = toFile ? readFile(logFile) : errors;
            // An empty log would pass the search for canaries without proving anything, so these
            // two entries must be there first.
            ASSERT_NE(logged.find("> ValidateOTPUsingSeeds"), std::string::npos) << mode << "\n" << logged;
            ASSERT_NE(logged.find("> ValidateKBQuestion"), std::string::npos) << mode;
            // Six runs for SMS, PIN and Yubikey, one for the questions, one for the push and four
            // for OATH make 12; six dialogues bring it to 18. Indexes 12 to 17 are therefore the
            // dialogues, each of which must have been refused.
            ASSERT_EQ(messages.size(), 18u);
            for (std::size_t i = 12; i < 18; ++i) EXPECT_NE(messages[i], "") << "dialogue " << i - 12 << " was refused";
            for (const std::string& canary : canaries) {
                EXPECT_EQ(logged.find(canary), std::string::npos) << mode << ": " << canary;
                EXPECT_EQ(errors.find(canary), std::string::npos) << mode << ": " << canary;
                for (const std::string& m : messages) EXPECT_EQ(m.find(canary), std::string::npos) << canary << " in " << m;
            }
        }
        log::setLevel(previous);
        // The secrets did travel: each typed one is in some request body.
        std::string bodies;
        // A line break between bodies keeps the end of one and the start of the next from forming
        // a false match.
        for (const json& r : apiRequests()) bodies += r["body"].get<std::string>() + "\n";
        // The seed and the symbol are left out of this list because they reach the mock through
        // its control calls and are not typed.
        for (const std::string& typed : {kSmsCode, kPin, kYubikey, kFirstAnswer, kSecondAnswer, kLoginPassword,
                                         kOathCode, kDirectoryPassword}) {
            EXPECT_NE(bodies.find(typed), std::string::npos) << typed;
        }
    });
}

}  // namespace
}  // namespace qk::test
