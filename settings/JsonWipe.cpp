/*
 * Overwrites the string values of a JSON tree in place, recursing through arrays and objects.
 */
#include "settings/JsonWipe.h"

#include <string>

#include "core/util/SecureBuffer.h"

namespace qk {

void wipeJsonStrings(nlohmann::json& value) noexcept {
    if (value.is_string()) {
        std::string& text = value.get_ref<std::string&>();
        // The string keeps its length; only its bytes change.
        secureWipe(text.data(), text.size());
    } else if (value.is_structured()) {
        for (nlohmann::json& element : value) wipeJsonStrings(element);
    }
}

}  // namespace qk
