#include "tests/support/NssWrapper.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace qk::test {

namespace {

constexpr const char* kMarker = "QK_UNDER_NSS_WRAPPER";

const char* wrapperLibrary() {
#ifdef QK_NSS_WRAPPER_LIBRARY
    return QK_NSS_WRAPPER_LIBRARY;
#else
    return nullptr;
#endif
}

bool startsWithName(const char* entry, const std::string& name) {
    return std::strncmp(entry, name.c_str(), name.size()) == 0 && entry[name.size()] == '=';
}

}  // namespace

bool nssWrapperAvailable() {
    const char* library = wrapperLibrary();
    return library != nullptr && ::access(library, R_OK) == 0;
}

bool runningUnderNssWrapper() {
    const char* value = std::getenv(kMarker);
    return value != nullptr && std::strcmp(value, "1") == 0;
}

ChildResult runCurrentTestUnderNssWrapper(const NssWrapperSetup& setup) {
    if (!nssWrapperAvailable()) throw std::runtime_error("nss_wrapper is not available");
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    if (info == nullptr) throw std::runtime_error("no test is running");

    std::string preload;
    for (const std::string& library : setup.preload) preload += library + ":";
    preload += wrapperLibrary();

    std::vector<std::pair<std::string, std::string>> variables = {
        {"LD_PRELOAD", preload},
        {"NSS_WRAPPER_PASSWD", setup.passwdFile},
        {"NSS_WRAPPER_GROUP", setup.groupFile},
        {kMarker, "1"},
    };
    variables.insert(variables.end(), setup.env.begin(), setup.env.end());

    std::vector<std::string> envText;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        bool replaced = false;
        for (const auto& variable : variables) replaced = replaced || startsWithName(*entry, variable.first);
        if (!replaced) envText.emplace_back(*entry);
    }
    for (const auto& [name, value] : variables) envText.push_back(name + "=" + value);

    const std::string program = "/proc/self/exe";
    std::vector<std::string> argText = {
        program,
        std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name(),
        "--gtest_color=no",
    };

    // Everything the exec needs is built before the fork.
    std::vector<char*> argv;
    for (std::string& arg : argText) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& entry : envText) envp.push_back(entry.data());
    envp.push_back(nullptr);

    return runInChild(
        [&] {
            ::execve(program.c_str(), argv.data(), envp.data());
            throw std::runtime_error(std::string("execve failed: ") + std::strerror(errno));
        },
        setup.timeout);
}

void expectPassesUnderNssWrapper(const NssWrapperSetup& setup) {
    if (!nssWrapperAvailable()) {
        GTEST_SKIP() << "nss_wrapper (package libnss-wrapper) is not installed";
    }
    const ChildResult child = runCurrentTestUnderNssWrapper(setup);
    if (child.ok() && child.out.find("[  SKIPPED ] 1 test") != std::string::npos) {
        GTEST_SKIP() << "skipped under nss_wrapper:\n" << child.out;
    }
    EXPECT_TRUE(child.ok() && child.out.find("[  PASSED  ] 1 test.") != std::string::npos)
        << "under nss_wrapper: " << child.describe();
}

}  // namespace qk::test
