// Cost of a keyed open through the wrapper against the same work done on SQLite directly. The
// key derivation (one PBKDF2 of 16000 iterations) dominates both; the wrapper should add nothing
// measurable. Run with repetitions and compare the medians:
//   qk_bench --benchmark_filter=KeyedOpen --benchmark_repetitions=10 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <string>

#include "bench/BenchSupport.h"
#include "storage/sqlite/SqliteDatabase.h"
#include "storage/sqlite/SqliteStatement.h"

namespace {

const std::string kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const char kRead[] = "SELECT a FROM t LIMIT 1";

// A keyed store with one row, in a private temporary directory removed at exit.
class KeyedStore {
 public:
  KeyedStore() {
    path_ = dir_.path() + "/bench.db";
    qk::SqliteDatabase db;
    db.Open(path_, qk::SqliteDatabase::OpenReadWriteCreate, kKey);
    db.Exec("CREATE TABLE IF NOT EXISTS t(a TEXT); INSERT INTO t VALUES('row');");
  }
  const std::string& path() const { return path_; }

 private:
  qk::bench::TempDirectory dir_;
  std::string path_;
};

const KeyedStore& store() {
  static const KeyedStore instance;
  return instance;
}

void BM_KeyedOpenWrapper(benchmark::State& state) {
  qk::bench::quietLog();  // both arms at the same level
  const std::string& path = store().path();
  for (auto _ : state) {
    qk::SqliteDatabase db;
    if (db.Open(path, qk::SqliteDatabase::OpenReadWrite, kKey) != 0) state.SkipWithError("open failed");
    qk::SqliteStatement st;
    bool done = true;
    if (st.Prepare(db, kRead) != 0 || st.Step(&done) != 0 || done) state.SkipWithError("read failed");
  }
}
BENCHMARK(BM_KeyedOpenWrapper)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_KeyedOpenBare(benchmark::State& state) {
  qk::bench::quietLog();  // both arms at the same level
  const std::string& path = store().path();
  for (auto _ : state) {
    sqlite3* db = nullptr;
    bool ok = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
              sqlite3_key(db, kKey.data(), static_cast<int>(kKey.size())) == SQLITE_OK &&
              sqlite3_exec(db, "PRAGMA kdf_iter = '16000';", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_stmt* st = nullptr;
    ok = ok && sqlite3_prepare_v2(db, kRead, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW;
    sqlite3_finalize(st);
    sqlite3_close_v2(db);
    if (!ok) state.SkipWithError("bare open or read failed");
  }
}
BENCHMARK(BM_KeyedOpenBare)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace
