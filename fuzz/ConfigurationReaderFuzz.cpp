// libFuzzer target over the configuration JSON reader.
//
// Any text may come in: the setup helper reads the administrator's file, and the configuration
// store re-reads what it keeps. The reader must then either return a record that holds the
// record's invariants or refuse with one of the failures it documents: a qk::Exception, or the
// std::invalid_argument / std::out_of_range of a malformed integer text. Anything else (another
// exception type, a crash, a sanitizer report, a hang) is a finding.
//
// Each accepted record is also written back with the writer and read again: the stored form of
// a configuration must read to the same record. When the text parses as JSON, the
// organizational-unit policy reader runs over it too.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error/Exception.h"
#include "core/log/Log.h"
#include "records/Configuration.h"
#include "records/SystemFiles.h"
#include "services/settings/ConfigurationReader.h"
#include "services/settings/ConfigurationWriter.h"

#ifndef QK_FUZZ_SYSTEM_ROOT
#error "QK_FUZZ_SYSTEM_ROOT must name the fixture system root"
#endif

namespace qk {

// This program keeps the logging defaults (standard error); the initialisation below turns
// logging off, so that the exceptions, which log themselves, cost no output.
void applyLogSetup() {}

}  // namespace qk

namespace {

[[noreturn]] void finding(const char* what) {
    std::fprintf(stderr, "finding: %s\n", what);
    std::abort();
}

void checkInvariants(const qk::Configuration& c) {
    if (c.conf_version != 11) finding("conf_version is not 11");
    if (c.version != "v1" && c.version != "v2") finding("version");
    if (c.platform != "linux") finding("platform");
    if (c.apis.empty() || c.apis.size() > 5) finding("number of apis");
    for (const qk::Api& api : c.apis) {
        if (api.id.empty() || api.secret.empty() || api.host.empty()) finding("empty api field");
    }
    if (c.lang_locale.empty()) finding("empty lang_locale");
    if (c.request_timeout < 1 || c.request_timeout > 100) finding("request_timeout range");
    if (c.ldap_timeout < 1 || c.ldap_timeout > 300) finding("ldap_timeout range");
    if (c.login_attempt_timeout < 10 || c.login_attempt_timeout > 120) finding("login_attempt_timeout range");
    if (c.grace_period < 0) finding("negative grace_period");
    if (c.bypass_interval != 0) finding("bypass_interval set");
    if (c.mfa_policies) {
        if (!c.mfa_policies->user_groups) finding("mfa_policies without user_groups");
        if (c.mfa_policies->user_groups->groups.empty()) finding("empty group list");
        if (c.mfa_policies->user_organizational_units) finding("organizational-unit policy set");
    }
    if (c.install_without_idp && c.grace_period <= 0 && c.access_level <= 2) finding("rule A");
    if (c.follow_idp_redirect && !c.adaptive_enabled) finding("rule B");
    if (c.suggest_first_login && (!c.adaptive_enabled || !c.store_seeds)) finding("rule C");
    if (c.suggest_first_login && c.access_level > 2) finding("rule D");
}

// The refusals the reader documents; anything else escapes and libFuzzer reports it.
template <class F>
void expectDocumentedOutcome(F&& body) {
    try {
        body();
    } catch (const qk::Exception&) {
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    } catch (const std::exception& e) {
        std::fprintf(stderr, "undocumented exception: %s\n", e.what());
        finding("undocumented exception");
    } catch (...) {
        finding("undocumented exception of a foreign type");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The reader's group and OU checks read the computer's domain from the system files: point
    // them at a fixed fixture computer joined to corp.example.test, never at this host's /etc.
    qk::test::setSystemFileRoot(QK_FUZZ_SYSTEM_ROOT);
    qk::log::setLevel(qk::log::OFF);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    expectDocumentedOutcome([&] {
        const qk::Configuration record = qk::jsonDeserializeConfiguration(text);
        checkInvariants(record);
        const std::string stored = qk::jsonSerializeConfiguration(record);
        if (!(qk::jsonDeserializeConfiguration(stored) == record)) finding("stored form reads to another record");
    });

    const nlohmann::json root = nlohmann::json::parse(text, nullptr, false, false);
    if (!root.is_discarded()) {
        expectDocumentedOutcome([&] { (void)qk::readOrganizationalUnits(root); });
    }
    return 0;
}
