// qk_login_times: how long the console module takes over a login, measured on a private host of
// the end-to-end harness (run by bench/pam_login_times, as root). Every login is pamtester under
// pam_wrapper with pam_unix first; the module's time is a login's median wall time minus the
// median of pam_permit logins run interleaved with it.
//
//   qk_login_times [--runs N] [--loglevel N|default]
//
// Figures: the offline HOTP login (a fresh oathtool code each time, the identity provider
// stopped) beside pam_oath doing the same; the online SMS login against the mock; store opens
// per login (strace); the decision time with every server stalled or refused
// (request_timeout 2 s).

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/MockIdp.h"
#include "tests/support/Process.h"
#include "tests/support/e2e/Drivers.h"
#include "tests/support/e2e/E2eHost.h"

namespace qk::test::e2e {
namespace {

constexpr const char* kSeed = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";  // RFC 4226's "12345678901234567890"
constexpr const char* kSeedHex = "3132333435363738393031323334353637383930";

struct Options {
  int runs = 25;
  std::string loglevel = "default";
};

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string hotp(long counter) {
  ProgramResult code = runProgram({"oathtool", "--hotp", "-b", "-c", std::to_string(counter), kSeed});
  if (code.exitCode != 0) throw std::runtime_error("oathtool: " + code.output);
  while (!code.output.empty() && code.output.back() == '\n') code.output.pop_back();
  return code.output;
}

struct Timed {
  double ms = 0;
  bool ok = false;
  std::string describe;
};

class Bench {
 public:
  Bench(Host& host, const Options& options) : host_(host), options_(options) {
    wrapper_ = {{"LD_PRELOAD", pamWrapperLibrary()},
                {"PAM_WRAPPER", "1"},
                {"PAM_WRAPPER_SERVICE_DIR", host.serviceDir()}};
    const std::string unix = "auth requisite pam_unix.so nodelay\n";
    const std::string rest = "account required pam_permit.so\n";
    host.writeService("other", "auth required pam_deny.so\naccount required pam_deny.so\n");
    host.writeService("permit", unix + "auth required pam_permit.so\n" + rest);
    host.writeService("module", pamtesterService(consoleModule()) );
    usersFile_ = host.file("users.oath");
    Host::writeFile(usersFile_, std::string("HOTP alice - ") + kSeedHex + " 0\n");
    ::chmod(usersFile_.c_str(), 0600);
    host.writeService("oath", unix + "auth required pam_oath.so usersfile=" + usersFile_ + " window=20 digits=6\n" + rest);
  }

  Timed login(const std::string& service, const std::string& user, const std::vector<std::string>& answers) {
    const auto start = std::chrono::steady_clock::now();
    const PamtesterRun run = pamtester(service, user, answers, {}, wrapper_, std::chrono::seconds(60));
    Timed timed;
    timed.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    timed.ok = run.result == "successfully authenticated";
    if (!timed.ok) timed.describe = run.describe();
    return timed;
  }

  // The openat calls of one login per store file (successful ones only).
  std::map<std::string, int> storeOpens(const std::string& service, const std::string& user,
                                        const std::vector<std::string>& answers) {
    const std::string trace = host_.file("openat.trace");
    std::string input;
    for (const auto& answer : answers) input += answer + "\n";
    const ChildResult run = runWithInput({"strace", "-f", "-qq", "-e", "trace=openat", "-o", trace, "pamtester", "-v",
                                          service, user, "authenticate"},
                                         input, wrapper_, std::chrono::seconds(60));
    if (run.out.find("successfully authenticated") == std::string::npos) {
      throw std::runtime_error("the traced login failed: " + run.describe());
    }
    std::map<std::string, int> opens;
    for (const char* store : {".ztconf", ".ztdata", ".ztpref"}) opens[store] = 0;
    std::istringstream lines(Host::readFile(trace));
    for (std::string line; std::getline(lines, line);) {
      if (line.find("= -1") != std::string::npos) continue;
      for (auto& [store, count] : opens) {
        if (line.find("/opt/com.korvane.ztap/" + store + "\"") != std::string::npos) ++count;
      }
    }
    return opens;
  }

  // `runs` rounds of a pam_permit login and each of `kinds`, in a rotating order.
  std::map<std::string, std::vector<Timed>> interleaved(
      const std::vector<std::pair<std::string, std::function<Timed()>>>& kinds) {
    std::map<std::string, std::vector<Timed>> times;
    std::vector<std::pair<std::string, std::function<Timed()>>> order = kinds;
    order.emplace_back("permit", [this] { return login("permit", "alice", {"alice-password"}); });
    for (int round = 0; round < options_.runs; ++round) {
      std::rotate(order.begin(), order.begin() + 1, order.end());
      for (const auto& [name, run] : order) times[name].push_back(run());
    }
    return times;
  }

  static double medianMs(const std::vector<Timed>& runs) {
    std::vector<double> ms;
    for (const auto& run : runs) ms.push_back(run.ms);
    return median(ms);
  }

  static int failures(const std::vector<Timed>& runs, std::string& first) {
    int n = 0;
    for (const auto& run : runs) {
      if (!run.ok) {
        if (n == 0) first = run.describe;
        ++n;
      }
    }
    return n;
  }

  void report(const std::string& what, const std::vector<Timed>& runs, const std::vector<Timed>& permit) {
    std::string first;
    const int failed = failures(runs, first);
    std::printf("%-44s median %7.1f ms, minus pam_permit %7.1f ms  (%zu runs, %d failed)\n", what.c_str(),
                medianMs(runs), medianMs(runs) - medianMs(permit), runs.size(), failed);
    if (failed > 0) std::printf("  first failure:\n%s\n", first.c_str());
  }

  std::map<std::string, std::string> wrapperVariables() const {
    std::map<std::string, std::string> out;
    for (const auto& [name, value] : wrapper_) out[name] = value;
    return out;
  }

 private:
  Host& host_;
  Options options_;
  Environment wrapper_;
  std::string usersFile_;
};

Configuration benchConfiguration(const std::vector<Api>& apis, int requestTimeout) {
  Configuration configuration = mockConfiguration(apis, "v2", requestTimeout);
  configuration.lang_locale = "en_US";
  configuration.store_seeds = true;
  return configuration;
}

void scriptOnlineLogins(const MockIdp& idp) {
  idp.add({{"method", "GET"},
           {"path", "/users/alice/factors"},
           {"json", {{"status", "found"},
                     {"factors", {{{"id", "oath1"}, {"value", "Token oath1"}, {"type", "oath"}, {"tokentype", "hotp"}}}}}}});
  idp.add({{"method", "GET"},
           {"path", "/users/bob/factors"},
           {"json", {{"status", "found"}, {"factors", {{{"id", "sms1"}, {"value", "+15550001"}, {"type", "sms"}}}}}}});
  idp.add({{"method", "POST"}, {"path", "/adaptauth"},
           {"json", {{"status", "TwoFactor"}, {"message", "ask"}, {"suggested_action", "2ndfactor"}}}});
  idp.add({{"method", "POST"}, {"path", "/auth"}, {"json", {{"status", "success"}, {"message", "sent"}}}});
  idp.add({{"method", "POST"}, {"path", "/otp/validate"}, {"json", {{"status", "valid"}, {"message", "ok"}}}});
  idp.add({{"method", "POST"}, {"path", "/authenticated"}, {"json", {{"status", "success"}}}});
  idp.control({{"op", "oath"}, {"user", "alice"}, {"factor_id", "oath1"}, {"seed", kSeed}, {"tokentype", "hotp"},
               {"counter", 0}, {"offset", 10}});
}

void measure(Host& host, const Options& options) {
  Bench bench(host, options);
  long moduleCounter = 1;  // the next HOTP counter the module accepts
  long oathCounter = 1;    // pam_oath's, in its users file

  MockIdp idp;
  scriptOnlineLogins(idp);
  provisionConfiguration(benchConfiguration({idp.api()}, 5));
  if (options.loglevel == "default") {
    provision({"default-loglevel"});
  } else {
    provision({"loglevel", options.loglevel});
  }
  std::printf("log level: %s; %d runs per kind\n", options.loglevel.c_str(), options.runs);

  // The first OATH login is checked online and stores the seed: the offline ones use it.
  const Timed first = bench.login("module", "alice", {"alice-password", "1", hotp(moduleCounter++)});
  if (!first.ok) throw std::runtime_error("the online OATH login failed:\n" + first.describe);

  std::printf("\n== online, the mock identity provider on 127.0.0.1\n");
  auto online = bench.interleaved({{"sms", [&] { return bench.login("module", "bob", {"bob-password", "1", "123456"}); }}});
  bench.report("online SMS login", online["sms"], online["permit"]);
  for (const auto& [store, n] : bench.storeOpens("module", "bob", {"bob-password", "1", "123456"})) {
    std::printf("store opens, online SMS login: %s %d\n", store.c_str(), n);
  }

  idp.stop();
  std::printf("\n== offline, the identity provider stopped\n");
  auto offline = bench.interleaved({
      {"module", [&] { return bench.login("module", "alice", {"alice-password", "1", hotp(moduleCounter++)}); }},
      {"pam_oath", [&] { return bench.login("oath", "alice", {"alice-password", hotp(oathCounter++)}); }},
  });
  bench.report("offline HOTP login, module", offline["module"], offline["permit"]);
  bench.report("offline HOTP login, pam_oath", offline["pam_oath"], offline["permit"]);
  std::printf("%-44s median %7.1f ms\n", "pam_unix + pam_permit", Bench::medianMs(offline["permit"]));
  for (const auto& [store, n] :
       bench.storeOpens("module", "alice", {"alice-password", "1", hotp(moduleCounter++)})) {
    std::printf("store opens, offline HOTP login: %s %d\n", store.c_str(), n);
  }

  std::printf("\n== every server stalled or refused, request_timeout 2 s (offline HOTP follows)\n");
  MockIdpOptions stalled;
  stalled.fault = Fault::StallHandshake;
  MockIdpOptions silent;
  silent.fault = Fault::NoAnswer;
  MockIdpOptions closed;
  closed.fault = Fault::Closed;
  const MockIdp stall(stalled);
  const MockIdp noAnswer(silent);
  const MockIdp refused(closed);
  const std::vector<std::pair<std::string, std::vector<Api>>> setups = {
      {"stalled (handshake, no answer) and refused", {stall.api(), noAnswer.api(), refused.api()}},
      {"refused only", {refused.api()}},
  };
  for (const auto& [name, apis] : setups) {
    provisionConfiguration(benchConfiguration(apis, 2));
    auto times = bench.interleaved(
        {{"decision", [&] { return bench.login("module", "alice", {"alice-password", "1", hotp(moduleCounter++)}); }}});
    bench.report("servers " + name, times["decision"], times["permit"]);
  }
}

}  // namespace
}  // namespace qk::test::e2e

int main(int argc, char** argv) {
  using namespace qk::test::e2e;
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) {
      options.runs = std::stoi(argv[++i]);
    } else if (arg == "--loglevel" && i + 1 < argc) {
      options.loglevel = argv[++i];
    } else {
      std::fprintf(stderr, "usage: qk_login_times [--runs N] [--loglevel N|default]\n");
      return 2;
    }
  }
  if (const std::string why = unavailableReason(); !why.empty()) {
    std::fprintf(stderr, "qk_login_times: %s\n", why.c_str());
    return 2;
  }
  if (consoleModule().empty()) {
    std::fprintf(stderr, "qk_login_times: this build has no console module\n");
    return 2;
  }
  HostOptions host;
  host.accounts.push_back({"bob", "bob-password", 1001, "/tmp"});
  const qk::test::ChildResult child = runOnPrivateHost(
      host, [&](Host& h) { measure(h, options); }, std::chrono::minutes(20));
  std::fputs(child.out.c_str(), stdout);
  if (!child.ok()) {
    std::fprintf(stderr, "%s\n", child.describe().c_str());
    return 1;
  }
  return 0;
}
