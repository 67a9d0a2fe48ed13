#pragma once

// A fake computer for the user tests: the host name and the directory domain are read from
// fixture files below a private root, and the process Environment is a test one.
//
// The computer domain and the join type are cached for the life of a process once found, so a
// test program must not mix computers inside one process: every test of these fixtures starts
// with QK_IN_A_FRESH_PROCESS() (tests/support/Rerun.h), which keeps each case's computer its own
// also when the program runs whole.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "records/Configuration.h"
#include "records/Domain.h"
#include "records/Environment.h"
#include "records/SystemFiles.h"
#include "records/User.h"
#include "tests/support/TempDir.h"

namespace qk::test {

class ComputerTest : public ::testing::Test {
protected:
    void SetUp() override { setSystemFileRoot(root_.path()); }
    void TearDown() override {
        resetEnvironment();
        resetSystemFilePaths();
    }

    void writeSystemFile(const std::string& fixedPath, const std::string& content) {
        const std::string path = root_.path() + fixedPath;
        for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
             slash = path.find('/', slash + 1)) {
            ::mkdir(path.substr(0, slash).c_str(), 0700);
        }
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
        out.close();
        if (!out) ADD_FAILURE() << "cannot write " << path;
    }

    void setHostName(const std::string& name) { writeSystemFile(sysfile::kHostname, name + "\n"); }
    void setComputerDomain(const std::string& domain) {
        writeSystemFile(sysfile::kSssdConf, "[sssd]\nad_domain = " + domain + "\n");
    }

    // An Environment whose configuration lists these user_bypass entries.
    void installBypassList(const std::vector<std::string>& entries) {
        Configuration configuration;
        configuration.user_bypass = entries;
        installEnvironment(configuration, getDomainJoinType());
    }

private:
    TempDir root_;
};

// Host "myhost" in the directory domain corp.example.com.
class DomainComputerTest : public ComputerTest {
protected:
    void SetUp() override {
        ComputerTest::SetUp();
        setHostName("myhost");
        setComputerDomain("corp.example.com");
    }
};

// Host "myhost" without a directory domain (no sssd or samba configuration).
class StandaloneComputerTest : public ComputerTest {
protected:
    void SetUp() override {
        ComputerTest::SetUp();
        setHostName("myhost");
    }
};

// The user fields that a login builds, set directly (the domain by its two-text constructor,
// as the login user's is for a principal name).
inline std::shared_ptr<User> makeUser(const std::string& name, const std::string& upn,
                                      const std::string& flatName, const std::string& dnsName) {
    auto user = std::make_shared<User>();
    user->name = name;
    user->upn = upn;
    user->domain = Domain(flatName, dnsName);
    return user;
}

}  // namespace qk::test
