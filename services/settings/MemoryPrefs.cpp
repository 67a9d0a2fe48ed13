/*
 * Keeps typed preference values in a two-level map, owner then key, and copies one owner's values
 * to the preferences store on request. The typed setters wrap their argument in a variant and pass
 * it to the variant overload, the one place that inserts into the map. A flush only reads the map,
 * so flushing twice writes the same rows again.
 */
#include "services/settings/MemoryPrefs.h"

#include <utility>

#include "services/settings/Preferences.h"

namespace qk {

void MemoryPrefs::setMemoryPrefsValue(const std::string& owner, const std::string& key,
                                      MemoryPrefsValue value) {
    // Both subscripts insert what is missing, so an owner's first value also creates its inner
    // map.
    _values[owner][key] = std::move(value);
}

void MemoryPrefs::setMemoryPrefsValue(const std::string& owner, const std::string& key, std::int64_t value) {
    setMemoryPrefsValue(owner, key, MemoryPrefsValue(std::in_place_index<0>, value));
}

void MemoryPrefs::setMemoryPrefsValue(const std::string& owner, const std::string& key, double value) {
    setMemoryPrefsValue(owner, key, MemoryPrefsValue(std::in_place_index<1>, value));
}

void MemoryPrefs::setMemoryPrefsValue(const std::string& owner, const std::string& key, bool value) {
    setMemoryPrefsValue(owner, key, MemoryPrefsValue(std::in_place_index<2>, value));
}

void MemoryPrefs::setMemoryPrefsValue(const std::string& owner, const std::string& key,
                                      const std::string& value) {
    setMemoryPrefsValue(owner, key, MemoryPrefsValue(std::in_place_index<3>, value));
}

void MemoryPrefs::setMemoryPrefsValue(const std::string& owner, const std::string& key, const char* value) {
    // Null becomes an empty text, because building a std::string from a null pointer is undefined.
    setMemoryPrefsValue(owner, key, MemoryPrefsValue(std::in_place_index<3>, value != nullptr ? value : ""));
}

void MemoryPrefs::eraseMemoryPrefs(const std::string& owner) { _values.erase(owner); }

void MemoryPrefs::flushMemoryPrefs(const std::string& owner) {
    const auto found = _values.find(owner);
    if (found == _values.end()) return;

    // One object serves the whole loop, so the key derivation runs once, not per value.
    Preferences store(owner);
    for (const auto& [key, value] : found->second) {
        // Each alternative goes to the store's writer of the same kind, so the row keeps the
        // storage class the value had in memory.
        std::visit([&store, &k = key](const auto& v) { store.setValue(k, v); }, value);
    }
}

}  // namespace qk
