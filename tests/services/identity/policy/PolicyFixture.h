#pragma once

// A fake computer for the policy tests: host "myhost", the system files below a private root,
// the datastore and its key in the working-directory mode inside a private directory, and a
// test Environment holding the configuration the test gives.
//
// The computer domain is cached for the life of a process once found, so one test case sees
// one computer: every test of these fixtures starts with QK_IN_A_FRESH_PROCESS()
// (tests/support/Rerun.h), also when the program runs whole.

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>
#include <optional>

#include "core/fs/Files.h"
#include "records/ComputerDomain.h"
#include "records/Configuration.h"
#include "records/Domain.h"
#include "records/Environment.h"
#include "records/GroupMfaPolicy.h"
#include "records/SystemFiles.h"
#include "records/User.h"
#include "storage/DataStore.h"
#include "storage/tables/UserDNTable.h"
#include "storage/tables/UserGroupsTable.h"
#include "tests/records/domain/DomainFixture.h"
#include "tests/support/CaptureStderr.h"
#include "tests/support/TempDir.h"
#include "tests/support/WorkingDirectoryMode.h"

namespace qk::test {

inline const std::string kHost = "myhost";
inline const std::string kCorp = "corp.example.com";

class PolicyTest : public DomainFilesTest {
protected:
    void SetUp() override {
        DomainFilesTest::SetUp();
        writeSystemFile(sysfile::kHostname, kHost + "\n");
        workingDirectory_.emplace(work_.path());
    }

    void TearDown() override {
        resetGroupFetchers();
        resetEnvironment();
        workingDirectory_.reset();
        DomainFilesTest::TearDown();
    }

    // Joins the computer to a directory domain through the sssd configuration.
    void joinDomain(const std::string& dnsName = kCorp) {
        writeSystemFile(sysfile::kSssdConf, "[sssd]\nad_domain = " + dnsName + "\n");
    }

    void installConfiguration(const Configuration& configuration, int joinType = -1) {
        installEnvironment(configuration, joinType < 0 ? getDomainJoinType() : joinType);
    }

    // The application-data directory of the working-directory mode.
    std::string dataDirectory() const { return work_.file(applicationFolderName); }

    TempDir work_;

private:
    std::optional<WorkingDirectoryMode> workingDirectory_;
};

// A directory user of corp.example.com, as a login builds it from "carol".
inline std::shared_ptr<User> directoryUser(const std::string& uid = "1500") {
    auto user = std::make_shared<User>();
    user->name = "carol";
    user->upn = "carol@" + kCorp;
    user->uid = uid;
    user->domain = Domain("corp", kCorp);
    return user;
}

// A local account of this computer, as a login builds it from "bob".
inline std::shared_ptr<User> localUser(const std::string& uid = "1000") {
    auto user = std::make_shared<User>();
    user->name = "bob";
    user->upn = "bob";
    user->uid = uid;
    user->domain = Domain(kDomainFromFlatName, ".");
    return user;
}

}  // namespace qk::test
