/*
 * Sets up a PAM handle on a temporary folder with two service files and answers its prompts from a
 * script. PAM calls the static converse with the object's own address, through which it records
 * each message and advances next_ in the script. The object must therefore stay at one address
 * while the handle lives.
 */
#include "tests/support/ScriptedPam.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <utility>

namespace qk::test {

ScriptedPam::ScriptedPam(std::vector<ConversationStep> script) : script_(std::move(script)) {
    {
        // The inner scope closes both files, so their text is written out before PAM reads the
        // folder.
        std::ofstream service(confdir_.file("qk-test"));
        service << "auth required pam_permit.so\n";
        std::ofstream other(confdir_.file("other"));
        other << "auth required pam_deny.so\n";
    }
    const struct pam_conv conversation = {&ScriptedPam::converse, this};
    const int rc = pam_start_confdir("qk-test", "alice", &conversation, confdir_.path().c_str(), &pamh_);
    if (rc != PAM_SUCCESS) throw std::runtime_error("pam_start_confdir failed: " + std::to_string(rc));
}

ScriptedPam::~ScriptedPam() {
    if (pamh_ != nullptr) pam_end(pamh_, PAM_SUCCESS);
}

std::vector<std::string> ScriptedPam::texts() const {
    std::vector<std::string> result;
    for (const PamCall& call : calls_) result.push_back(call.text);
    return result;
}

void ScriptedPam::reset(std::vector<ConversationStep> script) {
    script_ = std::move(script);
    next_ = 0;
    calls_.clear();
}

int ScriptedPam::converse(int count, const struct pam_message** messages, struct pam_response** responses,
                          void* self) {
    auto* pam = static_cast<ScriptedPam*>(self);
    // Allocated with calloc, as the receiver releases replies with free; the zero fill leaves resp
    // null wherever no answer is given.
    auto* replies = static_cast<struct pam_response*>(std::calloc(static_cast<std::size_t>(count), sizeof **responses));
    if (replies == nullptr) return PAM_BUF_ERR;
    int rc = PAM_SUCCESS;
    for (int i = 0; i < count; ++i) {
        const int style = messages[i]->msg_style;
        pam->calls_.push_back({style, messages[i]->msg != nullptr ? messages[i]->msg : ""});
        if (style != PAM_PROMPT_ECHO_OFF && style != PAM_PROMPT_ECHO_ON) continue;
        // With one scripted answer and two prompts, the second finds next_ at 1 and fails; the
        // loop goes on, so later messages are still recorded.
        if (pam->next_ >= pam->script_.size()) {
            rc = PAM_CONV_ERR;
            continue;
        }
        const ConversationStep& step = pam->script_[pam->next_++];
        if (step.kind == ConversationStep::Answer || step.kind == ConversationStep::FailWithAnswer) {
            replies[i].resp = strdup(step.text.c_str());
        }
        if (step.kind == ConversationStep::Fail || step.kind == ConversationStep::FailWithAnswer) rc = PAM_CONV_ERR;
    }
    *responses = replies;
    return rc;
}

}  // namespace qk::test
