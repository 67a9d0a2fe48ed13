#pragma once

// Wiping of the string values of a JSON tree before it goes back to the heap: the configuration's
// trees hold the API secrets and the proxy URL, which may carry credentials.
//
//   nlohmann::json root = nlohmann::json::parse(text);
//   qk::JsonWipeGuard wipe(root);   // wipes whatever `root` holds when the scope ends
//
// Only the string values are wiped (object keys are the layout's names); the bytes are
// overwritten in place, sizes stay. The walk keeps its own list of pending nodes, so a tree of
// any depth is wiped without recursion.

#include <cstddef>

#include <nlohmann/json.hpp>

namespace qk {

// Overwrites the bytes of one string of a tree; `what` is the text given to wipeJsonStrings.
using JsonStringWipe = void (*)(const char* what, void* data, std::size_t size) noexcept;

// Wipes every string at every depth of the tree: through `wipe` when given (a caller that also
// reports what it wiped), else by zeroing the bytes.
void wipeJsonStrings(nlohmann::json& value, JsonStringWipe wipe = nullptr, const char* what = nullptr) noexcept;

class JsonWipeGuard {
public:
    explicit JsonWipeGuard(nlohmann::json& tree) noexcept : tree_(&tree) {}
    ~JsonWipeGuard() {
        if (tree_ != nullptr) wipeJsonStrings(*tree_);
    }
    JsonWipeGuard(const JsonWipeGuard&) = delete;
    JsonWipeGuard& operator=(const JsonWipeGuard&) = delete;

    // For a tree that is handed on rather than released here.
    void dismiss() noexcept { tree_ = nullptr; }

private:
    nlohmann::json* tree_;
};

}  // namespace qk
