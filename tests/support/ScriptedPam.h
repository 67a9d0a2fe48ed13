#pragma once

// The test program as a PAM application: a PAM handle over a private configuration folder
// (pam_start_confdir, so neither /etc/pam.d nor a preload is involved, and cases may run in
// parallel) whose conversation function records every message and answers prompts from a
// script.
//
//   qk::test::ScriptedPam pam({qk::test::answer("  "), qk::test::answer("1234")});
//   promptUser(pam.handle(), "Enter passcode", reply, false, false);
//   EXPECT_EQ(pam.calls().size(), 2U);
//
// Information and error messages are recorded and answered without a reply; they take no step
// of the script. A prompt takes the next step; a prompt past the end of the script fails with
// PAM_CONV_ERR.

#include <security/pam_appl.h>

#include <string>
#include <vector>

#include "tests/support/TempDir.h"

namespace qk::test {

struct ConversationStep {
    enum Kind { Answer, NoAnswer, Fail, FailWithAnswer };
    Kind kind = Answer;
    std::string text;  // the answer of Answer and FailWithAnswer
};
inline ConversationStep answer(const std::string& text) { return {ConversationStep::Answer, text}; }
inline ConversationStep noAnswer() { return {ConversationStep::NoAnswer, ""}; }
inline ConversationStep failure() { return {ConversationStep::Fail, ""}; }
inline ConversationStep failureWithAnswer(const std::string& text) { return {ConversationStep::FailWithAnswer, text}; }

struct PamCall {
    int style = 0;
    std::string text;
};

class ScriptedPam {
public:
    explicit ScriptedPam(std::vector<ConversationStep> script = {});
    ~ScriptedPam();
    ScriptedPam(const ScriptedPam&) = delete;
    ScriptedPam& operator=(const ScriptedPam&) = delete;

    pam_handle_t* handle() const { return pamh_; }
    const std::vector<PamCall>& calls() const { return calls_; }
    // The texts of the recorded calls, in order.
    std::vector<std::string> texts() const;
    void reset(std::vector<ConversationStep> script = {});

private:
    static int converse(int count, const struct pam_message** messages, struct pam_response** responses,
                        void* self);

    TempDir confdir_;
    pam_handle_t* pamh_ = nullptr;
    std::vector<ConversationStep> script_;
    std::size_t next_ = 0;
    std::vector<PamCall> calls_;
};

}  // namespace qk::test
