#pragma once

// Second factors the user confirms on a mobile device: push_accept (approve a notification),
// push_accept_symbol (tap the symbol shown here), push_accept_biometric (approve with face or
// fingerprint recognition; the capability's token type names which) and push_accept_link (open
// a link sent by e-mail or SMS).
//
// The first Validate has the identity provider send the request; every later one polls it once,
// pausing 3 seconds after an answer that is still pending, for at most 15 polls. Accepted ends
// with kFinished, denied or a wrong symbol with FailLoginException 1433, everything else with
// AbortLoginException.

#include <string>

#include "validators/Validator.h"

namespace qk {

class AcceptableValidator : public Validator {
public:
    using Validator::Validator;
    ~AcceptableValidator() override = default;

    int Validate() override;
    // A copy of the symbol to tap (push_accept_symbol only, once the request is out).
    SecureBuffer GetData() override;
    // 122, 57 or 123 while waiting for the answer; 39 otherwise.
    int GetMessageId() override;
    void Reset() override;

    static constexpr int kMaxPolls = 15;
    static constexpr int64_t kPollIntervalMilliseconds = 3000;

protected:
    bool isSymbolToAccept() const { return cap_type == "push_accept_symbol"; }
    bool isPushToAccept() const { return cap_type == "push_accept"; }
    bool isBiometricToAccept() const { return cap_type == "push_accept_biometric"; }
    bool isLinkToAccept() const { return cap_type == "push_accept_link"; }

    int Invoke();
    int CheckAccept();
    int CheckAcceptResult();

    std::string referenceId;
    SecureBuffer symbol;
    int acceptResult = -1;  // the last poll's answer: -1 none or unknown, 0 ACCEPTED .. 5 WRONG
    int checkAttempts = 0;
    std::string ingressCookie;
};

}  // namespace qk
