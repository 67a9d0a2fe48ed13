#include "core/fs/Selinux.h"

#include <selinux/selinux.h>

#include <atomic>

namespace qk {

namespace {

constexpr SelinuxCalls realCalls{&is_selinux_enabled, &security_getenforce, &getfilecon,
                                 &setfilecon, &freecon};

constinit std::atomic<const SelinuxCalls*> installedCalls{nullptr};

}  // namespace

const SelinuxCalls& selinuxCalls() noexcept {
  const SelinuxCalls* calls = installedCalls.load(std::memory_order_acquire);
  return calls != nullptr ? *calls : realCalls;
}

bool selinuxContextsApply() noexcept {
  const SelinuxCalls& calls = selinuxCalls();
  // Both must agree before a context is touched: a machine with SELinux disabled never gets
  // one written, whatever the enforcing query answers there.
  if (calls.isEnabled() <= 0) return false;
  const int enforce = calls.getEnforce();
  return enforce == 0 || enforce == 1;
}

#ifdef QK_TEST_HOOKS
namespace test {
const SelinuxCalls* setSelinuxCalls(const SelinuxCalls* calls) noexcept {
  return installedCalls.exchange(calls, std::memory_order_acq_rel);
}
}  // namespace test
#endif

}  // namespace qk
