#pragma once

// The user-visible texts of the PAM module (menu entries, prompts, notices, error titles and
// texts), by numeric id, for one language.
//
//   const MessageCatalog* catalog = getMessageCatalog(getCurrentLocaleName());
//   std::string text = formatCatalogMessage(catalog, 54, phoneNumber.c_str());
//
// A catalog maps ids to pointers into the built-in table: texts are never copied.

#include <array>
#include <concepts>
#include <cstddef>
#include <map>
#include <span>
#include <string>

namespace qk {

using MessageCatalog = std::map<int, const char*>;

struct MessageTableEntry {
    int id;
    const char* text;
};

// The built-in texts of "en_US", the only language of the product: ids 0 to 373 in ascending
// order, each a format whose only conversion is "%s".
inline constexpr std::size_t kBuiltInMessageCount = 374;
extern const std::array<MessageTableEntry, kBuiltInMessageCount> kBuiltInMessages;

// A copy of the built-in catalog when `languageCode` is exactly "en_US"; any other code throws
// qk::Exception (code 1024), which logs itself at the exception log level.
MessageCatalog loadMessageCatalog(const std::string& languageCode);

// loadMessageCatalog of the code, else of the code cut to 5 characters (en_US.UTF-8 -> en_US),
// else cut to 2 (en_GB -> en). Rethrows the last rejection when no form is accepted.
MessageCatalog loadMessageCatalogWithFallback(const std::string& languageCode);

// The built-in catalog overlaid with the requested language's texts; the built-in catalog alone
// when the language is not available. Never throws for a language.
MessageCatalog buildMessageCatalog(const std::string& languageCode);

// buildMessageCatalog of the code, or of the current locale's name when the code is empty.
MessageCatalog makeMessageCatalog(const std::string& languageCode);

// The process catalog. The first call builds it for `languageCode` (as makeMessageCatalog
// does) and so fixes the language of the process; later calls ignore their argument. Never null.
const MessageCatalog* getMessageCatalog(const std::string& languageCode);

// Formats text `id` of `catalog` with the given C-string arguments. Each "%s" takes the next
// argument, as data only: a "%s" without an argument, and a null argument, format as an empty
// text; "%%" gives one percent sign; any other percent sequence stays as it is. The result is at
// most 255 bytes: a longer one is cut at 255 bytes, or just before a UTF-8 character that byte
// 255 would split. An id that is not in the catalog, or a null catalog, throws
// std::out_of_range ("map::at").
std::string formatCatalogMessage(const MessageCatalog* catalog, int id,
                                 std::span<const char* const> args);

template <class... Args>
    requires(std::convertible_to<const Args&, const char*> && ...)
std::string formatCatalogMessage(const MessageCatalog* catalog, int id, const Args&... args) {
    const std::array<const char*, sizeof...(Args)> list{static_cast<const char*>(args)...};
    return formatCatalogMessage(catalog, id, std::span<const char* const>(list));
}

}  // namespace qk
