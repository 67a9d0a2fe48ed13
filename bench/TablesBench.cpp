// The datastore reads of an offline login: the user's stored OATH capabilities, then the cached
// settings of each. Measured on an open keyed connection in WAL mode (as the datastore keeps
// its file); the keyed open itself is BM_KeyedOpenWrapper. Reported per call:
//   qk_bench --benchmark_filter=OfflineLoginRead
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bench/BenchSupport.h"
#include "storage/sqlite/SqliteDatabase.h"
#include "storage/tables/CapabilitiesTable.h"
#include "storage/tables/OATHTable.h"
#include "storage/tables/OTPUsageTable.h"

namespace {

const std::string kStoreKey = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";
const std::string kUser = "user0042";

// A datastore-like file: 500 users with six capabilities each, two of them OATH with seeds.
class CapabilityStore {
 public:
  CapabilityStore() {
    db = std::make_shared<qk::SqliteDatabase>();
    ok = db->Open(dir_.path() + "/tables.db", qk::SqliteDatabase::OpenReadWriteCreate, kStoreKey) == 0 &&
         db->Exec("PRAGMA journal_mode=WAL;") == 0;
    if (!ok) return;
    qk::CapabilitiesTable(db, "").createSchema();
    qk::OATHTable(db, "").createSchema();
    qk::OTPUsageTable(db, "").createSchema();
    for (int u = 0; u < 500; ++u) {
      const std::string user = "user" + std::string(u < 10 ? "000" : u < 100 ? "00" : "0") + std::to_string(u);
      const std::string p = user + "-";
      qk::CapabilitiesTable(db, user).SetCapabilitiesList({
          qk::Capability(p + "totp", "Authenticator", "oath", "totp", 0),
          qk::Capability(p + "hotp", "Token", "oath", "hotp", 12),
          qk::Capability(p + "sms", "+15550100", "sms", "", 0),
          qk::Capability(p + "call", "+15550100", "call", "", 0),
          qk::Capability(p + "push", "Pixel 7", "push_accept", "", 0),
          qk::Capability(p + "mail", user + "@example.com", "email", "", 0),
      });
      qk::OATHTable(db, p + "totp")
          .SetOATHSettings(qk::OATHSettings("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ", 30, 2, 6, "", "totp"));
      qk::OATHTable(db, p + "hotp")
          .SetOATHSettings(qk::OATHSettings("JBSWY3DPEHPK3PXP", 12, 5, 6, "", "hotp"));
    }
  }
  ~CapabilityStore() { db.reset(); }  // closed before the directory goes

  std::shared_ptr<qk::SqliteDatabase> db;
  bool ok = false;

 private:
  qk::bench::TempDirectory dir_;
};

void BM_OfflineLoginRead(benchmark::State& state) {
  qk::bench::quietLog();
  static CapabilityStore store;
  if (!store.ok) {
    state.SkipWithError("store could not be made");
    return;
  }
  for (auto _ : state) {
    const auto capabilities = qk::CapabilitiesTable(store.db, kUser).GetCapabilitiesList("oath");
    size_t found = 0;
    for (const auto& capability : capabilities) {
      const qk::OATHSettings settings = qk::OATHTable(store.db, capability.capability_id).GetOATHSettings();
      found += settings.length > 0 ? 1 : 0;
    }
    if (found != 2) state.SkipWithError("unexpected data");
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_OfflineLoginRead)->Unit(benchmark::kMicrosecond);

}  // namespace
