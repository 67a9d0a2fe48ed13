// Scenario 12: the login-flow resolution returns while one of its workers still waits. The
// adaptive check answers "stop" as soon as the capabilities request has reached the mock, which
// holds that request for longer than the whole test: the login ends with PAM_MAXTRIES without
// waiting for it, pam_end and the driver's exit follow at once with the worker still blocked,
// and 20 start/authenticate/end cycles in one process leave 20 such workers behind without a
// crash (and, in the sanitizer builds, without a report).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <security/pam_appl.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/MockIdp.h"
#include "tests/support/e2e/Drivers.h"
#include "tests/support/e2e/E2eHost.h"
#include "tests/support/e2e/IdpScript.h"

namespace qk::test::e2e {
namespace {

using ::testing::Each;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::Not;

// Longer than any run below: the held capabilities answer never comes while the driver lives.
constexpr double kCapabilitiesDelaySeconds = 300;

struct Flavour {
  const char* name;
  bool graphical;
};

std::string PrintToString(const Flavour& flavour) { return flavour.name; }

void expectNoSanitizerReport(const std::string& err) {
  for (const char* report : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                             "WARNING: ThreadSanitizer"}) {
    EXPECT_THAT(err, Not(HasSubstr(report)));
  }
}

class ResolutionRace : public ::testing::TestWithParam<Flavour> {
 protected:
  void SetUp() override {
    if (auto why = unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    if (module().empty()) GTEST_SKIP() << "this build has no " << GetParam().name << " module";
  }
  std::string module() const { return GetParam().graphical ? graphicalModule() : consoleModule(); }

  // On a private host: the capabilities request held at the mock, the adaptive check "stop",
  // then the logins in one driver process. Answers that process's run and its wall time.
  void runLogins(int count, const std::function<void(const DriverRun&, double, const MockIdp&)>& check) {
    const std::string path = module();
    const ChildResult child = runOnPrivateHost(
        {},
        [&](Host& host) {
          MockIdp idp;
          nlohmann::json capabilities = factorsRule("alice", {smsFactor()});
          capabilities["delay"] = kCapabilitiesDelaySeconds;
          idp.add(capabilities);
          // "stop" only once the login's capabilities request has reached the mock: the login
          // then always ends with that worker blocked, however the machine schedules the two.
          nlohmann::json stop = adaptiveRule("stop");
          stop["await"] = "/users/alice/factors";
          idp.add(stop);
          idp.add(noticeRule());
          Configuration configuration = mockConfiguration({idp.api()}, "v2", 5);
          configuration.lang_locale = "en_US";
          provisionConfiguration(configuration);
          provision({"loglevel", "4"});
          host.writeService("drv", driverService(path));
          std::vector<Login> logins(static_cast<size_t>(count), Login().through("drv").password("alice-password"));
          const auto start = std::chrono::steady_clock::now();
          const DriverRun run = pamDriver(logins, {}, std::chrono::seconds(150));
          const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
          check(run, seconds, idp);
        },
        std::chrono::seconds(200));
    EXPECT_TRUE(child.ok()) << child.describe();
  }
};

TEST_P(ResolutionRace, StopAnswersAtOnceAndTheDriverExitsWhileTheCapabilitiesWorkerWaits) {
  runLogins(1, [](const DriverRun& run, double seconds, const MockIdp& idp) {
    EXPECT_TRUE(run.process.ok()) << run.process.describe();
    ASSERT_EQ(run.logins.size(), 1u) << run.process.describe();
    EXPECT_EQ(run.logins[0].rc, PAM_MAXTRIES) << run.process.describe();
    // The capabilities request was made and is still held: nothing waited for it.
    EXPECT_THAT(requestPaths(idp), ::testing::Contains("GET /users/alice/factors"));
    // Far below the held answer's delay: the login did not wait for it (a loaded machine only
    // slows the rest).
    EXPECT_LT(seconds, kCapabilitiesDelaySeconds / 5) << run.process.describe();
    EXPECT_THAT(notices(idp), ::testing::ElementsAre(Notice{"cancelled", "NONE"}));
    expectNoSanitizerReport(run.process.err);
  });
}

TEST_P(ResolutionRace, TwentyCyclesInOneProcessLeaveTheirWaitingWorkersBehindWithoutACrash) {
  // With twenty logins' workers still blocked at the mock when the driver exits, LeakSanitizer's
  // stop-the-world tracer itself faults ("Tracer caught signal 11") in the ASan build. Memory
  // errors stay checked by ASan here; leaks are checked by the single-login runs.
  if (!sanitizerRuntime().empty()) ::setenv("ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0", 1);
  runLogins(20, [](const DriverRun& run, double seconds, const MockIdp& idp) {
    EXPECT_TRUE(run.process.ok()) << run.process.describe();
    ASSERT_EQ(run.logins.size(), 20u) << run.process.describe();
    std::vector<int> codes;
    for (const auto& login : run.logins) codes.push_back(login.rc);
    EXPECT_THAT(codes, Each(Eq(PAM_MAXTRIES))) << run.process.describe();
    int held = 0;
    for (const auto& path : requestPaths(idp)) held += path == "GET /users/alice/factors" ? 1 : 0;
    EXPECT_EQ(held, 20) << run.process.describe();
    EXPECT_EQ(notices(idp).size(), 20u) << run.process.describe();
    EXPECT_LT(seconds, kCapabilitiesDelaySeconds / 2) << run.process.describe();
    expectNoSanitizerReport(run.process.err);
  });
}

INSTANTIATE_TEST_SUITE_P(Modules, ResolutionRace,
                         ::testing::Values(Flavour{"console", false}, Flavour{"graphical", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qk::test::e2e
