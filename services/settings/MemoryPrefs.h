#pragma once

// Preference values kept in memory for the life of the process, per owner and key, with the
// vocabulary of the preferences store (services/settings/Preferences.h). Nothing set here reaches
// the store until flushMemoryPrefs writes the values of one owner.
//
//   std::shared_ptr<MemoryPrefs> prefs = Environment::instance()->memoryPrefs;
//   prefs->setMemoryPrefsValue(user, "dont_ask_again_suggest_first_login", true);
//   prefs->flushMemoryPrefs(user);
//
// Owners and keys compare byte by byte here (case matters), while the store compares owners
// without regard to ASCII case: two owners that differ only in case are two owners in memory and
// one in the store.
//
// There is no lock: all calls on one object must come from one thread at a time (the PAM thread).

#include <cstdint>
#include <map>
#include <string>
#include <variant>

namespace qk {

// One value: by index (the tag) a signed 64-bit integer (0), a double (1), a boolean (2) or a
// text (3).
using MemoryPrefsValue = std::variant<std::int64_t, double, bool, std::string>;

class MemoryPrefs {
public:
    using KeyValues = std::map<std::string, MemoryPrefsValue>;
    using OwnerValues = std::map<std::string, KeyValues>;

    // Sets the value of (owner, key), replacing a present one whatever its kind; an unknown
    // owner is added.
    void setMemoryPrefsValue(const std::string& owner, const std::string& key, MemoryPrefsValue value);
    void setMemoryPrefsValue(const std::string& owner, const std::string& key, std::int64_t value);
    void setMemoryPrefsValue(const std::string& owner, const std::string& key, double value);
    void setMemoryPrefsValue(const std::string& owner, const std::string& key, bool value);
    void setMemoryPrefsValue(const std::string& owner, const std::string& key, const std::string& value);
    void setMemoryPrefsValue(const std::string& owner, const std::string& key, const char* value);
    // Any other type (an int, say, which would otherwise pick one of the numeric kinds by an
    // implicit conversion) does not compile: say which kind is meant.
    template <class T>
    void setMemoryPrefsValue(const std::string& owner, const std::string& key, T value) = delete;

    // Forgets the owner and all its values; an unknown owner is no failure. Writes nothing.
    void eraseMemoryPrefs(const std::string& owner);

    // Writes every value of the owner (found byte by byte) into the preferences store, one
    // INSERT OR REPLACE per key in key order, with the owner as the store's owner: an integer
    // as a 64-bit integer, a double as a real, a boolean as the integer 1 or 0, a text as a
    // text. An unknown owner opens no store. The first failure of the store is thrown
    // (PreferencesException, or what opening the store throws); rows written before it stay
    // written, the rest are not. The values stay in memory either way.
    void flushMemoryPrefs(const std::string& owner);

    // Everything held, for inspection.
    const OwnerValues& values() const noexcept { return _values; }

private:
    OwnerValues _values;
};

}  // namespace qk
