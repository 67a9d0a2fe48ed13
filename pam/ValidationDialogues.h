#pragma once

// The dialogues that run a validator against the user through the PAM conversation: each calls
// Validate in a loop, shows what the validator asks to be shown, asks for what it needs, and turns
// a rejected credential (FailLoginException from Validate) into a "Failed" notice before letting
// the same exception go on. A normal return means the second factor was accepted.
//
//   validateOTPBased(pamh, *validator, chosen);
//
// Conversation failures end the attempt with AbortLoginException 1425; every reply buffer is
// wiped. Passcodes and FIDO2 PINs are trimmed; knowledge-base answers and the Active Directory
// password are taken as typed.

#include <security/pam_appl.h>

#include <string>
#include <vector>

#include "records/Capability.h"
#include "validators/Validator.h"

namespace qk {

// push_accept, push_accept_symbol, push_accept_biometric, push_accept_link.
void validateAcceptable(pam_handle_t* pamh, Validator& validator, const Capability& capability);
// call, email, sms, push, help_desk, oath, yubikey, pin.
void validateOTPBased(pam_handle_t* pamh, Validator& validator, const Capability& capability);
// fido2.
void validateFIDO2(pam_handle_t* pamh, Validator& validator, const Capability& capability);
// kbq: at most two of the user's "kbq" capabilities, chosen at random, are asked.
void validateKBQ(pam_handle_t* pamh, const std::vector<Capability>& capabilities, Validator& validator);

// One ERROR line: the log tag, " - ", the text and ". ", then the error table's name and message
// of `code` when it has a row for it.
void logPamError(int code, const std::string& text);

}  // namespace qk
