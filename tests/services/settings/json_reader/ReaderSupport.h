#pragma once

// Shared pieces of the configuration reader tests.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error/Exception.h"
#include "records/ComputerDomain.h"
#include "records/SystemFiles.h"
#include "services/settings/ConfigurationReader.h"
#include "tests/support/TempDir.h"

namespace qk::test {

// The smallest configuration of the current layout that the reader accepts.
inline nlohmann::json minimalConfiguration() {
    return nlohmann::json::parse(R"({
        "conf_version": 11,
        "version": "v2",
        "platform": "linux",
        "apis": [{"id": "app-1", "secret": "00112233445566778899aabbccddeeff",
                  "host": "https://idp1.example.test/realm"}],
        "access_level": 0
    })");
}

inline Configuration readJson(const nlohmann::json& root) { return jsonDeserializeConfiguration(root.dump()); }

// Runs `read` and checks that it fails with a JSON validation error carrying exactly `message`.
inline void expectJsonError(const std::function<void()>& read, const std::string& message) {
    try {
        read();
        ADD_FAILURE() << "no exception, expected: " << message;
    } catch (const JsonException& e) {
        EXPECT_EQ(e.what(), "JSON Validation: " + message);
        EXPECT_EQ(e.code(), 1175);
    }
}

// Every test here runs against a computer of our own making: the system files come from an
// empty private directory (a computer joined to no domain), and the join type can be forced to
// the AzureAD values that this platform never computes.
class ReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        setSystemFileRoot(root_.path());
        setDomainJoinTypeOverride(std::nullopt);
    }
    void TearDown() override {
        setDomainJoinTypeOverride(std::nullopt);
        resetSystemFilePaths();
    }

    // Writes a system file below the private root ("/etc/sssd/sssd.conf" and the like).
    void writeSystemFile(const std::string& fixedPath, const std::string& content) {
        const std::filesystem::path path = root_.path() + fixedPath;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << content;
    }

    TempDir root_;
};

}  // namespace qk::test
