#pragma once

// All talk with the user goes through pam_prompt on the PAM handle of the current call: one
// prompt that reads an answer into a wiped buffer, one information line, the framed notices,
// and the notices built from catalog texts. Every text is passed as the argument of a "%s"
// format, never as the format itself, so a text holding '%' arrives as it stands.
//
//   SecureBuffer passcode;
//   if (promptUser(pamh, getLocalizedMessage(301), passcode, false, false) != PAM_SUCCESS) ...
//   showErrorForCode(pamh, ZT_ENOTFOUND);
//
// Only promptUser reports what pam_prompt answered; the notices ignore it (a conversation that
// cannot show text loses the notice and the flow goes on).

#include <security/pam_appl.h>

#include <cstddef>
#include <string>

#include "core/util/SecureBuffer.h"

namespace qk {

// The tag that starts the log lines of the PAM front end and of the validation dialogues.
inline constexpr const char LOG_TAG[] = "PAMZTAuthenticator";

// How many times a refused answer (blank, or not one of the choices) is asked for again before
// the question ends as a failed one.
inline constexpr int kMaxBlankAnswers = 10;

// Asks with the prompt (echo on or off) and puts the answer in `reply`, which is emptied (and
// wiped) first. Unless blanks are allowed, a blank answer (empty, or only blanks and tabs) is
// discarded and the question asked again, at most kMaxBlankAnswers times, after which the prompt
// answers PAM_CONV_ERR; a missing answer ends that. PAM's copy of every answer is overwritten
// with zeros before it is freed, also when pam_prompt fails or the copy cannot be made (the
// std::bad_alloc then goes on to the caller). Returns pam_prompt's
// code; after a failure `reply` stays empty. A missing answer gives an empty reply without data
// (`reply.data` null) and 0; an answer that is the empty text has data.
int promptUser(pam_handle_t* pamh, const std::string& prompt, SecureBuffer& reply, bool echoOn,
               bool allowBlank);

// One information line.
void showInfo(pam_handle_t* pamh, const std::string& text);
// A title and a text. The console module frames it: an 80-dash line, the title right-aligned in
// max(len + 4, (len + 80) / 2) columns (centred over the line up to 72 bytes), the text and
// another dash line. The graphical module shows the title and the text on two lines, unframed.
// Each module defines it in its own source (pam/ModuleFlavour.h).
void showMessage(pam_handle_t* pamh, const std::string& title, const std::string& text);
// The text between two 80-dash lines.
void showFramedList(pam_handle_t* pamh, const std::string& text);
// The notice of a login or error code, its text led by the configured custom error text.
void showErrorMessage(pam_handle_t* pamh, int code);
// The error display of a failed authentication: no second factors (1135), offline without
// offline methods (1390, in its first-connection wording while the host was installed without
// the identity provider), else showErrorMessage.
void showErrorForCode(pam_handle_t* pamh, int code);
// The notice after an internal failure, which lets the login continue. Uses the current
// locale's catalog and no custom text, so it works when no Environment can be built.
void showFatalErrorNotice(pam_handle_t* pamh);

// The Linux-PAM name of codes 0 to 28 ("PAM_SUCCESS" ... "PAM_MODULE_UNKNOWN"); any other
// value gives "Unusual pam status code: <value>". For log lines.
std::string pamStatusName(int code);

// The width the framed notice right-aligns a title of `length` bytes in.
int titleWidth(std::size_t length);
// The frame of the framed notices: 80 dashes.
const std::string& frameLine();

}  // namespace qk

#ifdef QK_TEST_HOOKS
namespace qk::test_hooks {
// Called with each answer pam_prompt handed to promptUser, right before it is freed (after it
// was overwritten); nullptr removes the observer.
using PamAnswerObserver = void (*)(const char* data, std::size_t size);
void setPamAnswerObserver(PamAnswerObserver observer);
}  // namespace qk::test_hooks
#endif
