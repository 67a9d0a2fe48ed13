#pragma once

namespace qk {

// For a catch-all block: logs the exception being handled the way every catch-all of this code
// does ("Exception caught: (<code>) <text>" for a qk::Exception, "std::exception caught: <text>"
// for another standard exception, "Unknown exception caught" otherwise, each at ERROR) and gives
// its code: the qk::Exception's own, ZT_EFAIL (1137) for anything else. Call it only inside a
// catch block; it never throws.
int logCurrentException() noexcept;

}  // namespace qk
