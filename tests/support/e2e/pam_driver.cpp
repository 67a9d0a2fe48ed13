// qk_e2e_pam_driver: Driver B of the end-to-end harness (tests/support/e2e/Drivers.h). Runs a
// list of logins in one process through libpamtest, under pam_wrapper, and prints what each
// one saw as one JSON document on standard output:
//
//   qk_e2e_pam_driver SCRIPT.json
//   {"logins": [{"service": "e2e", "user": "alice", "authtok": "pw", "rhost": "203.0.113.7",
//                "answers": ["1", "123456"]}, ...]}
//   -> [{"rc": 0, "name": "Success", "unanswered": 0,
//        "conversation": [{"style": 4, "text": "...", "answer": null}, ...]}, ...]
//
// Per login: PAM_AUTHTOK (an item only modules may set) and PAM_RHOST go to pam_wrapper's
// pam_set_items module, first in the service, through its variables of those names, and it
// sets them with pam_set_item; libpamtest runs pam_start with the recording conversation,
// pam_authenticate and pam_end. Prompts take the answers in
// order; a prompt with no answer left fails the conversation (PAM_CONV_ERR) and is counted.

#include <security/pam_appl.h>
#include <stdlib.h>
#include <string.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <libpamtest.h>
}

namespace {

struct Conversation {
    std::vector<std::string> answers;
    std::size_t next = 0;
    int unanswered = 0;
    nlohmann::json messages = nlohmann::json::array();
};

extern "C" int recordingConversation(int count, const struct pam_message** messages,
                                     struct pam_response** responses, void* data) {
    auto* conversation = static_cast<Conversation*>(data);
    auto* out = static_cast<pam_response*>(calloc(static_cast<std::size_t>(count), sizeof(pam_response)));
    if (out == nullptr) return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        const pam_message* message = messages[i];
        nlohmann::json entry = {{"style", message->msg_style},
                                {"text", message->msg != nullptr ? message->msg : ""},
                                {"answer", nullptr}};
        if (message->msg_style == PAM_PROMPT_ECHO_OFF || message->msg_style == PAM_PROMPT_ECHO_ON) {
            if (conversation->next >= conversation->answers.size()) {
                ++conversation->unanswered;
                conversation->messages.push_back(entry);
                for (int j = 0; j < i; ++j) {
                    if (out[j].resp != nullptr) free(out[j].resp);
                }
                free(out);
                return PAM_CONV_ERR;
            }
            const std::string& answer = conversation->answers[conversation->next++];
            entry["answer"] = answer;
            out[i].resp = strdup(answer.c_str());
        }
        conversation->messages.push_back(entry);
    }
    *responses = out;
    return PAM_SUCCESS;
}

nlohmann::json runLogin(const nlohmann::json& login) {
    Conversation conversation;
    for (const auto& answer : login.value("answers", nlohmann::json::array())) conversation.answers.push_back(answer);
    const std::string service = login.value("service", "e2e");
    const std::string user = login.value("user", "alice");
    if (login.contains("authtok")) {
        setenv("PAM_AUTHTOK", login["authtok"].get<std::string>().c_str(), 1);
    } else {
        unsetenv("PAM_AUTHTOK");
    }
    if (login.contains("rhost")) {
        setenv("PAM_RHOST", login["rhost"].get<std::string>().c_str(), 1);
    } else {
        unsetenv("PAM_RHOST");
    }
    // libpamtest starts the handle, runs the case and ends it.
    struct pam_testcase cases[] = {pam_test(PAMTEST_AUTHENTICATE, PAM_SUCCESS)};
    const enum pamtest_err err =
        _pamtest_conv(service.c_str(), user.c_str(), recordingConversation, &conversation, cases, 1, nullptr);
    const int rc = err == PAMTEST_ERR_START ? -1 : cases[0].op_rv;
    nlohmann::json result = {{"rc", rc},
                             // pam_strerror does not look at the handle.
                             {"name", rc < 0 ? "pam_start failed" : pam_strerror(nullptr, rc)},
                             {"unanswered", conversation.unanswered},
                             {"conversation", conversation.messages}};
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: qk_e2e_pam_driver SCRIPT.json\n");
        return 2;
    }
    std::ifstream in(argv[1]);
    std::stringstream text;
    text << in.rdbuf();
    nlohmann::json script;
    try {
        script = nlohmann::json::parse(text.str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qk_e2e_pam_driver: bad script: %s\n", e.what());
        return 2;
    }
    nlohmann::json results = nlohmann::json::array();
    for (const auto& login : script.value("logins", nlohmann::json::array())) results.push_back(runLogin(login));
    // Texts the module sends may hold any byte: keep the output valid JSON whatever they are.
    std::cout << results.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
    return 0;
}
