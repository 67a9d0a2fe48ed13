#pragma once

// The address of the product documentation named in the tool's "not certified" and manual-steps
// texts; set by the QK_DOCUMENTATION_URL cache entry of the build.

namespace qk::pamconf {

inline constexpr const char* kDocumentationAddress = QK_DOCUMENTATION_URL;

}  // namespace qk::pamconf
