// Cost of the settings stores as a login pays it. Every store function opens and keys its file
// anew (store key from the key file, one PBKDF2 of the key derivation, the key check), runs one
// statement and closes the file again, so the open dominates every operation:
//   qk_bench --benchmark_filter=Settings --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
// BM_SettingsLogin is the whole sequence of one login: the configuration, the log level and
// four preferences, each with its own open. BM_SettingsStatementOnly is one read on a store
// that is already open, for comparison.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "bench/BenchSupport.h"
#include "core/log/Log.h"
#include "services/settings/ConfigurationDB.h"
#include "services/settings/KeyValueDB.h"

namespace {


const char kConfiguration[] = R"({
    "conf_version": 11,
    "version": "v2",
    "platform": "linux",
    "apis": [
        {"id": "app-1", "secret": "00112233445566778899aabbccddeeff", "host": "https://idp1.example.test/realm"},
        {"id": "app-2", "secret": "ffeeddccbbaa99887766554433221100", "host": "https://idp2.example.test/realm"}
    ],
    "access_level": 0,
    "adaptive_enabled": true,
    "store_seeds": true,
    "lang_locale": "en_US",
    "user_bypass": ["svc-backup"],
    "grace_period": 3,
    "request_timeout": 30,
    "ldap_timeout": 30,
    "login_attempt_timeout": 10,
    "mfa_policies": {"user_groups": {"policy": "request_mfa", "groups": ["staff", "admins"]}}
})";

// The preferences store's open, as the preferences object does it (create mode, one owner).
class PreferencesLike : public qk::KeyValueDB {
 public:
  explicit PreferencesLike(const std::string& owner) {
    setOwner(owner);
    openStore(".ztpref", OpenMode::CreateIfMissing);
  }
};

// Both stores with their rows, as after the setup helper and a first login.
void prepareStores() {
  qk::ConfigurationDB store(qk::ConfigurationDB::OpenOrCreate);
  store.saveJsonText(kConfiguration);
  store.set_logging_level(qk::log::DEBUG);
  PreferencesLike system("");
  system.setValue("grace_period_final_time_stamp", std::string("29000000"));
  system.setValue("installed_without_idp", false);
  PreferencesLike user("alice");
  user.setValue("dont_ask_again_suggest_first_login", true);
  user.setValue("last_tick_count", std::int64_t{123456});
}

template <class Body>
void runPrepared(benchmark::State& state, Body body) {
  qk::bench::PrivateAppDataDirectory directory;
  if (!directory.ok()) {
    state.SkipWithError("no private temporary directory");
    return;
  }
  try {
    prepareStores();
    for (auto _ : state) body();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

void BM_SettingsOpenConfigurationStore(benchmark::State& state) {
  runPrepared(state, [] { qk::ConfigurationDB store(qk::ConfigurationDB::OpenExisting); });
}
BENCHMARK(BM_SettingsOpenConfigurationStore)->Unit(benchmark::kMillisecond);

void BM_SettingsGetConfiguration(benchmark::State& state) {
  runPrepared(state, [] { benchmark::DoNotOptimize(qk::getConfigurationFromPersistentStorage()); });
}
BENCHMARK(BM_SettingsGetConfiguration)->Unit(benchmark::kMillisecond);

void BM_SettingsSaveJsonText(benchmark::State& state) {
  runPrepared(state, [] {
    qk::ConfigurationDB store(qk::ConfigurationDB::OpenExisting);
    store.saveJsonText(kConfiguration);
  });
}
BENCHMARK(BM_SettingsSaveJsonText)->Unit(benchmark::kMillisecond);

void BM_SettingsGetLoggingLevel(benchmark::State& state) {
  runPrepared(state, [] { benchmark::DoNotOptimize(qk::getLoggingLevel()); });
}
BENCHMARK(BM_SettingsGetLoggingLevel)->Unit(benchmark::kMillisecond);

void BM_SettingsSetLoggingLevel(benchmark::State& state) {
  runPrepared(state, [] { qk::setLoggingLevel(qk::log::DEBUG); });
}
BENCHMARK(BM_SettingsSetLoggingLevel)->Unit(benchmark::kMillisecond);

void BM_SettingsPreferenceRead(benchmark::State& state) {
  runPrepared(state, [] { benchmark::DoNotOptimize(PreferencesLike("alice").getValue<std::int64_t>("last_tick_count")); });
}
BENCHMARK(BM_SettingsPreferenceRead)->Unit(benchmark::kMillisecond);

void BM_SettingsPreferenceExists(benchmark::State& state) {
  runPrepared(state, [] { benchmark::DoNotOptimize(PreferencesLike("").exists("installed_without_idp")); });
}
BENCHMARK(BM_SettingsPreferenceExists)->Unit(benchmark::kMillisecond);

void BM_SettingsPreferenceWrite(benchmark::State& state) {
  runPrepared(state, [] { PreferencesLike("alice").setValue("last_tick_count", std::int64_t{654321}); });
}
BENCHMARK(BM_SettingsPreferenceWrite)->Unit(benchmark::kMillisecond);

// One login: the environment's configuration, the log level, then the grace-period end, the
// install flag, the first-login answer and the bypass clock, each store call with its own open.
void BM_SettingsLogin(benchmark::State& state) {
  runPrepared(state, [] {
    benchmark::DoNotOptimize(qk::getLoggingLevel());
    benchmark::DoNotOptimize(qk::getConfigurationFromPersistentStorage());
    benchmark::DoNotOptimize(PreferencesLike("").getValue<std::string>("grace_period_final_time_stamp"));
    benchmark::DoNotOptimize(PreferencesLike("").exists("installed_without_idp"));
    benchmark::DoNotOptimize(PreferencesLike("alice").exists("dont_ask_again_suggest_first_login"));
    PreferencesLike("alice").setValue("last_tick_count", std::int64_t{654321});
  });
}
BENCHMARK(BM_SettingsLogin)->Unit(benchmark::kMillisecond);

void BM_SettingsStatementOnly(benchmark::State& state) {
  qk::bench::PrivateAppDataDirectory directory;
  if (!directory.ok()) {
    state.SkipWithError("no private temporary directory");
    return;
  }
  try {
    prepareStores();
    PreferencesLike store("alice");
    for (auto _ : state) benchmark::DoNotOptimize(store.getValue<std::int64_t>("last_tick_count"));
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK(BM_SettingsStatementOnly)->Unit(benchmark::kMicrosecond);

}  // namespace
