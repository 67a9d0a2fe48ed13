// OATH seeds fetched from the identity provider, and HOTP counters used offline reported back.

#include <cstdint>
#include <string>

#include "network/idp/AuthenticatorImpl.h"
#include "network/idp/OperationSupport.h"
#include "records/OATHGenerator.h"
#include "records/User.h"

namespace qk {
namespace {

using nlohmann::json;

// These states alone do not make a login good: RetrieveOATH also wants the message to confirm the
// code.
bool isAccountState(const std::string& status) {
    return status == "password_expired" || status == "must_change_password" || status == "lock_out";
}

}  // namespace

// Returns 0 in two cases: the settings were filled, or passwordState became true and the settings
// were left alone. passwordState is written only when the answer carries a status, so the caller
// must set it to false beforehand to tell the cases apart.
int AuthenticatorImpl::RetrieveOATH(const User& user, const SecureBuffer& password, const SecureBuffer& passcode,
                                    const std::string& factorId, OATHSettings& settings, bool& passwordState) {
    return runOperation("RetrieveOATH", [&] {
        const std::string userId = getApiUserId(user);
        if (userId.empty() || password.text().empty() || passcode.text().empty() || factorId.empty()) {
            return ZT_EINVAL;
        }
        json body = {{"user_id", userId}, {"factor_id", factorId}};
        // Set up before the password and passcode go in, so a throw from any later step still
        // wipes them.
        const detail::WipedJson wipeBody(body, "request json");
        detail::setSecretMember(body, "password", password.text());
        detail::setSecretMember(body, "token", passcode.text());
        JsonResponse answer = jsonRequest("/oath", "POST", body, true);
        // The answer holds the seed.
        const detail::WipedAnswer wipeAnswer(answer);
        // A reference, not a copy: a second tree would hold the seed outside the reach of
        // wipeAnswer.
        const json& settingsAnswer = answer.json;

        if (settingsAnswer.is_object() && settingsAnswer.contains("status")) {
            // A status instead of settings: the code was right, but the password must change
            // (the provider says so in the message), or the request was refused.
            const std::string status = jsonToText(settingsAnswer.at("status"));
            const std::string message = detail::optionalMemberText(settingsAnswer, "message");
            // For example, "lock_out" with a message containing "OTP is valid" gives true and 0;
            // the same status without that text gives false and the invalid-password code.
            passwordState = isAccountState(status) && message.find("OTP is valid") != std::string::npos;
            return passwordState ? 0 : ZT_AUTH_STATUS_INVALID_USER_PASS;
        }

        // From here on a missing or unreadable member throws with the settings partly filled, so
        // they may be used only after a return of 0 with passwordState false.
        settings.clear();
        settings.capability_id = factorId;
        detail::assignText(settings.seed, settingsAnswer.at("key"));
        settings.token_type = "totp";
        if (const auto tokenType = settingsAnswer.find("tokentype"); tokenType != settingsAnswer.end()) {
            settings.token_type = jsonToText(*tokenType);
        }
        // One field serves both kinds: the time step for "totp", the moving counter for any other
        // type. The type must therefore be settled first.
        settings.interval_counter =
            detail::readInt64(settingsAnswer.at(settings.token_type == "totp" ? "interval" : "counter"));
        settings.offset = detail::readInt64(settingsAnswer.at("offset"));
        settings.length = detail::readInt64(settingsAnswer.at("length"));
        return 0;
    });
}

// Proves the offline position to the provider by sending the two codes just before the current
// counter along with the counter itself.
int AuthenticatorImpl::SyncHOTPCounter(const User& user, const OATHSettings& settings) {
    return runOperation("SyncHOTPCounter", [&] {
        const std::string userId = getApiUserId(user);
        if (userId.empty() || settings.token_type != "hotp" || settings.capability_id.empty() ||
            settings.seed.empty()) {
            return ZT_EINVAL;
        }
        // The two counters before c, computed on the unsigned form: below 0 they wrap to
        // 2^64 - 1 and 2^64 - 2, as the generator reads its counter (no signed overflow).
        const std::uint64_t counter = static_cast<std::uint64_t>(settings.interval_counter);
        SecureBuffer first;
        SecureBuffer second;
        // With a counter of 10 the codes are made for 8 and then 9, and 10 is sent as the counter.
        if (const int rc = generateOATHCode(settings.seed, settings.length, counter - 2, first); rc != 0) return rc;
        if (const int rc = generateOATHCode(settings.seed, settings.length, counter - 1, second); rc != 0) return rc;
        // The token list starts empty so that the codes enter the tree only once its wipe is in
        // place.
        json body = {{"user_id", userId},
                     {"token", json::array()},
                     {"counter", settings.interval_counter},
                     {"factor_id", settings.capability_id}};
        const detail::WipedJson wipe(body, "request json");
        // Lower counter first, the same order in which the codes were generated.
        detail::appendSecretElement(body["token"], first.text());
        detail::appendSecretElement(body["token"], second.text());
        jsonRequest("/hotpcounter", "POST", body);
        return 0;
    });
}

}  // namespace qk
