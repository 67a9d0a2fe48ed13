#pragma once

// A traced operation in the log: an entry line when it starts, an exit line with the elapsed
// time when it ends (noting when an exception left it), and four more blanks of indentation
// for every line the same thread logs in between.
//
//   qk::TraceScope scope(traceScopeName(__func__), "username=", user);
//
// A scope whose level does not pass when it is built costs one level read: no clock, no line.
// A scope belongs to the thread that built it and must end there.

#include <cstdint>
#include <string>

#include "core/log/Log.h"

namespace qk {

class TraceScope {
 public:
  // At DEBUG. The parts (anything logLine accepts) are written between the parentheses of the
  // entry line: "> name(parts)".
  template <class... P>
  explicit TraceScope(const std::string& name, const P&... parts)
      : TraceScope(log::DEBUG, name, parts...) {}

  template <class... P>
  TraceScope(log::Level level, const std::string& name, const P&... parts) : level_(level) {
    if (log::getLevel() < level_) return;
    log::writeScopeBreak();
    logLine(static_cast<log::Level>(level_), "> ", name, "(", parts..., ")");
    start(name);
  }

  ~TraceScope();

  TraceScope(const TraceScope&) = delete;
  TraceScope& operator=(const TraceScope&) = delete;

  // Records the start time, keeps the name and opens one more level of indentation.
  void start(const std::string& name);

 private:
  std::int64_t start_ = 0;
  std::string name_;
  int level_;
};

// An elapsed time in the largest unit that keeps it readable: "us", "ms", "segs", "mins" or
// "hours".
struct ElapsedTime {
  double value;
  const char* unit;
};
ElapsedTime scaleElapsed(std::int64_t nanos);

// A compiler-given function name made readable: "`anonymous-namespace'" becomes "{anon}" and a
// lambda's call operator ("<lambda_1>::operator ()") becomes "<lambda()>".
std::string traceScopeName(const char* name);

}  // namespace qk
