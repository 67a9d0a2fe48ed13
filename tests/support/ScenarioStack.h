#pragma once

// Runs one scenario function of the test program inside a real PAM stack: a service file naming
// the test-only module (tests/support/scenario_module) with the scenario, pam_authenticate run by
// libpamtest under pam_wrapper with the given echo-off and echo-on answers. Only for programs
// built with QK_PAM_SCENARIO_MODULE (tests/CMakeLists.txt), and only in a process started with
// pam_wrapper preloaded (QK_UNDER_PAM_WRAPPER).

#include <gtest/gtest.h>
#include <security/pam_appl.h>
#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

extern "C" {
#include <libpamtest.h>
}

#include "tests/support/Rerun.h"
#include "tests/support/TempDir.h"

namespace qk::test {

// pam_wrapper opens libpam with RTLD_DEEPBIND unless told otherwise (the variable's name is
// uid_wrapper's, as pam_wrapper reads it); the sanitizers refuse that flag.
inline Environment pamWrapperVariables() {
    return {{"LD_PRELOAD", QK_PAM_WRAPPER_LIBRARY}, {"PAM_WRAPPER", "1"}, {"UID_WRAPPER_DISABLE_DEEPBIND", "1"}};
}
#define QK_UNDER_PAM_WRAPPER() QK_RERUN_WITH(::qk::test::pamWrapperVariables())

// The service file of the scenario (and the "other" one pam_wrapper wants), made the service
// folder of the next pam_authenticate.
inline void writeScenarioService(const TempDir& services, const std::string& scenario) {
    {
        std::ofstream service(services.file(scenario));
        service << "auth required " << QK_PAM_SCENARIO_MODULE << " " << scenario << "\n";
        std::ofstream other(services.file("other"));
        other << "auth required pam_deny.so\n";
    }
    ::setenv("PAM_WRAPPER_SERVICE_DIR", services.path().c_str(), 1);
}

// The information texts the application received, in order.
inline std::vector<std::string> runScenario(const TempDir& services, const std::string& scenario,
                                            std::vector<const char*> echoOff, std::vector<const char*> echoOn,
                                            int expected = PAM_SUCCESS) {
    writeScenarioService(services, scenario);
    echoOff.push_back(nullptr);
    echoOn.push_back(nullptr);
    // libpamtest copies a text without its terminating zero: the buffers start zero-filled.
    std::vector<std::vector<char>> buffers(8, std::vector<char>(PAM_MAX_MSG_SIZE + 1, '\0'));
    std::vector<char*> info;
    for (auto& buffer : buffers) info.push_back(buffer.data());
    info.push_back(nullptr);
    std::vector<std::vector<char>> errorBuffers(2, std::vector<char>(PAM_MAX_MSG_SIZE + 1, '\0'));
    std::vector<char*> errors = {errorBuffers[0].data(), errorBuffers[1].data(), nullptr};
    struct pamtest_conv_data conversation = {echoOff.data(), echoOn.data(), errors.data(), info.data()};
    struct pam_testcase cases[] = {pam_test(PAMTEST_AUTHENTICATE, expected)};
    const enum pamtest_err result = _pamtest(scenario.c_str(), "alice", &conversation, cases, 1, nullptr);
    EXPECT_EQ(result, PAMTEST_ERR_OK) << pamtest_strerror(result) << " op_rv " << cases[0].op_rv;
    std::vector<std::string> texts;
    for (auto& buffer : buffers) {
        if (buffer[0] != '\0') texts.emplace_back(buffer.data());
    }
    return texts;
}

// The scenario with a conversation function of the test's own (answers libpamtest's simple
// conversation cannot give, such as "success" without any response).
inline void runScenarioWithConversation(const TempDir& services, const std::string& scenario, pam_conv_fn conversation,
                                        void* data, int expected) {
    writeScenarioService(services, scenario);
    struct pam_testcase cases[] = {pam_test(PAMTEST_AUTHENTICATE, expected)};
    const enum pamtest_err result = _pamtest_conv(scenario.c_str(), "alice", conversation, data, cases, 1, nullptr);
    EXPECT_EQ(result, PAMTEST_ERR_OK) << pamtest_strerror(result) << " op_rv " << cases[0].op_rv;
}

// One message our code sent through the conversation: its style and its exact text.
struct ConversationMessage {
    int style = 0;
    std::string text;
    bool operator==(const ConversationMessage&) const = default;
};

// Inside a scenario function: from now on, every message of the handle's conversation is
// appended to `into` before the application's conversation (libpamtest's) answers it. So the
// prompts, which libpamtest does not capture, can be checked byte for byte, in order with the
// information texts. One recording at a time: the next call replaces it.
inline void recordConversation(pam_handle_t* pamh, std::vector<ConversationMessage>& into) {
    struct Recorder {
        struct pam_conv application{};  // a copy: Linux-PAM frees its own when it is replaced
        std::vector<ConversationMessage>* messages = nullptr;
        struct pam_conv wrapper{};
    };
    static Recorder recorder;
    const void* item = nullptr;
    if (pam_get_item(pamh, PAM_CONV, &item) != PAM_SUCCESS || item == nullptr) {
        ADD_FAILURE() << "no conversation on the PAM handle";
        return;
    }
    recorder.application = *static_cast<const struct pam_conv*>(item);
    recorder.messages = &into;
    recorder.wrapper.conv = [](int count, const struct pam_message** messages, struct pam_response** responses,
                               void* data) {
        auto* self = static_cast<Recorder*>(data);
        for (int i = 0; i < count; ++i) self->messages->push_back({messages[i]->msg_style, messages[i]->msg});
        return self->application.conv(count, messages, responses, self->application.appdata_ptr);
    };
    recorder.wrapper.appdata_ptr = &recorder;
    if (pam_set_item(pamh, PAM_CONV, &recorder.wrapper) != PAM_SUCCESS) ADD_FAILURE() << "PAM_CONV not replaced";
}

}  // namespace qk::test
