// Cost of one store key: every store operation asks for it, and nothing is cached, so each call
// opens, locks and reads the 128-byte key file and hashes 292 characters with SHA-256.
//   qk_bench --benchmark_filter=GetMasterKey --benchmark_repetitions=10 --benchmark_report_aggregates_only=true
// For comparison, the SHA-256 alone:
//   qk_bench --benchmark_filter=StoreKeyDigestOnly
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/fs/Files.h"
#include "core/log/Log.h"
#include "core/util/Digest.h"
#include "storage/MasterKey.h"

namespace {

// The working-directory mode inside a private temporary directory, for the benchmark's duration:
// the key file is <tmp>/com.korvane.ztap/.ztmk, never the host's own.
class PrivateKeyDirectory {
 public:
  PrivateKeyDirectory() {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) != nullptr) saved_ = cwd;
    std::string pattern = (std::filesystem::temp_directory_path() / "qk-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
    ok_ = !dir_.empty() && ::chdir(dir_.c_str()) == 0;
    qk::setUseWorkingDirectory(true);
    previousLevel_ = qk::log::setLevel(qk::log::ERROR);
  }
  ~PrivateKeyDirectory() {
    qk::log::setLevel(previousLevel_);
    qk::setUseWorkingDirectory(false);
    if (!saved_.empty()) (void)!::chdir(saved_.c_str());
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  PrivateKeyDirectory(const PrivateKeyDirectory&) = delete;
  PrivateKeyDirectory& operator=(const PrivateKeyDirectory&) = delete;
  bool ok() const { return ok_; }

 private:
  std::string saved_;
  std::string dir_;
  bool ok_ = false;
  int previousLevel_ = 0;
};

void BM_GetMasterKey(benchmark::State& state) {
  PrivateKeyDirectory keyDirectory;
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
