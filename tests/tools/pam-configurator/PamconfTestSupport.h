#pragma once

// The configurator's tests edit the fixed paths /etc/pam.d and /etc/os-release, so each runs its
// service code in a forked child with a private mount namespace: a fixture os-release bound over
// /etc/os-release, a sandbox copy of a fixture pam.d directory bound over /etc/pam.d (a directory
// bind: renaming over a single bound file fails), a tmpfs over /usr/local/lib holding both
// module files (empty regular files, unless the caller installs its own) and empty directories
// over /opt and /var/opt. The parent reads the sandbox copy afterwards.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>

#include "tests/core/system/SystemTestSupport.h"
#include "tests/support/ForkedChild.h"
#include "tests/support/PrivateHost.h"
#include "tests/support/TempDir.h"

namespace qk::test {

inline std::string pamconfFixture(const std::string& relative) {
    return std::string(QK_TEST_SOURCE_DIR) + "/tools/pam-configurator/fixtures/" + relative;
}

inline std::string readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The text without its empty lines: what any rewrite of an unchanged file gives.
inline std::string withoutEmptyLines(const std::string& text) {
    std::string result;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) result += text.substr(start, end - start) + "\n";
        start = end + 1;
    }
    return result;
}

class PamSandbox {
public:
    // pamSet: a folder of fixtures/pam.d copied into the sandbox ("" for an empty pam.d).
    explicit PamSandbox(const std::string& pamSet = "") {
        std::filesystem::create_directories(pamd());
        std::filesystem::create_directories(dir_.file("opt"));
        std::filesystem::create_directories(dir_.file("var-opt"));
        if (!pamSet.empty()) {
            for (const auto& entry : std::filesystem::directory_iterator(pamconfFixture("pam.d/" + pamSet))) {
                std::filesystem::copy_file(entry.path(), pamd() + "/" + entry.path().filename().string());
            }
        }
    }

    std::string pamd() const { return dir_.file("pam.d"); }
    std::string pamFile(const std::string& name) const { return pamd() + "/" + name; }
    std::string read(const std::string& name) const { return readBytes(pamFile(name)); }
    void write(const std::string& name, const std::string& content) const { writeTextFile(pamFile(name), content); }
    std::string fixture(const std::string& pamSet, const std::string& name) const {
        return readBytes(pamconfFixture("pam.d/" + pamSet + "/" + name));
    }
    ino_t inode(const std::string& name) const { return status(name).st_ino; }
    struct stat status(const std::string& name) const {
        struct stat st {};
        if (::lstat(pamFile(name).c_str(), &st) != 0) throw std::runtime_error("cannot stat " + name);
        return st;
    }
    const TempDir& dir() const { return dir_; }

    // Call in a forked child only. withModules: empty files at both module paths, which the
    // services ask for before they name them.
    void enter(const std::string& osRelease, bool withModules = true) const {
        enterPrivateMountNamespace();
        bindOver(pamconfFixture("os-release/" + osRelease), "/etc/os-release");
        bindOver(pamd(), "/etc/pam.d");
        mountTmpfs("/usr/local/lib");
        bindOverKeepingTrees(dir_.file("opt"), "/opt");
        bindOverKeepingTrees(dir_.file("var-opt"), "/var/opt");
        if (withModules) {
            std::filesystem::create_directories("/usr/local/lib/pam");
            for (const char* name : {"pam_zt_authenticator.so", "pam_zt_authenticator_gnome.so"}) {
                writeTextFile(std::string("/usr/local/lib/pam/") + name, "");
            }
        }
    }

    // Runs body in a forked child inside the sandbox.
    ChildResult run(const std::string& osRelease, const std::function<void()>& body) const {
        return runInChild([&] {
            enter(osRelease);
            body();
        });
    }

private:
    TempDir dir_;
};

}  // namespace qk::test
