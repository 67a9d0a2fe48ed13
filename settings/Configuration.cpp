#include "settings/Configuration.h"

#include <utility>

#include "core/util/SecureBuffer.h"

namespace qk {
namespace {

// Zeroes every byte the string's buffer holds, including characters beyond the current size
// left there by an earlier, longer value or by a move, then empties it. Growing to the capacity
// never reallocates, so the buffer that is wiped is the one the string keeps.
void wipeText(std::string& text) noexcept {
    text.resize(text.capacity());
    secureWipe(text.data(), text.size());
    text.clear();
}

}  // namespace

Api::Api(std::string id, std::string secret, std::string host)
    : id(std::move(id)), secret(std::move(secret)), host(std::move(host)) {}

Api::Api(Api&& other) noexcept
    : id(std::move(other.id)), secret(std::move(other.secret)), host(std::move(other.host)) {
    wipeText(other.secret);
}

Api& Api::operator=(const Api& other) {
    if (this != &other) {
        id = other.id;
        wipeText(secret);
        secret = other.secret;
        host = other.host;
    }
    return *this;
}

Api& Api::operator=(Api&& other) noexcept {
    if (this != &other) {
        id = std::move(other.id);
        wipeText(secret);
        secret = std::move(other.secret);
        wipeText(other.secret);
        host = std::move(other.host);
    }
    return *this;
}

Api::~Api() { wipeText(secret); }

Configuration::Configuration(Configuration&& other) noexcept
    : ConfigurationFields(std::move(other)) {
    wipeText(other.proxy_server);
}

Configuration& Configuration::operator=(const Configuration& other) {
    if (this != &other) {
        wipeText(proxy_server);
        ConfigurationFields::operator=(other);
    }
    return *this;
}

Configuration& Configuration::operator=(Configuration&& other) noexcept {
    if (this != &other) {
        wipeText(proxy_server);
        ConfigurationFields::operator=(std::move(other));
        wipeText(other.proxy_server);
    }
    return *this;
}

Configuration::~Configuration() { wipeText(proxy_server); }

}  // namespace qk
