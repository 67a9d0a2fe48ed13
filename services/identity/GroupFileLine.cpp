#include "services/identity/GroupFileLine.h"

#include <array>
#include <cstddef>

namespace qk {

std::optional<GroupFileLine> splitGroupFileLine(std::string_view line) noexcept {
    std::array<std::string_view, 4> fields;
    std::size_t start = 0;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const std::size_t colon = line.find(':', start);
        const bool last = i + 1 == fields.size();
        // The first three fields end at a colon; the last one runs to the end without any.
        if (last != (colon == std::string_view::npos)) return std::nullopt;
        fields[i] = line.substr(start, last ? std::string_view::npos : colon - start);
        start = colon + 1;
    }
    if (fields[0].empty() || fields[2].empty()) return std::nullopt;
    return GroupFileLine{fields[0], fields[1], fields[2], fields[3]};
}

}  // namespace qk
