#pragma once

// Catalog texts in the configured language, and the administrator's custom error text, both
// taken from the process Environment (which they build when it does not exist yet).
//
//   showInfo(pamh, getLocalizedMessage(54, phoneNumber.c_str()));
//   showMessage(pamh, title, prependCustomErrorMessage(getLocalizedMessage(351)));
//
// Every failure of building the Environment passes on to the caller.

#include <array>
#include <concepts>
#include <span>
#include <string>

namespace qk {

// Text `id` of the Environment's catalog formatted with the arguments as formatCatalogMessage
// formats them (each "%s" takes the next one as data; at most 255 bytes). An id that is not in
// the catalog throws std::out_of_range.
std::string getLocalizedMessage(int id, std::span<const char* const> args);

template <class... Args>
    requires(sizeof...(Args) <= 2 && (std::convertible_to<const Args&, const char*> && ...))
std::string getLocalizedMessage(int id, const Args&... args) {
    const std::array<const char*, sizeof...(Args)> list{static_cast<const char*>(args)...};
    return getLocalizedMessage(id, std::span<const char* const>(list));
}

// The text with the configured custom_error_message after it: the text without its trailing
// white space, CR LF (only when the text was not empty) and the custom text as configured. With
// no custom text configured, the text unchanged.
std::string appendCustomErrorMessage(const std::string& text);

// The configured custom_error_message before the text: the custom text without white space at
// either end, CR LF, then the text unchanged. With no custom text configured, the text alone.
std::string prependCustomErrorMessage(const std::string& text);

}  // namespace qk
