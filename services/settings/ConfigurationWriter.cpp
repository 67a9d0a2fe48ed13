#include "services/settings/ConfigurationWriter.h"

#include <algorithm>
#include <iomanip>
#include <ostream>
#include <streambuf>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/util/SecureBuffer.h"
#include "services/settings/JsonWipe.h"

namespace qk {

namespace {

using nlohmann::json;

// The text holds the API secrets and the proxy URL (which may carry credentials). Neither the
// JSON tree built on the way nor the buffers that the text outgrows while it is written may go
// back to the heap with those bytes in them.

// An output buffer that collects the text in a std::string and, whenever it needs more room,
// moves to a larger string itself and wipes the one it leaves.
class WipingStringBuf : public std::streambuf {
public:
    WipingStringBuf() { text_.reserve(4096); }
    ~WipingStringBuf() override { wipe(text_); }

    // Hands the collected text over; the buffer is left empty.
    std::string take() {
        std::string result;
        result.swap(text_);
        return result;
    }

protected:
    int_type overflow(int_type ch) override {
        if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
        const char c = traits_type::to_char_type(ch);
        append(&c, 1);
        return ch;
    }

    std::streamsize xsputn(const char* bytes, std::streamsize count) override {
        append(bytes, static_cast<std::size_t>(count));
        return count;
    }

private:
    static void wipe(std::string& text) noexcept {
        text.resize(text.capacity());
        secureWipe(text.data(), text.size());
        text.clear();
    }

    void append(const char* bytes, std::size_t count) {
        if (text_.size() + count > text_.capacity()) {
            std::string larger;
            larger.reserve(std::max(text_.capacity() * 2, text_.size() + count));
            larger.append(text_);
            wipe(text_);
            text_.swap(larger);
        }
        text_.append(bytes, count);
    }

    std::string text_;
};

json stringArray(const std::vector<std::string>& texts) {
    json array = json::array();
    for (const std::string& text : texts) array.push_back(text);
    return array;
}

}  // namespace

std::string jsonSerializeConfiguration(const Configuration& configuration) {
    const Configuration& c = configuration;

    // The default object type keeps its members in a std::map, so they come out in ascending
    // key order whatever the order in which they are added here, at every level.
    json root = json::object();
    const JsonWipeGuard wipeTree(root);

    root["access_level"] = c.access_level;
    root["adaptive_enabled"] = c.adaptive_enabled;
    json& apis = root["apis"] = json::array();
    for (const Api& api : c.apis) {
        apis.push_back({{"host", api.host}, {"id", api.id}, {"secret", api.secret}});
    }
    root["conf_version"] = c.conf_version;
    root["custom_error_message"] = c.custom_error_message;
    root["follow_idp_redirect"] = c.follow_idp_redirect;
    root["grace_period"] = c.grace_period;
    root["install_without_idp"] = c.install_without_idp;
    root["lang_locale"] = c.lang_locale;
    root["ldap_timeout"] = c.ldap_timeout;
    root["login_attempt_timeout"] = c.login_attempt_timeout;
    root["platform"] = c.platform;
    root["request_timeout"] = c.request_timeout;
    root["store_seeds"] = c.store_seeds;
    root["suggest_first_login"] = c.suggest_first_login;
    root["version"] = c.version;

    if (c.allow_self_signed) root["allow_self_signed"] = true;
    if (c.legacy_http_communication) root["legacy_http_communication"] = true;
    // Only the group policy has a key; the organizational-unit policy is never written.
    if (c.mfa_policies && c.mfa_policies->user_groups) {
        const UserGroupsMfaPolicy& groups = *c.mfa_policies->user_groups;
        root["mfa_policies"]["user_groups"] = {{"groups", stringArray(groups.groups)},
                                               {"policy", policyToString(groups.policy)}};
    }
    if (!c.proxy_bypass.empty()) root["proxy_bypass"] = c.proxy_bypass;
    if (!c.proxy_server.empty()) root["proxy_server"] = c.proxy_server;
    if (!c.ssl_certificate_path.empty()) root["ssl_certificate_path"] = c.ssl_certificate_path;
    if (c.ssl_security_level) root["ssl_security_level"] = *c.ssl_security_level;
    if (!c.user_bypass.empty()) root["user_bypass"] = stringArray(c.user_bypass);

    // A positive stream width is the library's indentation; the serializer writes UTF-8 as it
    // is (no \u escapes) and throws its type error for a text that is not valid UTF-8.
    WipingStringBuf buffer;
    std::ostream out(&buffer);
    out.exceptions(std::ios::badbit);
    out << std::setw(4) << root;
    return buffer.take();
}

}  // namespace qk
