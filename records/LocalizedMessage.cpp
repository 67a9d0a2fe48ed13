/*
 * Formats catalog texts and joins the custom error text to messages, reading the catalog and the
 * custom text from the shared Environment on each call.
 */
#include "records/LocalizedMessage.h"

#include "core/messages/MessageCatalog.h"
#include "core/util/StringUtils.h"
#include "records/Environment.h"

namespace qk {

std::string getLocalizedMessage(int id, std::span<const char* const> args) {
    return formatCatalogMessage(Environment::instance()->messageCatalog, id, args);
}

std::string appendCustomErrorMessage(const std::string& text) {
    const std::string& custom = Environment::instance()->configuration.custom_error_message;
    if (custom.empty()) return text;
    std::string result = rtrim(text);
    // Tests the original text, not the trimmed one: a text of one space still puts CR LF before
    // the custom text.
    if (!text.empty()) result += "\r\n";
    result += custom;
    return result;
}

std::string prependCustomErrorMessage(const std::string& text) {
    const std::string& custom = Environment::instance()->configuration.custom_error_message;
    if (custom.empty()) return text;
    return trim(custom) + "\r\n" + text;
}

}  // namespace qk
