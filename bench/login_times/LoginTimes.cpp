// qk_login_times: how long the console module takes over a login, measured on a private host of
// the end-to-end harness (run by bench/pam_login_times, as root). Every login is pamtester under
// pam_wrapper with pam_unix first; the module's time is a login's median wall time minus the
// median of pam_permit logins run interleaved with it.
//
//   qk_login_times [--runs N] [--loglevel N|default] [--compare MODULE] [--system-bundle]
//
// Figures: the offline HOTP login (a fresh oathtool code each time, the identity provider
// stopped) beside pam_oath doing the same; the online SMS login against the mock; store opens
// per login (strace); PBKDF2 runs per login (a preloaded counter); the peak resident memory of
// one login (/usr/bin/time); the decision time with every server stalled or refused
// (request_timeout 2 s). With --compare, a console module built from another commit logs in
// interleaved with this build's, on the same stores, and each figure is given for both, with
// the ratio of their module times. With --system-bundle the module trusts the system's CA bundle
// with the test CA appended, as large a file as a real machine's, instead of the test CA alone.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/Certificates.h"
#include "tests/support/MockIdp.h"
#include "tests/support/Process.h"
#include "tests/support/e2e/Drivers.h"
#include "tests/support/e2e/E2eHost.h"

namespace qk::test::e2e {
namespace {

// The same seed is held twice because its users want different forms: oathtool -b and the mock's
// "seed" take base32, pam_oath's users file takes hex. Change both together, or pam_oath refuses
// the codes that hotp() prints.
constexpr const char* kSeed = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";  // RFC 4226's "12345678901234567890"
constexpr const char* kSeedHex = "3132333435363738393031323334353637383930";

struct Options {
  int runs = 25;
  // "default" is not a level: measure turns it into the provisioning command default-loglevel,
  // while other text is passed on as the level itself.
  std::string loglevel = "default";
  std::string compare;  // another build's console module, or empty
  bool systemBundle = false;  // trust the system's CA bundle plus the test CA
};

// Takes a copy, so the sort leaves the caller's order alone. No values give 0; an even count gives
// the mean of the middle two: {4, 1, 3, 2} sorts to 1, 2, 3, 4 and gives (2 + 3) / 2 = 2.5.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The newline is cut off because the code becomes one answer in a list. Callers pass the result as
// an argument of login(), so oathtool has finished before the clock starts and its run time stays
// out of the figures.
std::string hotp(long counter) {
  ProgramResult code = runProgram({"oathtool", "--hotp", "-b", "-c", std::to_string(counter), kSeed});
  if (code.exitCode != 0) throw std::runtime_error("oathtool: " + code.output);
  while (!code.output.empty() && code.output.back() == '\n') code.output.pop_back();
  return code.output;
}

struct Timed {
  double ms = 0;
  bool ok = false;
  // Filled only for a failed login; report() prints the first one of a series.
  std::string describe;
};

// Runs logins on one host through pamtester, with wrapper_ as the environment. The constructor
// writes the service files that the later calls name. login() records a failure in its Timed, so a
// timed series runs to its end; the strace, PBKDF2 and memory figures each cost one extra login
// and throw if it fails, since their numbers would mean nothing. The host is kept by reference and
// must outlive this object.
class Bench {
 public:
  Bench(Host& host, const Options& options) : host_(host), options_(options) {
    // LD_PRELOAD has to stay the first entry: pbkdf2Runs extends env[0] by position, not by name.
    wrapper_ = {{"LD_PRELOAD", pamWrapperLibrary()},
                {"PAM_WRAPPER", "1"},
                {"PAM_WRAPPER_SERVICE_DIR", host.serviceDir()}};
    // requisite ends the stack at a wrong password, before any second factor, and nodelay drops
    // pam_unix's pause after a failure. The permit and oath services share this line, so
    // subtracting permit leaves the cost of pam_oath's own step.
    const std::string unix = "auth requisite pam_unix.so nodelay\n";
    const std::string rest = "account required pam_permit.so\n";
    // PAM falls back to "other" for a service without a file of its own, so a mistyped service
    // name is refused instead of being timed as a success.
    host.writeService("other", "auth required pam_deny.so\naccount required pam_deny.so\n");
    host.writeService("permit", unix + "auth required pam_permit.so\n" + rest);
    host.writeService("module", pamtesterService(consoleModule()));
    if (!options.compare.empty()) host.writeService("module-old", pamtesterService(options.compare));
    usersFile_ = host.file("users.oath");
    // The dash stands for no PIN, and the last field is the starting counter. pam_oath moves that
    // counter on after an accepted code, so each login needs a new one.
    Host::writeFile(usersFile_, std::string("HOTP alice - ") + kSeedHex + " 0\n");
    ::chmod(usersFile_.c_str(), 0600);
    // The window lets a code run ahead of the file's counter: the first one sent is for counter 1
    // while the file still says 0.
    host.writeService("oath", unix + "auth required pam_oath.so usersfile=" + usersFile_ + " window=20 digits=6\n" + rest);
  }

  // The time covers the whole pamtester process, start-up included, which is why a pam_permit
  // login with the same overhead is subtracted later. The steady clock keeps adjustments of the
  // system time out of the result.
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
    // pamtester reads its answers from standard input, one line for each prompt.
    for (const auto& answer : answers) input += answer + "\n";
    // -f follows threads and child processes, whose opens would otherwise be missed. -o keeps the
    // trace in a file, apart from the pamtester output that is searched for the success line.
    const ChildResult run = runWithInput({"strace", "-f", "-qq", "-e", "trace=openat", "-o", trace, "pamtester", "-v",
                                          service, user, "authenticate"},
                                         input, wrapper_, std::chrono::seconds(60));
    if (run.out.find("successfully authenticated") == std::string::npos) {
      throw std::runtime_error("the traced login failed: " + run.describe());
    }
    std::map<std::string, int> opens;
    // Starting each store at 0 keeps one that the login did not open in the report.
    for (const char* store : {".ztconf", ".ztdata", ".ztpref"}) opens[store] = 0;
    std::istringstream lines(Host::readFile(trace));
    for (std::string line; std::getline(lines, line);) {
      if (line.find("= -1") != std::string::npos) continue;
      for (auto& [store, count] : opens) {
        // The closing quote is part of the match, as strace prints paths in quotes: .ztdata
        // counts, but a longer name such as .ztdata-journal does not.
        if (line.find("/opt/com.korvane.ztap/" + store + "\"") != std::string::npos) ++count;
      }
    }
    return opens;
  }

  // strace -c of one login: the calls made most often, with their counts, and the threads
  // started (clone3 and clone calls).
  std::string syscallSummary(const std::string& service, const std::string& user, const std::vector<std::string>& answers,
                             int top) {
    const std::string trace = host_.file("syscalls.trace");
    std::string input;
    for (const auto& answer : answers) input += answer + "\n";
    const ChildResult run = runWithInput({"strace", "-f", "-c", "-S", "calls", "-o", trace, "pamtester", "-v", service,
                                          user, "authenticate"},
                                         input, wrapper_, std::chrono::seconds(60));
    if (run.out.find("successfully authenticated") == std::string::npos) {
      throw std::runtime_error("the traced login failed: " + run.describe());
    }
    std::ostringstream out;
    std::istringstream lines(Host::readFile(trace));
    int shown = 0;
    long threads = 0;
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string first;
      fields >> first;
      // Passes over blank lines, the heading, which starts with a percent sign, and the dashed
      // rules.
      if (first.empty() || first[0] == '%' || first[0] == '-') continue;
      // "% time, seconds, usecs/call, calls, [errors,] syscall"
      std::vector<std::string> columns{first};
      for (std::string column; fields >> column;) columns.push_back(column);
      // A row has five columns, or six when some calls failed. The count is at index 3 and the
      // name last in both: in "40.00 0.000200 4 50 3 openat" they are 50 and openat.
      if (columns.size() < 5) continue;
      if (columns.back() == "total") {
        out << " total " << columns[3];
        continue;
      }
      // Only the first `top` rows are printed, most frequent first through -S calls. The thread
      // count on the next line looks at every row, so a clone3 far down the table is still
      // counted.
      if (shown++ < top) out << " " << columns.back() << " " << columns[3];
      if (columns.back() == "clone3" || columns.back() == "clone") threads += std::stol(columns[3]);
    }
    out << "; threads started " << threads;
    return out.str();
  }

  // PBKDF2 runs of 16,000 iterations in one login (tests/support/pbkdf2_count).
  int pbkdf2Runs(const std::string& service, const std::string& user, const std::vector<std::string>& answers) {
    // The name is the same for each call, so the old log is removed before the login; lines left
    // from an earlier one could be counted again.
    const std::string log = host_.file("pbkdf2.log");
    ::unlink(log.c_str());
    Environment env = wrapper_;
    // env is a copy, so the counting library is preloaded for this login alone. It joins
    // pam_wrapper's after a colon, because a second LD_PRELOAD entry could hide the first.
    env[0].second += std::string(":") + QK_PBKDF2_COUNT_LIBRARY;
    env.emplace_back("QK_PBKDF2_LOG", log);
    const PamtesterRun run = pamtester(service, user, answers, {}, env, std::chrono::seconds(60));
    if (run.result != "successfully authenticated") throw std::runtime_error("the counted login failed: " + run.describe());
    // SQLCipher's derivations and the store key cache's are both PKCS5_PBKDF2_HMAC calls.
    int runs = 0;
    std::istringstream lines(Host::readFile(log));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      long pid = 0;
      long iterations = 0;
      // A line counts when it starts with two numbers and the second is above 2: "4711 16000"
      // counts, "4711 2" does not, and a line that does not parse is passed over.
      if (fields >> pid >> iterations && iterations > 2) ++runs;
    }
    return runs;
  }

  // The peak resident memory of one login in KiB (/usr/bin/time's %M).
  long peakKib(const std::string& service, const std::string& user, const std::vector<std::string>& answers) {
    std::string input;
    for (const auto& answer : answers) input += answer + "\n";
    const ChildResult run = runWithInput({"/usr/bin/time", "-f", "peak %M", "pamtester", "-v", service, user, "authenticate"},
                                         input, wrapper_, std::chrono::seconds(60));
    // The success line is accepted from either stream.
    if (run.out.find("successfully authenticated") == std::string::npos &&
        run.err.find("successfully authenticated") == std::string::npos) {
      throw std::runtime_error("the measured login failed: " + run.describe());
    }
    // time writes its line after the login has ended, so the last match is taken. The 5 steps over
    // "peak " with its space: "peak 18432" gives 18432. Without such a line the result is -1.
    const auto at = run.err.rfind("peak ");
    return at == std::string::npos ? -1 : std::stol(run.err.substr(at + 5));
  }

  // `runs` rounds of a pam_permit login and each of `kinds`, in a rotating order.
  std::map<std::string, std::vector<Timed>> interleaved(
      const std::vector<std::pair<std::string, std::function<Timed()>>>& kinds) {
    std::map<std::string, std::vector<Timed>> times;
    std::vector<std::pair<std::string, std::function<Timed()>>> order = kinds;
    // Each round carries its own pam_permit login, so a slow spell of the machine falls on the
    // baseline as well as on the kinds measured against it.
    order.emplace_back("permit", [this] { return login("permit", "alice", {"alice-password"}); });
    for (int round = 0; round < options_.runs; ++round) {
      // Rotating before each round changes which kind goes first: with sms and permit, round one
      // runs permit, sms and round two sms, permit.
      std::rotate(order.begin(), order.begin() + 1, order.end());
      for (const auto& [name, run] : order) times[name].push_back(run());
    }
    return times;
  }

  // Failed logins are part of the median too, so read it beside the failure count that report()
  // prints.
  static double medianMs(const std::vector<Timed>& runs) {
    std::vector<double> ms;
    for (const auto& run : runs) ms.push_back(run.ms);
    return median(ms);
  }

  // `first` is written at the first failure only and stays as the caller left it when there is
  // none.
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

  // This is a difference of two medians, not a median of paired differences: 180 ms against 60 ms
  // gives 120 ms. Noise can push it to zero or below, which the ratio in measure has to allow for.
  static double moduleMs(const std::vector<Timed>& runs, const std::vector<Timed>& permit) {
    return medianMs(runs) - medianMs(permit);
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

// The CA file the module is given: the test CA alone, or (`--system-bundle`) the system's
// bundle with the test CA after it, so that each HTTP client loads a bundle of a real machine's
// size.
std::string bundleFor(Host& host, const Options& options) {
  if (!options.systemBundle) return testCertificates().caFile;
  const std::string system = Host::readFile("/etc/ssl/certs/ca-certificates.crt");
  // Going on with an empty bundle would time the test CA alone under the heading of the system
  // bundle.
  if (system.empty()) throw std::runtime_error("no system CA bundle at /etc/ssl/certs/ca-certificates.crt");
  const std::string path = host.file("system-and-test-ca.pem");
  Host::writeFile(path, system + Host::readFile(testCertificates().caFile));
  return path;
}

Configuration benchConfiguration(const std::vector<Api>& apis, int requestTimeout, const std::string& bundle) {
  Configuration configuration = mockConfiguration(apis, "v2", requestTimeout);
  configuration.lang_locale = "en_US";
  // Needed for the offline logins: the first online OATH login keeps the seed, and with the
  // identity provider stopped the codes are checked against it.
  configuration.store_seeds = true;
  configuration.ssl_certificate_path = bundle;
  return configuration;
}

// alice gets a single OATH factor and bob a single SMS factor, so their answer lists can stay
// fixed. The SMS code 123456 passes because the /otp/validate rule names no code, while alice's
// codes are checked against kSeed, the seed hotp() uses.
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

// The order matters: provisioning, one online OATH login, the SMS figures while the mock answers,
// the offline figures once it is stopped, and last the faulty servers, which need a new
// configuration. Both modules work on the same stores, so they draw codes from one moduleCounter;
// a counter for each would send codes that the other had used up.
void measure(Host& host, const Options& options) {
  Bench bench(host, options);
  long moduleCounter = 1;  // the next HOTP counter the module accepts
  long oathCounter = 1;    // pam_oath's, in its users file

  MockIdp idp;
  scriptOnlineLogins(idp);
  const std::string bundle = bundleFor(host, options);
  provisionConfiguration(benchConfiguration({idp.api()}, 5, bundle));
  if (options.loglevel == "default") {
    provision({"default-loglevel"});
  } else {
    provision({"loglevel", options.loglevel});
  }
  std::printf("log level: %s; %d runs per kind; CA file: %s\n", options.loglevel.c_str(), options.runs,
              options.systemBundle ? "the system bundle and the test CA" : "the test CA");

  // The first OATH login is checked online and stores the seed: the offline ones use it.
  const Timed first = bench.login("module", "alice", {"alice-password", "1", hotp(moduleCounter++)});
  // Every later login of alice through the module relies on the seed stored here, so a failure
  // ends the run at once.
  if (!first.ok) throw std::runtime_error("the online OATH login failed:\n" + first.describe);

  const bool compare = !options.compare.empty();
  // This build's module, then (with --compare) the other one: {label, service}.
  std::vector<std::pair<std::string, std::string>> modules = {{"", "module"}};
  if (compare) modules.emplace_back(" (compared)", "module-old");
  // Prints the ratio both ways: 100 ms for this build and 150 ms for the other give 1.50 and 0.67.
  // A module time of zero or less as divisor prints 0. The map is not const because operator[] is
  // used on it.
  const auto ratio = [&](const char* what, std::map<std::string, std::vector<Timed>>& times, const std::string& kind) {
    if (!compare) return;
    const double now = Bench::moduleMs(times[kind], times["permit"]);
    const double old = Bench::moduleMs(times[kind + "-old"], times["permit"]);
    std::printf("%-44s compared / this build %.2f (this build / compared %.2f)\n", what, now > 0 ? old / now : 0,
                old > 0 ? now / old : 0);
  };
  const std::vector<std::string> smsAnswers = {"bob-password", "1", "123456"};

  std::printf("\n== online, the mock identity provider on 127.0.0.1\n");
  std::vector<std::pair<std::string, std::function<Timed()>>> onlineKinds;
  for (const auto& [label, service] : modules) {
    // The "-old" ending is what ratio appends to find the other build's times.
    const std::string kind = service == "module" ? "sms" : "sms-old";
    // service = service makes a copy under the same name, since a C++17 lambda cannot capture a
    // structured binding directly.
    onlineKinds.emplace_back(kind, [&bench, service = service, &smsAnswers] { return bench.login(service, "bob", smsAnswers); });
  }
  auto online = bench.interleaved(onlineKinds);
  bench.report("online SMS login", online["sms"], online["permit"]);
  if (compare) bench.report("online SMS login (compared)", online["sms-old"], online["permit"]);
  ratio("online SMS login, module time", online, "sms");
  // These figures come from separate logins after the timed rounds, because running under strace
  // slows a login down.
  for (const auto& [label, service] : modules) {
    for (const auto& [store, n] : bench.storeOpens(service, "bob", smsAnswers)) {
      std::printf("store opens, online SMS login%s: %s %d\n", label.c_str(), store.c_str(), n);
    }
    std::printf("system calls, online SMS login%s:%s\n", label.c_str(),
                bench.syscallSummary(service, "bob", smsAnswers, 12).c_str());
    std::printf("PBKDF2 runs, online SMS login%s: %d\n", label.c_str(), bench.pbkdf2Runs(service, "bob", smsAnswers));
    std::printf("peak resident memory, online SMS login%s: %ld KiB\n", label.c_str(),
                bench.peakKib(service, "bob", smsAnswers));
  }

  // Has to follow the last online login; from here on a code can only be checked against the
  // stored seed.
  idp.stop();
  std::printf("\n== offline, the identity provider stopped\n");
  std::vector<std::pair<std::string, std::function<Timed()>>> offlineKinds = {
      {"pam_oath", [&] { return bench.login("oath", "alice", {"alice-password", hotp(oathCounter++)}); }},
  };
  for (const auto& [label, service] : modules) {
    // The service name doubles as the kind, so "module" and "module-old" already fit the lookup in
    // ratio.
    offlineKinds.emplace_back(service, [&, service = service] {
      return bench.login(service, "alice", {"alice-password", "1", hotp(moduleCounter++)});
    });
  }
  auto offline = bench.interleaved(offlineKinds);
  bench.report("offline HOTP login, module", offline["module"], offline["permit"]);
  if (compare) bench.report("offline HOTP login, module (compared)", offline["module-old"], offline["permit"]);
  bench.report("offline HOTP login, pam_oath", offline["pam_oath"], offline["permit"]);
  std::printf("%-44s median %7.1f ms\n", "pam_unix + pam_permit", Bench::medianMs(offline["permit"]));
  ratio("offline HOTP login, module time", offline, "module");
  for (const auto& [label, service] : modules) {
    // Each of the four measurements is a complete login and uses up a code, hence the counter step
    // in every call.
    for (const auto& [store, n] : bench.storeOpens(service, "alice", {"alice-password", "1", hotp(moduleCounter++)})) {
      std::printf("store opens, offline HOTP login%s: %s %d\n", label.c_str(), store.c_str(), n);
    }
    std::printf("system calls, offline HOTP login%s:%s\n", label.c_str(),
                bench.syscallSummary(service, "alice", {"alice-password", "1", hotp(moduleCounter++)}, 12).c_str());
    std::printf("PBKDF2 runs, offline HOTP login%s: %d\n", label.c_str(),
                bench.pbkdf2Runs(service, "alice", {"alice-password", "1", hotp(moduleCounter++)}));
    std::printf("peak resident memory, offline HOTP login%s: %ld KiB\n", label.c_str(),
                bench.peakKib(service, "alice", {"alice-password", "1", hotp(moduleCounter++)}));
  }

  std::printf("\n== every server stalled or refused, request_timeout 2 s (offline HOTP follows)\n");
  MockIdpOptions stalled;
  stalled.fault = Fault::StallHandshake;
  MockIdpOptions silent;
  silent.fault = Fault::NoAnswer;
  MockIdpOptions closed;
  closed.fault = Fault::Closed;
  // The three mocks live to the end of the function, as the logins below are pointed at their
  // addresses.
  const MockIdp stall(stalled);
  const MockIdp noAnswer(silent);
  const MockIdp refused(closed);
  // The first setup gives the module three servers that fail in different ways, the second only
  // the refusing one, which shows how much of the decision time is spent waiting.
  const std::vector<std::pair<std::string, std::vector<Api>>> setups = {
      {"stalled (handshake, no answer) and refused", {stall.api(), noAnswer.api(), refused.api()}},
      {"refused only", {refused.api()}},
  };
  for (const auto& [name, apis] : setups) {
    // Must come before the logins of its setup, which read the servers and the 2 s limit from the
    // stored configuration. The HOTP counter is not reset and goes on from the offline part.
    provisionConfiguration(benchConfiguration(apis, 2, bundle));
    std::vector<std::pair<std::string, std::function<Timed()>>> kinds;
    for (const auto& [label, service] : modules) {
      kinds.emplace_back(service == "module" ? "decision" : "decision-old", [&, service = service] {
        return bench.login(service, "alice", {"alice-password", "1", hotp(moduleCounter++)});
      });
    }
    auto times = bench.interleaved(kinds);
    bench.report("servers " + name, times["decision"], times["permit"]);
    if (compare) bench.report("servers " + name + " (compared)", times["decision-old"], times["permit"]);
  }
}

}  // namespace
}  // namespace qk::test::e2e

int main(int argc, char** argv) {
  using namespace qk::test::e2e;
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option that takes a value matches only if another argument follows, so a trailing --runs
    // ends in the usage message.
    if (arg == "--runs" && i + 1 < argc) {
      options.runs = std::stoi(argv[++i]);
    } else if (arg == "--loglevel" && i + 1 < argc) {
      options.loglevel = argv[++i];
    } else if (arg == "--compare" && i + 1 < argc) {
      options.compare = argv[++i];
    } else if (arg == "--system-bundle") {
      options.systemBundle = true;
    } else {
      std::fprintf(stderr,
                   "usage: qk_login_times [--runs N] [--loglevel N|default] [--compare MODULE] [--system-bundle]\n");
      return 2;
    }
  }
  // Checked before any host is set up. Exit status 2 means that nothing was measured, 1 that the
  // measuring itself failed.
  if (const std::string why = unavailableReason(); !why.empty()) {
    std::fprintf(stderr, "qk_login_times: %s\n", why.c_str());
    return 2;
  }
  if (consoleModule().empty()) {
    std::fprintf(stderr, "qk_login_times: this build has no console module\n");
    return 2;
  }
  HostOptions host;
  // The SMS logins need bob as a real account, because pam_unix checks his password first.
  host.accounts.push_back({"bob", "bob-password", 1001, "/tmp"});
  const qk::test::ChildResult child = runOnPrivateHost(
      host, [&](Host& h) { measure(h, options); }, std::chrono::minutes(20));
  // The figures are printed before the result is checked, so those gathered ahead of a failure
  // still appear.
  std::fputs(child.out.c_str(), stdout);
  if (!child.ok()) {
    std::fprintf(stderr, "%s\n", child.describe().c_str());
    return 1;
  }
  return 0;
}
