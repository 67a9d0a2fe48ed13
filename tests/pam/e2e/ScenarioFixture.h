#pragma once

// The scenarios' common ground: one case per module (console and graphical), each run on its own
// private host with the mock identity provider inside it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <security/pam_appl.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "tests/support/MockIdp.h"
#include "tests/support/Sanitizers.h"
#include "tests/support/e2e/Drivers.h"
#include "tests/support/e2e/E2eHost.h"
#include "tests/support/e2e/IdpScript.h"

namespace qk::test::e2e {

struct Flavour {
    const char* name;
    bool graphical;
    std::string module() const { return graphical ? graphicalModule() : consoleModule(); }
};

inline std::string PrintToString(const Flavour& flavour) { return flavour.name; }

class E2eScenario : public ::testing::TestWithParam<Flavour> {
protected:
    void SetUp() override {
        if (const std::string why = unavailableReason(); !why.empty()) GTEST_SKIP() << why;
        if (module().empty()) GTEST_SKIP() << "this build has no " << GetParam().name << " module";
    }
    std::string module() const { return GetParam().module(); }
    bool graphical() const { return GetParam().graphical; }
    std::string notice(const std::string& title, const std::string& text) const {
        return shownNotice(title, text, graphical());
    }

    // Runs the scenario on a private host and fails the test unless it passed there.
    void onHost(const std::function<void(Host&)>& scenario, const HostOptions& options = {}) {
        const ChildResult child =
            runOnPrivateHost(options, scenario, std::chrono::seconds(120 * kSanitizerSlowdown));
        EXPECT_TRUE(child.ok()) << child.describe();
        // QK_E2E_TRANSCRIPT=1 shows what a passing scenario printed too.
        if (child.ok() && std::getenv("QK_E2E_TRANSCRIPT") != nullptr) std::cout << child.out << child.err;
    }
};

// The configuration of a scenario: the mock's one server, the test CA, API v2, a short request
// time-out.
inline Configuration scenarioConfiguration(const MockIdp& idp) {
    Configuration configuration = mockConfiguration({idp.api()}, "v2", 5);
    configuration.lang_locale = "en_US";
    return configuration;
}

// Configuration and DEBUG log level stored, the two services written: "e2e" for pamtester
// (pam_unix, then the module) and "drv" for the libpamtest driver (pam_set_items, then the
// module).
inline void provisionHost(Host& host, const std::string& module, const Configuration& configuration) {
    provisionConfiguration(configuration);
    provision({"loglevel", "4"});
    host.writeService("e2e", pamtesterService(module));
    host.writeService("drv", driverService(module));
}

inline Login driverLogin() { return Login().through("drv").password("alice-password"); }

inline bool anyLineHas(const std::vector<std::string>& lines, const std::string& piece) {
    for (const auto& line : lines) {
        if (line.find(piece) != std::string::npos) return true;
    }
    return false;
}

// Whether the module's log holds `piece` (a bool, so that a failure does not print the log).
inline bool logHas(const std::string& piece) { return Host::loginLog().find(piece) != std::string::npos; }

// How many lines of the module's log are at `level` ("WARN") and hold `piece`.
inline int logLinesAt(const std::string& level, const std::string& piece) {
    const std::string log = Host::loginLog();
    int count = 0;
    std::size_t at = 0;
    while (at < log.size()) {
        std::size_t end = log.find('\n', at);
        if (end == std::string::npos) end = log.size();
        const std::string line = log.substr(at, end - at);
        if (line.find(" " + level + " ") != std::string::npos && line.find(piece) != std::string::npos) ++count;
        at = end + 1;
    }
    return count;
}

inline int countLinesWith(const std::string& text, const std::string& piece) {
    int count = 0;
    for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++count;
    return count;
}

// Nothing from the sanitizers in a driver's standard error.
inline void expectSanitizerClean(const std::string& err) {
    EXPECT_EQ(err.find("ERROR: AddressSanitizer"), std::string::npos) << err;
    EXPECT_EQ(err.find("ERROR: LeakSanitizer"), std::string::npos) << err;
    EXPECT_EQ(err.find("runtime error:"), std::string::npos) << err;
}

#define QK_E2E_FLAVOURS(suite)                                                                        \
    INSTANTIATE_TEST_SUITE_P(Modules, suite,                                                         \
                             ::testing::Values(::qk::test::e2e::Flavour{"console", false},           \
                                               ::qk::test::e2e::Flavour{"graphical", true}),         \
                             [](const ::testing::TestParamInfo<::qk::test::e2e::Flavour>& info) {    \
                                 return std::string(info.param.name);                               \
                             })

}  // namespace qk::test::e2e
