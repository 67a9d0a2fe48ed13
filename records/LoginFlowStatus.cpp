#include "records/LoginFlowStatus.h"

#include <limits>
#include <utility>

#include "core/system/SystemInfo.h"

namespace qk::LoginFlow {

namespace {

// a + b and a * b, held at the int64 bounds instead of overflowing: the monotonic clock answers
// INT64_MAX for a reading it cannot represent, and the lifetime comes from the configuration.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t result = 0;
    if (__builtin_add_overflow(a, b, &result)) {
        return b > 0 ? std::numeric_limits<std::int64_t>::max()
                     : std::numeric_limits<std::int64_t>::min();
    }
    return result;
}

std::int64_t saturatingMul(std::int64_t a, std::int64_t b) {
    std::int64_t result = 0;
    if (__builtin_mul_overflow(a, b, &result)) {
        return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min()
                                  : std::numeric_limits<std::int64_t>::max();
    }
    return result;
}

}  // namespace

LoginFlowStatus::LoginFlowStatus(int action_, std::vector<Capability> capabilities_,
                                 std::string text_, int decidedBy_,
                                 std::int64_t lifetimeMinutes)
    : action(action_),
      capabilities(std::move(capabilities_)),
      text(std::move(text_)),
      decidedBy(decidedBy_),
      created(getMonotonicSeconds()),
      expires(saturatingAdd(created, saturatingMul(lifetimeMinutes, 60))) {}

}  // namespace qk::LoginFlow
