// Cost of one store key: every store operation asks for it, and nothing is cached, so each call
// opens, locks and reads the 128-byte key file and hashes 292 characters with SHA-256.
//   qk_bench --benchmark_filter=GetMasterKey --benchmark_repetitions=10 --benchmark_report_aggregates_only=true
// For comparison, the SHA-256 alone:
//   qk_bench --benchmark_filter=StoreKeyDigestOnly
#include <benchmark/benchmark.h>

#include <string>

#include "bench/BenchSupport.h"
#include "core/util/Digest.h"
#include "storage/MasterKey.h"

namespace {

// The key file is <tmp>/com.korvane.ztap/.ztmk of a private directory, never the host's own.
void BM_GetMasterKey(benchmark::State& state) {
  qk::bench::PrivateAppDataDirectory keyDirectory;
  if (!keyDirectory.ok()) {
    state.SkipWithError("no private temporary directory");
    return;
  }
  benchmark::DoNotOptimize(qk::getMasterKey());  // creates the key file outside the timing
  for (auto _ : state) {
    std::string key = qk::getMasterKey();
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_GetMasterKey)->Unit(benchmark::kMicrosecond);

void BM_StoreKeyDigestOnly(benchmark::State& state) {
  const std::string text = std::string(qk::masterKeyConstant) + std::string(256, 'a');
  for (auto _ : state) {
    std::string key;
    benchmark::DoNotOptimize(qk::computeDigestHex(qk::DigestType::SHA256, text.data(), text.size(), &key));
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_StoreKeyDigestOnly)->Unit(benchmark::kMicrosecond);

}  // namespace
