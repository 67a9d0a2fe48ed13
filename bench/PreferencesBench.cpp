// Cost of each preferences store operation. Every caller builds a Preferences for one operation,
// so what a caller pays is BM_PreferencesOpen (the store key, the keyed open and its key
// derivation) plus the operation on the open object:
//   qk_bench --benchmark_filter=Preferences
// The file lives in a private temporary directory (working-directory mode), never the host's.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "bench/BenchSupport.h"
#include "core/fs/Files.h"
#include "services/settings/Preferences.h"

namespace {

// A private application-data directory (see BenchSupport.h) holding a filled preferences store.
class PrivatePreferencesDirectory {
 public:
  PrivatePreferencesDirectory() {
    ok_ = directory_.ok();
    if (!ok_) return;
    try {
      // A store of a busy host: a few system rows and a handful of rows for 200 users.
      qk::Preferences system("");
      system.setValue("grace_period_final_time_stamp", std::string("28000000"));
      system.setValue("installed_without_idp", true);
      for (int u = 0; u < 200; ++u) {
        qk::Preferences user("user" + std::to_string(u));
        user.setValue("last_tick_count", std::int64_t{1000 + u});
        user.setValue("dont_ask_again_suggest_first_login", true);
        user.SetLastUsedAuthenticationMethod(qk::AuthenticationMethod::Password);
      }
    } catch (const std::exception&) {
      ok_ = false;
    }
  }
  PrivatePreferencesDirectory(const PrivatePreferencesDirectory&) = delete;
  PrivatePreferencesDirectory& operator=(const PrivatePreferencesDirectory&) = delete;
  bool ok() const { return ok_; }

 private:
  qk::bench::PrivateAppDataDirectory directory_;
  bool ok_ = false;
};

const std::string kUser = "user100";

// Runs `op` on one open store object per iteration batch; the open is outside the timing.
template <class Op>
void onOpenStore(benchmark::State& state, const std::string& owner, Op op) {
  PrivatePreferencesDirectory directory;
  if (!directory.ok()) {
    state.SkipWithError("no private preferences store");
    return;
  }
  qk::Preferences prefs(owner);
  for (auto _ : state) op(prefs);
}

void BM_PreferencesOpen(benchmark::State& state) {
  PrivatePreferencesDirectory directory;
  if (!directory.ok()) {
    state.SkipWithError("no private preferences store");
    return;
  }
  for (auto _ : state) {
    qk::Preferences prefs(kUser);
    benchmark::DoNotOptimize(&prefs);
  }
}
BENCHMARK(BM_PreferencesOpen)->Unit(benchmark::kMillisecond);

void BM_PreferencesCreateFile(benchmark::State& state) {
  PrivatePreferencesDirectory directory;
  if (!directory.ok()) {
    state.SkipWithError("no private preferences store");
    return;
  }
  const std::string path = qk::getApplicationDataFilePath(qk::preferencesDBFileName);
  for (auto _ : state) {
    state.PauseTiming();
    for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((path + suffix).c_str());
    state.ResumeTiming();
    qk::Preferences prefs("");  // creates the file: privileges and schema
  }
}
BENCHMARK(BM_PreferencesCreateFile)->Unit(benchmark::kMillisecond);

void BM_PreferencesGetInt64(benchmark::State& state) {
  onOpenStore(state, kUser, [](qk::Preferences& p) {
    benchmark::DoNotOptimize(p.getValue<std::int64_t>("last_tick_count"));
  });
}
BENCHMARK(BM_PreferencesGetInt64);

void BM_PreferencesGetText(benchmark::State& state) {
  onOpenStore(state, "", [](qk::Preferences& p) {
    benchmark::DoNotOptimize(p.getValue<std::string>("grace_period_final_time_stamp"));
  });
}
BENCHMARK(BM_PreferencesGetText);

void BM_PreferencesGetMissing(benchmark::State& state) {
  // The not-found exception, which builds and logs its message (logging is off here).
  onOpenStore(state, kUser, [](qk::Preferences& p) {
    try {
      p.getValue<std::int64_t>("never_written");
    } catch (const qk::KeyValueDBException&) {
    }
  });
}
BENCHMARK(BM_PreferencesGetMissing);

void BM_PreferencesExists(benchmark::State& state) {
  onOpenStore(state, kUser, [](qk::Preferences& p) { benchmark::DoNotOptimize(p.exists("last_tick_count")); });
}
BENCHMARK(BM_PreferencesExists);

void BM_PreferencesSetInt64(benchmark::State& state) {
  std::int64_t value = 0;
  onOpenStore(state, kUser, [&value](qk::Preferences& p) { p.setValue("last_tick_count", ++value); });
}
BENCHMARK(BM_PreferencesSetInt64);

void BM_PreferencesSetText(benchmark::State& state) {
  onOpenStore(state, "", [](qk::Preferences& p) {
    p.setValue("grace_period_final_time_stamp", std::string("28010080"));
  });
}
BENCHMARK(BM_PreferencesSetText);

void BM_PreferencesSetBool(benchmark::State& state) {
  onOpenStore(state, kUser, [](qk::Preferences& p) { p.setValue("dont_ask_again_suggest_first_login", true); });
}
BENCHMARK(BM_PreferencesSetBool);

void BM_PreferencesRemove(benchmark::State& state) {
  onOpenStore(state, kUser, [](qk::Preferences& p) {
    p.setValue("scratch", true);
    p.remove("scratch");
  });
}
BENCHMARK(BM_PreferencesRemove);

void BM_PreferencesRemoveForAllUsers(benchmark::State& state) {
  // Nothing to delete: the cost of the statement on a table of 600 rows.
  onOpenStore(state, "", [](qk::Preferences& p) { p.RemoveForAllUsers("login_attempts"); });
}
BENCHMARK(BM_PreferencesRemoveForAllUsers);

void BM_PreferencesLastUsedMethod(benchmark::State& state) {
  onOpenStore(state, kUser, [](qk::Preferences& p) {
    p.SetLastUsedAuthenticationMethod(qk::AuthenticationMethod::Smartcard);
    benchmark::DoNotOptimize(p.GetLastUsedAuthenticationMethod());
  });
}
BENCHMARK(BM_PreferencesLastUsedMethod);

void BM_PreferencesDBExists(benchmark::State& state) {
  PrivatePreferencesDirectory directory;
  if (!directory.ok()) {
    state.SkipWithError("no private preferences store");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(qk::preferencesDBExists());
}
BENCHMARK(BM_PreferencesDBExists);

// What one caller pays for one read: open, key, select, close.
void BM_PreferencesOpenAndGet(benchmark::State& state) {
  PrivatePreferencesDirectory directory;
  if (!directory.ok()) {
    state.SkipWithError("no private preferences store");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(qk::Preferences(kUser).getValue<std::int64_t>("last_tick_count"));
  }
}
BENCHMARK(BM_PreferencesOpenAndGet)->Unit(benchmark::kMillisecond);

}  // namespace
