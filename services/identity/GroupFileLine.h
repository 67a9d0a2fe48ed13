#pragma once

// One line of the group file, "name:password:gid:members", split by hand: a regular expression
// engine that recurses per character would overflow the stack on the line of a local group
// with a few thousand members.
//
//   if (auto entry = qk::splitGroupFileLine(line)) use(entry->name, entry->gid);
//
// A line is an entry when it has exactly four fields (three colons) and neither the name nor
// the gid field is empty; the fields are views into `line`, taken as they stand (no trimming,
// no check that the gid is a number).

#include <optional>
#include <string_view>

namespace qk {

struct GroupFileLine {
    std::string_view name;
    std::string_view password;
    std::string_view gid;
    std::string_view members;
};

std::optional<GroupFileLine> splitGroupFileLine(std::string_view line) noexcept;

}  // namespace qk
