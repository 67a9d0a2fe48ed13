/*
 * Wipes the API secret and the proxy URL whenever a record gives them up, around the ordinary
 * copying and moving of the other fields. Assignments clear the old value first, because a string
 * assignment can free its old buffer or overwrite only part of it. Moves clear the source
 * afterwards. Configuration relies on each Api in its vector to wipe its own secret.
 */
#include "records/Configuration.h"

#include <utility>

#include "core/util/SecureBuffer.h"

namespace qk {

Api::Api(std::string id, std::string secret, std::string host)
    : id(std::move(id)), secret(std::move(secret)), host(std::move(host)) {}

Api::Api(Api&& other) noexcept
    : id(std::move(other.id)), secret(std::move(other.secret)), host(std::move(other.host)) {
    secureClear(other.secret);
}

Api& Api::operator=(const Api& other) {
    // Self-assignment must skip the body: clearing secret would also clear the source before it is
    // copied.
    if (this != &other) {
        id = other.id;
        secureClear(secret);
        secret = other.secret;
        host = other.host;
    }
    return *this;
}

Api& Api::operator=(Api&& other) noexcept {
    if (this != &other) {
        id = std::move(other.id);
        secureClear(secret);
        secret = std::move(other.secret);
        secureClear(other.secret);
        host = std::move(other.host);
    }
    return *this;
}

Api::~Api() { secureClear(secret); }

Configuration::Configuration(Configuration&& other) noexcept
    : ConfigurationFields(std::move(other)) {
    secureClear(other.proxy_server);
}

Configuration& Configuration::operator=(const Configuration& other) {
    if (this != &other) {
        secureClear(proxy_server);
        ConfigurationFields::operator=(other);
    }
    return *this;
}

Configuration& Configuration::operator=(Configuration&& other) noexcept {
    if (this != &other) {
        secureClear(proxy_server);
        ConfigurationFields::operator=(std::move(other));
        secureClear(other.proxy_server);
    }
    return *this;
}

Configuration::~Configuration() { secureClear(proxy_server); }

}  // namespace qk
