#pragma once

#include <map>
#include <string>

namespace qk {

// The names by which a login's outcome is reported to the identity provider. Every unit that
// includes this header holds its own copy, built with that unit's statics, so it is usable from
// any static initialiser or destructor of the unit.
[[maybe_unused]] static const std::map<int, std::string> loginResultNames = {
    {0, "invalid"},
    {1, "success"},
    {2, "cancelled"},
    {3, "aborted"},
};

}  // namespace qk
