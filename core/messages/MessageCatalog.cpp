#include "core/messages/MessageCatalog.h"

#include <cstring>
#include <stdexcept>

#include "core/error/Exception.h"
#include "core/system/SystemInfo.h"
#include "core/util/Concat.h"

namespace qk {

namespace {

constexpr const char* kBaseLanguage = "en_US";

// A formatted text is built in a buffer of 256 bytes and holds at most 255 of them; the last
// byte only shows whether the cut at 255 would split a character.
constexpr std::size_t kFormatBufferSize = 256;
constexpr std::size_t kMaxFormattedLength = kFormatBufferSize - 1;

const MessageCatalog& baseCatalog() {
    // Never destroyed, like the process catalog below.
    static const MessageCatalog& base = *new MessageCatalog([] {
        MessageCatalog catalog;
        for (const MessageTableEntry& entry : kBuiltInMessages) catalog.emplace(entry.id, entry.text);
        return catalog;
    }());
    return base;
}

bool isContinuationByte(unsigned char byte) { return (byte & 0xC0U) == 0x80U; }

// Length of the UTF-8 sequence that `lead` starts, 0 for a byte that starts none.
std::size_t sequenceLength(unsigned char lead) {
    if (lead < 0x80U) return 1;
    if ((lead & 0xE0U) == 0xC0U) return 2;
    if ((lead & 0xF0U) == 0xE0U) return 3;
    if ((lead & 0xF8U) == 0xF0U) return 4;
    return 0;
}

// Where to cut `length` bytes of `text` down to `limit` without leaving a partial UTF-8
// character at the end: before the character that straddles the limit, else at the limit.
// Bytes that are not UTF-8 are cut like any other byte.
std::size_t utf8CutPosition(const char* text, std::size_t length, std::size_t limit) {
    if (length <= limit) return length;
    for (std::size_t back = 1; back <= 3 && back <= limit; ++back) {
        const std::size_t start = limit - back;
        const auto byte = static_cast<unsigned char>(text[start]);
        if (isContinuationByte(byte)) continue;
        const std::size_t needed = sequenceLength(byte);
        return (needed > back) ? start : limit;
    }
    return limit;
}

// Appends to a fixed buffer of kFormatBufferSize bytes and drops what does not fit. One byte
// more than a result may hold is kept, so the cut can see whether it splits a character.
class BoundedWriter {
public:
    void append(const char* data, std::size_t size) {
        const std::size_t room = buffer_.size() - used_;
        const std::size_t taken = size < room ? size : room;
        if (taken > 0) std::memcpy(buffer_.data() + used_, data, taken);
        used_ += taken;
    }
    // Reads no further into `text` than the buffer can still take.
    void appendText(const char* text) { append(text, strnlen(text, buffer_.size() - used_)); }
    bool full() const { return used_ == buffer_.size(); }
    std::string result(std::size_t limit) const {
        return std::string(buffer_.data(), utf8CutPosition(buffer_.data(), used_, limit));
    }

private:
    std::array<char, kFormatBufferSize> buffer_{};
    std::size_t used_ = 0;
};

}  // namespace

MessageCatalog loadMessageCatalog(const std::string& languageCode) {
    if (languageCode != kBaseLanguage) {
        throw Exception(1024, "Invalid language code",
                        concat("Invalid '", languageCode, "' language code. Not suported"),
                        exceptionLogLevel);
    }
    return baseCatalog();
}

MessageCatalog loadMessageCatalogWithFallback(const std::string& languageCode) {
    std::string code = languageCode;
    for (;;) {
        try {
            return loadMessageCatalog(code);
        } catch (const Exception&) {
            if (code.size() > 5) {
                code.resize(5);
            } else if (code.size() >= 3) {
                code.resize(2);
            } else {
                throw;
            }
        }
    }
}

MessageCatalog buildMessageCatalog(const std::string& languageCode) {
    try {
        MessageCatalog base = loadMessageCatalog(kBaseLanguage);
        MessageCatalog requested = loadMessageCatalogWithFallback(languageCode);
        // Same ids with the same text pointers: the request is the base itself.
        if (requested == base) return requested;
        for (const auto& [id, text] : requested) base.insert_or_assign(id, text);
        return base;
    } catch (...) {
        // An unavailable language is no failure: the built-in texts are always there.
        return loadMessageCatalog(kBaseLanguage);
    }
}

MessageCatalog makeMessageCatalog(const std::string& languageCode) {
    return buildMessageCatalog(languageCode.empty() ? getCurrentLocaleName() : languageCode);
}

const MessageCatalog* getMessageCatalog(const std::string& languageCode) {
    // Never destroyed: the Environment points at it, and detached login-flow workers format
    // through it while the host exits.
    static const MessageCatalog* const processCatalog = new MessageCatalog(makeMessageCatalog(languageCode));
    return processCatalog;
}

std::string formatCatalogMessage(const MessageCatalog* catalog, int id,
                                 std::span<const char* const> args) {
    if (catalog == nullptr) throw std::out_of_range("map::at");
    const char* format = catalog->at(id);
    if (format == nullptr) format = "";

    // The arguments are only ever copied as data, never read as a format, and a "%s" past the
    // last argument takes an empty text instead of reading one that was not passed.
    BoundedWriter out;
    std::size_t nextArg = 0;
    const char* p = format;
    while (*p != '\0' && !out.full()) {
        const char* percent = std::strchr(p, '%');
        if (percent == nullptr) {
            out.appendText(p);
            break;
        }
        out.append(p, static_cast<std::size_t>(percent - p));
        if (percent[1] == 's') {
            const char* arg = nextArg < args.size() ? args[nextArg] : nullptr;
            ++nextArg;
            if (arg != nullptr) out.appendText(arg);
            p = percent + 2;
        } else if (percent[1] == '%') {
            out.append("%", 1);
            p = percent + 2;
        } else {
            // Not a conversion the texts use: keep the percent sign as text.
            out.append("%", 1);
            p = percent + 1;
        }
    }
    return out.result(kMaxFormattedLength);
}

}  // namespace qk
