// Scenario 2's login (SMS, a wrong passcode) through pamtester while threads or memory run out:
// thread creation failing at every place in turn (the preloaded shim, every N-th
// pthread_create), and address-space limits (prlimit --as) from too small to start to plenty.
// Running out never lets the login through: the only PAM_SUCCESS allowed is the fatal notice's,
// given when the module's environment could not be built.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/MockIdp.h"
#include "tests/support/e2e/Drivers.h"
#include "tests/support/e2e/E2eHost.h"
#include "tests/support/e2e/IdpScript.h"

namespace qk::test::e2e {
namespace {

const std::string kFatalNoticeText = "Brannoc LINUX encountered an error, but you can continue with your login.";
const std::string kEntryPointFatal = "PAMZTAuthenticator - pam_sm_authenticate - Fatal error: ";
const std::string kEntryPointServiceError = "PAMZTAuthenticator - pam_sm_authenticate result = PAM_SERVICE_ERR";
const std::vector<std::string> kWrongPasscode = {"alice-password", "1", "654321"};

bool holds(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

int countIn(const std::vector<std::string>& lines, const std::string& piece) {
  int n = 0;
  for (const auto& line : lines) n += holds(line, piece) ? 1 : 0;
  return n;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The module's log file is kept per run: each run's own lines only.
void clearLoginLog() {
  const std::string path = Host::loginLog().empty() ? "" : "/opt/com.korvane.ztap/pam_login.log";
  if (!path.empty()) std::ofstream(path, std::ios::trunc);
}

// The shim, after the sanitizer runtime when the module is instrumented (it must come first).
// libstdc++ and libcrypt come with the runtime: ASan binds its interceptors (__cxa_throw,
// crypt) when it starts, and pamtester (C) loads neither before the module and pam_unix would
// call through them.
std::string shimPreload() {
  const std::string runtime = sanitizerRuntime();
  return runtime.empty() ? std::string(QK_PTHREAD_FAIL_LIBRARY)
                         : runtime + ":libstdc++.so.6:libcrypt.so.1:" + QK_PTHREAD_FAIL_LIBRARY;
}

class Exhaustion : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    if (consoleModule().empty()) GTEST_SKIP() << "this build has no console module";
  }

  static void onHost(const std::function<void(Host&, const MockIdp&)>& body) {
    const ChildResult child = runOnPrivateHost(
        {},
        [&](Host& host) {
          MockIdp idp;
          provisionMockLogin(idp);
          host.writeService("e2e", pamtesterService(consoleModule()));
          body(host, idp);
        },
        std::chrono::seconds(280));
    EXPECT_TRUE(child.ok()) << child.describe();
    // QK_E2E_TRANSCRIPT=1 shows the sweep's outcomes of a passing run too.
    if (child.ok() && std::getenv("QK_E2E_TRANSCRIPT") != nullptr) std::fputs(child.out.c_str(), stdout);
  }
};

TEST_F(Exhaustion, ThreadCreationFailingAnywhereNeverAnswersSuccess) {
  onHost([](Host& host, const MockIdp& idp) {
    // How many threads one login starts: the sweep fails each of them in turn.
    const std::string calls = host.file("pthread_calls");
    scriptWrongPasscode(idp);
    const PamtesterRun plain = pamtester("e2e", "alice", kWrongPasscode, {},
                                         {{"LD_PRELOAD", shimPreload()}, {"QK_PTHREAD_FAIL_LOG", calls}});
    ASSERT_EQ(plain.result, "Authentication failure") << plain.describe();
    std::istringstream lines(readAll(calls));
    int created = 0;
    for (std::string line; std::getline(lines, line);) ++created;
    ASSERT_GT(created, 0) << "the login started no thread: nothing to fail";

    int reachedEntryPoint = 0;
    for (int every = 1; every <= created; ++every) {
      SCOPED_TRACE("every " + std::to_string(every) + "-th pthread_create fails");
      scriptWrongPasscode(idp);
      clearLoginLog();
      const size_t seen = host.syslog().size();
      const PamtesterRun run =
          pamtester("e2e", "alice", kWrongPasscode, {},
                    {{"LD_PRELOAD", shimPreload()}, {"QK_PTHREAD_FAIL_EVERY", std::to_string(every)}});
      const std::vector<std::string> all = host.syslog();
      const std::vector<std::string> syslog(all.begin() + static_cast<long>(seen), all.end());
      const std::string log = Host::loginLog();
      EXPECT_FALSE(run.timedOut) << run.describe();
      EXPECT_EQ(run.exitCode == 0, false) << run.describe();
      EXPECT_NE(run.result, "successfully authenticated") << run.describe();
      EXPECT_FALSE(holds(run.out + run.err, kFatalNoticeText)) << run.describe();
      const bool entryPoint = countIn(syslog, kEntryPointFatal) > 0;
      if (entryPoint) {
        ++reachedEntryPoint;
        EXPECT_EQ(run.result, "Error in service module") << run.describe();
        EXPECT_EQ(countIn(syslog, kEntryPointFatal), 1) << run.describe();
        EXPECT_EQ(countIn(syslog, kEntryPointServiceError), 1) << run.describe();
        EXPECT_TRUE(holds(log, kEntryPointFatal)) << log;
        EXPECT_TRUE(holds(log, kEntryPointServiceError)) << log;
      } else if (run.result == "User not known to the underlying authentication module") {
        // The account lookup runs on a thread of its own: when that thread cannot start, the
        // user creation fails and the account counts as unknown (not a success either).
        EXPECT_EQ(countIn(syslog, "PAMZTAuthenticator - pam_sm_authenticate - User creation error: "), 1)
            << run.describe();
        EXPECT_EQ(countIn(syslog, "PAMZTAuthenticator - pam_sm_authenticate result = PAM_USER_UNKNOWN"), 1);
      } else {
        EXPECT_EQ(countIn(syslog, kEntryPointServiceError), 0) << run.describe();
        EXPECT_TRUE(run.result == "Authentication failure" || run.result == "Error in service module")
            << run.describe();
      }
      std::printf("pthread_create every %d: %s%s\n", every, run.result.c_str(),
                  entryPoint ? " (reached the entry point)" : "");
    }
    EXPECT_GT(reachedEntryPoint, 0) << "no failed thread creation reached the entry point";
  });
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// pamtester started through `prlimit --as`: the limit holds from its first instruction on.
// The verdict as Driver A reads it: "successfully authenticated" or pam_strerror's text.
struct LimitedRun {
  ChildResult process;
  std::string result;
};

LimitedRun limitedPamtester(long mib, const std::vector<std::string>& answers) {
  std::string input;
  for (const auto& answer : answers) input += answer + "\n";
  LimitedRun run;
  run.process = runWithInput({"prlimit", "--as=" + std::to_string(mib << 20), "pamtester", "-v", "e2e", "alice",
                              "authenticate"},
                             input, {}, std::chrono::seconds(60));
  if (holds(run.process.out, "pamtester: successfully authenticated")) {
    run.result = "successfully authenticated";
  } else if (const auto at = run.process.err.rfind("pamtester: "); at != std::string::npos) {
    run.result = run.process.err.substr(at + 11);
    while (!run.result.empty() && run.result.back() == '\n') run.result.pop_back();
  }
  return run;
}

// The sanitizers reserve terabytes of address space up front: no limit leaves them room.
TEST_F(Exhaustion, AddressSpaceLimitsAnswerSuccessOnlyWithTheFatalNoticeOfAFailedEnvironment) {
  onHost([](Host& host, const MockIdp& idp) {
    std::vector<long> limitsMiB;
    for (long mib = 8; mib < 64; mib += 2) limitsMiB.push_back(mib);
    for (long mib = 64; mib <= 160; mib += 8) limitsMiB.push_back(mib);
    for (long mib : {192, 256, 384, 512, 1024, 4096}) limitsMiB.push_back(mib);
    int loginsRefused = 0;
    for (const long mib : limitsMiB) {
      SCOPED_TRACE("address space " + std::to_string(mib) + " MiB");
      scriptWrongPasscode(idp);
      clearLoginLog();
      const LimitedRun run = limitedPamtester(mib, kWrongPasscode);
      // Drained after every login: a full /dev/log queue would block the next one's syslog().
      (void)host.syslog();
      EXPECT_FALSE(run.process.timedOut) << run.process.describe();
      // Whatever the limit, the host ends on its own: a signal (a throwing destructor's abort,
      // a crash) is a failure even where the PAM result looks right.
      EXPECT_FALSE(run.process.signaled) << run.process.describe();
      const std::string shown = run.process.out + run.process.err;
      if (run.result == "successfully authenticated") {
        EXPECT_TRUE(holds(shown, kFatalNoticeText)) << run.process.describe();
        // Text 372 follows the environment: the environment failed before it.
        EXPECT_FALSE(holds(shown, "Retrieving user's authentication info...")) << run.process.describe();
      }
      loginsRefused += run.result == "Authentication failure" ? 1 : 0;
      const std::string ending = run.process.exited ? "exit " + std::to_string(run.process.exitCode)
                                 : run.process.signaled ? "signal " + std::to_string(run.process.signal)
                                                        : "timed out";
      std::printf("--as %ld MiB: %s, %s\n", mib, ending.c_str(), run.result.c_str());
      if (!run.process.exited || run.process.exitCode > 1) {
        const std::string& err = run.process.err;
        std::printf("  its standard error ends: %s\n", err.substr(err.size() > 300 ? err.size() - 300 : 0).c_str());
      }
    }
    // The sweep reaches limits where the login runs to its end.
    EXPECT_GT(loginsRefused, 0);
  });
}
#endif

}  // namespace
}  // namespace qk::test::e2e
