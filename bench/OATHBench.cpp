// The cost of an offline TOTP check: a code that matches nothing in a 9-code window (30-second
// steps, 2 minutes of drift), which is the most a wrong code costs. Shown beside oathtool's own
// cost per code, measured as (time of -w 100000 - time of -w 0) / 100000, and their ratio.
//
//   qk_bench --benchmark_filter=OATH

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "records/OATHSettings.h"

extern char** environ;

namespace {

const std::string kSeed = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
constexpr int64_t kNow = 1111111111;
constexpr double kWindowCodes = 9;

// Seconds one oathtool run takes, its output going to /dev/null; negative when it cannot run.
double oathtoolSeconds(const std::string& window) {
    std::vector<std::string> args = {"oathtool", "--totp", "-b", "-d", "6", "-s", "30s",
                                     "-N",       "@" + std::to_string(kNow), "-w", window, kSeed};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, "/usr/bin/oathtool", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// oathtool's nanoseconds per code, the best of five measurements; negative without oathtool.
double oathtoolNanosPerCode() {
    double best = -1;
    for (int i = 0; i < 5; ++i) {
        const double many = oathtoolSeconds("100000");
        const double one = oathtoolSeconds("0");
        if (many < 0 || one < 0) return -1;
        const double perCode = (many - one) / 100000 * 1e9;
        if (best < 0 || perCode < best) best = perCode;
    }
    return best;
}

void BM_OATHTotpWindowNoMatch(benchmark::State& state) {
    qk::bench::quietLog();
    const qk::OATHSettings settings(kSeed, 30, 2, 6, "cap", "totp");
    // A code none of the nine steps has.
    const qk::SecureBuffer code(std::string_view("000000"));
    bool matched = true;
    int64_t counter = 0;
    if (settings.validateTOTP(kNow, code, matched, counter) != 0 || matched) {
        state.SkipWithError("the probe code matches or fails");
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        benchmark::DoNotOptimize(settings.validateTOTP(kNow, code, matched, counter));
        benchmark::DoNotOptimize(matched);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double codes = static_cast<double>(state.iterations()) * kWindowCodes;
    const double oursNanos = seconds / codes * 1e9;
    state.counters["codes_per_s"] = codes / seconds;
    state.counters["ns_per_code"] = oursNanos;
    static const double oathtoolNanos = oathtoolNanosPerCode();
    if (oathtoolNanos > 0) {
        state.counters["oathtool_ns_per_code"] = oathtoolNanos;
        state.counters["ratio_to_oathtool"] = oursNanos / oathtoolNanos;
    }
}
BENCHMARK(BM_OATHTotpWindowNoMatch);

}  // namespace
