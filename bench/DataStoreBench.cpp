// Cost of opening the datastore for one operation, as every caller does: the path, the store
// key (read from the key file on every open), the keyed open with its key check and the read of
// the schema version. Against it, the bare keyed open of the same file on SQLite directly with
// a key computed once (as in SqliteBench.cpp). The key derivation dominates both; the datastore
// should stay within 5 % of the bare open. Run with repetitions and compare the medians:
//   qk_bench --benchmark_filter=DataStoreOpen --benchmark_repetitions=10 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <string>

#include "bench/BenchSupport.h"
#include "core/fs/Files.h"
#include "core/util/SecureBuffer.h"
#include "storage/DataStore.h"
#include "storage/MasterKey.h"

namespace {

// The working-directory mode inside a private temporary directory, with a datastore file of
// the current schema in it: <tmp>/com.korvane.ztap/.ztdata, never the host's own.
class PrivateDataStore {
 public:
  PrivateDataStore() {
    ok_ = directory_.ok();
    if (!ok_) return;
    try {
      qk::DataStore create;  // made outside the timing
      path_ = qk::getApplicationDataFilePath(qk::dataStoreFileName);
      key_ = qk::getMasterKey();
    } catch (...) {
      ok_ = false;
    }
  }
  ~PrivateDataStore() { qk::secureWipe(key_.data(), key_.size()); }
  PrivateDataStore(const PrivateDataStore&) = delete;
  PrivateDataStore& operator=(const PrivateDataStore&) = delete;

  bool ok() const { return ok_; }
  const std::string& path() const { return path_; }
  const std::string& key() const { return key_; }

 private:
  qk::bench::PrivateAppDataDirectory directory_;
  std::string path_;
  std::string key_;
  bool ok_ = false;
};

void BM_DataStoreOpen(benchmark::State& state) {
  PrivateDataStore store;
  if (!store.ok()) {
    state.SkipWithError("no private datastore");
    return;
  }
  for (auto _ : state) {
    try {
      qk::DataStore dataStore;
      benchmark::DoNotOptimize(dataStore.db);
    } catch (...) {
      state.SkipWithError("datastore open failed");
      break;
    }
  }
}
BENCHMARK(BM_DataStoreOpen)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_DataStoreOpenBareKeyed(benchmark::State& state) {
  PrivateDataStore store;
  if (!store.ok()) {
    state.SkipWithError("no private datastore");
    return;
  }
  const std::string& key = store.key();
  for (auto _ : state) {
    sqlite3* db = nullptr;
    const bool ok = sqlite3_open_v2(store.path().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
                    sqlite3_key(db, key.data(), static_cast<int>(key.size())) == SQLITE_OK &&
                    sqlite3_exec(db, "PRAGMA kdf_iter = '16000';", nullptr, nullptr, nullptr) == SQLITE_OK &&
                    sqlite3_exec(db, "SELECT 1 FROM sqlite_master LIMIT 1", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close_v2(db);
    if (!ok) {
      state.SkipWithError("bare open failed");
      break;
    }
  }
}
BENCHMARK(BM_DataStoreOpenBareKeyed)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace
