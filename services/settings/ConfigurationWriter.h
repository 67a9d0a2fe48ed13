#pragma once

// The configuration record written back as configuration JSON text: the normal form in which
// the configuration store keeps every configuration.
//
// The form is fixed, so that one record always gives the same bytes: the keys of every object
// in ascending byte order, 4-blank indentation, one member or element per line, UTF-8 without
// \u escapes, no final line break. Keys that the reader does not know are not in the record, so
// they are gone; defaults are written out. Reading the text of a record that the reader
// returned gives an equal record.

#include <string>

#include "records/Configuration.h"

namespace qk {

// Always written: access_level, adaptive_enabled, apis, conf_version, custom_error_message,
// follow_idp_redirect, grace_period, install_without_idp, lang_locale, ldap_timeout,
// login_attempt_timeout, platform, request_timeout, store_seeds, suggest_first_login, version.
// Written only when set: allow_self_signed and legacy_http_communication (when true),
// proxy_server, proxy_bypass and ssl_certificate_path (when not empty), ssl_security_level
// (when present), user_bypass (when not empty), mfa_policies (when it holds the group policy).
// Never written: bypass_interval and the organizational-unit policy.
//
// A text that is not valid UTF-8 makes it throw the JSON library's type error, unchanged; the
// reader never builds such a record.
std::string jsonSerializeConfiguration(const Configuration& configuration);

}  // namespace qk
