#pragma once

// A fake host for the validator tests: a test Environment whose identity-provider client is the
// gmock one, the datastore in the working-directory mode inside a private directory, pauses
// recorded instead of slept, and the log lines a case wrote.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>
#include <optional>

#include "records/Environment.h"
#include "core/error/ComponentExceptions.h"
#include "core/error/Exception.h"
#include "core/fs/Files.h"
#include "records/Domain.h"
#include "records/User.h"
#include "records/Configuration.h"
#include "tests/core/log/LogLines.h"
#include "tests/support/MockAuthenticator.h"
#include "tests/support/TempDir.h"
#include "records/ValidatorClock.h"
#include "tests/support/WorkingDirectoryMode.h"

namespace qk::test {

// Pauses the validators asked for while the fixture runs.
inline std::vector<int64_t> pauses;
inline void recordPause(int64_t milliseconds) { pauses.push_back(milliseconds); }

class ValidatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        workingDirectory_.emplace(work_.path());
        pauses.clear();
        test_hooks::setValidatorSleeper(&recordPause);
        idp = std::make_shared<::testing::NiceMock<MockAuthenticator>>();
        install();
    }

    void TearDown() override {
        test_hooks::setValidatorSleeper(nullptr);
        test_hooks::setValidatorUnixTimeSource(nullptr);
        resetEnvironment();
        idp.reset();
        workingDirectory_.reset();
    }

    Environment* install(bool storeSeeds = false) {
        Configuration configuration;
        configuration.lang_locale = "en_US";
        configuration.store_seeds = storeSeeds;
        return installEnvironment(configuration, 3, idp);
    }

    std::shared_ptr<::testing::NiceMock<MockAuthenticator>> idp;
    TempDir work_;

private:
    std::optional<WorkingDirectoryMode> workingDirectory_;
};

// A local account of this computer.
inline std::shared_ptr<User> validatorUser(const std::string& name = "alice") {
    auto user = std::make_shared<User>();
    user->name = name;
    user->upn = name;
    user->uid = "1001";
    user->domain = Domain(".", "myhost");
    user->domain.isLocal = true;
    return user;
}

// A SecureBuffer argument holding exactly these bytes.
MATCHER_P(BufferIs, text, "") { return arg.view() == text; }

// What a call threw: its type, code and message.
struct Outcome {
    enum Kind { None, Abort, Fail, Other } kind = None;
    int code = 0;
    std::string message;
    int result = -100;  // the result when nothing was thrown
};

inline std::string describe(const Outcome& o) {
    static const char* const names[] = {"returned", "Abort", "Fail", "Other"};
    return std::string(names[o.kind]) + " " + std::to_string(o.kind == Outcome::None ? o.result : o.code) +
           " '" + o.message + "'";
}

// Runs `call` and says how it ended.
template <class Call>
Outcome outcomeOf(Call&& call) {
    Outcome o;
    try {
        o.result = call();
    } catch (const AbortLoginException& e) {
        o = {Outcome::Abort, e.code(), e.what(), -100};
    } catch (const FailLoginException& e) {
        o = {Outcome::Fail, e.code(), e.what(), -100};
    } catch (const Exception& e) {
        o = {Outcome::Other, e.code(), e.what(), -100};
    }
    return o;
}

// The message of a login outcome: "There was an error validating the credential: <reason>".
inline std::string credentialError(const std::string& reason) {
    return "There was an error validating the credential: " + reason;
}

inline bool hasText(const std::vector<std::string>& lines, const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

}  // namespace qk::test
