#include "services/settings/JsonWipe.h"

#include <string>
#include <vector>

#include "core/util/SecureBuffer.h"

namespace qk {
namespace {

void plainWipe(const char*, void* data, std::size_t size) noexcept { secureWipe(data, size); }

}  // namespace

void wipeJsonStrings(nlohmann::json& root, JsonStringWipe wipe, const char* what) noexcept {
    if (wipe == nullptr) wipe = plainWipe;
    const auto wipeString = [&](nlohmann::json& value) {
        std::string& text = value.get_ref<std::string&>();
        wipe(what, text.data(), text.size());
    };
    // By hand rather than by recursion, so that no depth of a tree can exhaust the stack. Should
    // the list of pending nodes fail to grow (memory), the strings right inside the node it could
    // not take are still wiped.
    std::vector<nlohmann::json*> pending;
    const auto visit = [&](nlohmann::json& value) {
        if (value.is_string()) {
            wipeString(value);
        } else if (value.is_structured()) {
            try {
                pending.push_back(&value);
            } catch (...) {
                for (auto& child : value) {
                    if (child.is_string()) wipeString(child);
                }
            }
        }
    };
    visit(root);
    while (!pending.empty()) {
        nlohmann::json& value = *pending.back();
        pending.pop_back();
        for (auto& child : value) visit(child);
    }
}

}  // namespace qk
