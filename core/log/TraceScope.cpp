/*
 * Measures how long a scope was open and logs it on leaving. TraceScope::start takes the time and
 * deepens the thread's trace indentation; the destructor undoes the indentation and writes the
 * elapsed time in the unit scaleElapsed picks. Separately, traceScopeName shortens compiler-made
 * parts of function names.
 */
#include "core/log/TraceScope.h"

#include <chrono>
#include <exception>
#include <iomanip>
#include <regex>

namespace qk {

namespace {

std::int64_t nowNanos() {
  return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
}

}  // namespace

void TraceScope::start(const std::string& name) {
  start_ = nowNanos();
  name_ = name;
  log::incrementTraceDepth();
}

TraceScope::~TraceScope() {
  // Zero means start never ran, so there is no depth to give back.
  if (start_ == 0) return;
  // The exit line gets the indentation of its entry line.
  log::decrementTraceDepth();
  const ElapsedTime elapsed = scaleElapsed(nowNanos() - start_);
  const char* note = std::uncaught_exceptions() > 0 ? "   (An exception was thrown)" : "";
  logLine(static_cast<log::Level>(level_), "< ", name_, " : ", std::setprecision(4),
          elapsed.value, " ", elapsed.unit, note);
}

// Each step needs a value strictly above the limit: 90000000000 nanos go from 90000 ms to 90 segs
// to 1.5 mins, while exactly 1000 us stays "us".
ElapsedTime scaleElapsed(std::int64_t nanos) {
  ElapsedTime elapsed{static_cast<double>(nanos) / 1000.0, "us"};
  if (elapsed.value > 1000) {
    elapsed = {elapsed.value / 1000, "ms"};
    if (elapsed.value > 1000) {
      elapsed = {elapsed.value / 1000, "segs"};
      if (elapsed.value > 60) {
        elapsed = {elapsed.value / 60, "mins"};
        if (elapsed.value > 60) elapsed = {elapsed.value / 60, "hours"};
      }
    }
  }
  return elapsed;
}

// Turns "`anonymous-namespace'::run" into "{anon}::run"; null counts as an empty name.
std::string traceScopeName(const char* name) {
  // Never destroyed: detached login-flow workers open trace scopes while the host exits.
  static const std::regex& anonymousNamespace =
      *new std::regex("`anonymous-namespace'", std::regex::ECMAScript);
  static const std::regex& lambdaCall =
      *new std::regex("<lambda[a-z0-9_]*>::operator *\\(\\)", std::regex::ECMAScript);
  const std::string text = std::regex_replace(name == nullptr ? "" : name, anonymousNamespace,
                                              "{anon}");
  return std::regex_replace(text, lambdaCall, "<lambda()>");
}

}  // namespace qk
