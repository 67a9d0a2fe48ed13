#pragma once

// A fake computer for the account and group lookup tests: host "myhost" in the directory
// domain corp.example.com, with local accounts and groups in its own passwd and group files and
// "directory" accounts and groups that only the C library's databases know (served by
// nss_wrapper from a superset of the local files).
//
// A test that needs the databases writes any extra fixture first and then re-runs itself under
// nss_wrapper with QK_RUN_UNDER_NSS_WRAPPER(nss_); the re-run finds the same files through
// QK_LOOKUP_ROOT. The computer domain is cached per process, and every case runs in a process
// of its own.
//
// Accounts (uid, primary gid):
//   local:     root (0, 0), bob (1001, 1001), bobby (1002, 1002)
//   directory: carol@corp.example.com and CORP\carol (200001, 200100),
//              erin@corp.example.com (200002, 200999: a group without entry),
//              slow@corp.example.com (200003, 200100)
// Groups of bob: bob 1001, wheel 10, developers 1500 (the local file names 1500 twice, olddevs
// first), 1600 (a blank name in the local file, "extras" in the directory).
// Groups of bobby: bobby 1002 only.
// Groups of carol: Domain Users@Corp.Example.com 200100, wheel 10, CORP\Sales 200101, staff
// 200102, BUILTIN\Users 200103, Ops\Team@Corp.Example.com 200104, SALES\Europe 200105,
// bigteam 200106 (a record of several kilobytes).
// Groups of erin: 200999 (no entry), staff 200102.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "records/SystemFiles.h"
#include "records/User.h"
#include "services/identity/Groups.h"
#include "tests/core/log/LogLines.h"
#include "tests/support/NssWrapper.h"
#include "tests/support/TempDir.h"

namespace qk::test {

inline const std::string kLocalPasswd =
    "root:x:0:0:root:/root:/bin/bash\n"
    "bob:x:1001:1001:Bob:/home/bob:/bin/bash\n"
    "bobby:x:1002:1002:Bobby:/home/bobby:/bin/sh\n";

inline const std::string kDirectoryPasswd =
    "carol@corp.example.com:x:200001:200100:Carol:/home/carol:/bin/bash\n"
    "CORP\\carol:x:200001:200100:Carol:/home/carol:/bin/bash\n"
    "erin@corp.example.com:x:200002:200999:Erin:/home/erin:/bin/bash\n"
    "slow@corp.example.com:x:200003:200100:Slow:/home/slow:/bin/bash\n";

// The local group file, with the lines the reader must skip or resolve.
inline const std::string kLocalGroup =
    "root:x:0:\n"
    "wheel:x:10:bob,carol@corp.example.com\n"
    "bob:x:1001:\n"
    "bobby:x:1002:\n"
    "olddevs:x:1500:\n"
    "developers:x:1500:bob\n"
    "nogid:x::bob\n"
    " \t:x:1600:bob\n"
    "toomany:x:1700:bob:extra\n"
    ":x:1800:bob\n";

inline std::string bigTeamMembers() {
    std::string members;
    for (int i = 0; i < 400; ++i) members += "member" + std::to_string(i) + "@corp.example.com,";
    return members + "carol@corp.example.com";
}

// The database's view of the groups: the valid local entries plus the directory's.
inline std::string directoryGroup() {
    return "root:x:0:\n"
           "wheel:x:10:bob,carol@corp.example.com\n"
           "bob:x:1001:\n"
           "bobby:x:1002:\n"
           "developers:x:1500:bob\n"
           "extras:x:1600:bob\n"
           "Domain Users@Corp.Example.com:x:200100:\n"
           "CORP\\Sales:x:200101:carol@corp.example.com\n"
           "staff:x:200102:carol@corp.example.com,erin@corp.example.com\n"
           "BUILTIN\\Users:x:200103:carol@corp.example.com\n"
           "Ops\\Team@Corp.Example.com:x:200104:carol@corp.example.com\n"
           "SALES\\Europe:x:200105:carol@corp.example.com\n"
           "bigteam:x:200106:" + bigTeamMembers() + "\n";
}

class LookupWorldTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (runningUnderNssWrapper()) {
            const char* root = std::getenv("QK_LOOKUP_ROOT");
            ASSERT_NE(root, nullptr) << "QK_LOOKUP_ROOT is not set in the re-run";
            root_ = root;
        } else {
            dir_ = std::make_unique<TempDir>();
            root_ = dir_->path();
            write("/etc/hostname", "myhost\n");
            writeSssdConf("");
            write("/etc/passwd", kLocalPasswd);
            write("/etc/group", kLocalGroup);
            write("/nss/passwd", kLocalPasswd + kDirectoryPasswd);
            write("/nss/group", directoryGroup());
        }
        setSystemFileRoot(root_);
        nss_.passwdFile = root_ + "/nss/passwd";
        nss_.groupFile = root_ + "/nss/group";
        nss_.env.emplace_back("QK_LOOKUP_ROOT", root_);
#ifdef QK_SLOW_NSS_LIBRARY
        nss_.preload.emplace_back(QK_SLOW_NSS_LIBRARY);
#endif
    }

    void TearDown() override {
        test::setLocalGroupsTimeoutForTest(30);
        resetSystemFilePaths();
    }

    // The sssd configuration: the computer domain followed by `extraLines`.
    void writeSssdConf(const std::string& extraLines) {
        write("/etc/sssd/sssd.conf", "[sssd]\nad_domain = corp.example.com\n" + extraLines);
    }

    // Writes a fixture file below the root (first process only: the re-run reads them).
    void write(const std::string& relativePath, const std::string& content) {
        if (runningUnderNssWrapper()) return;
        const std::string path = root_ + relativePath;
        for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
             slash = path.find('/', slash + 1)) {
            ::mkdir(path.substr(0, slash).c_str(), 0700);
        }
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
        out.close();
        if (!out) ADD_FAILURE() << "cannot write " << path;
    }

    // Makes the listed database calls of the re-run sleep first; getpwnam_r only for `names`
    // when given.
    void slowDown(const std::string& calls, int delayMs, const std::string& names = "") {
        nss_.env.emplace_back("SLOW_NSS_FUNCS", calls);
        nss_.env.emplace_back("SLOW_NSS_DELAY_MS", std::to_string(delayMs));
        if (!names.empty()) nss_.env.emplace_back("SLOW_NSS_NAMES", names);
    }

    // Makes getgrgid_r of the group id fail with EIO in the re-run.
    void failGroupLookup(unsigned gid) { nss_.env.emplace_back("SLOW_NSS_FAIL_GID", std::to_string(gid)); }

    std::string root_;
    NssWrapperSetup nss_;

private:
    std::unique_ptr<TempDir> dir_;
};

// A user as a login would have built it, with the given uid text.
inline std::shared_ptr<User> userWithUid(const std::string& name, const std::string& uid) {
    auto user = std::make_shared<User>();
    user->name = name;
    user->uid = uid;
    return user;
}

// The log lines in sink output as "LEVEL text" (no time stamp, thread number or indentation).
inline std::vector<std::string> levelAndText(const std::string& bytes) {
    std::vector<std::string> result;
    for (const std::string& line : logLines(bytes)) {
        if (line.size() < 10 || line[5] != '|' || line[9] != '|') continue;
        std::string level = line.substr(0, 5);
        while (!level.empty() && level.back() == ' ') level.pop_back();
        std::string text = line.substr(10);
        text.erase(0, text.find_first_not_of(' '));
        result.push_back(level + " " + text);
    }
    return result;
}

// Milliseconds since `start` on the steady clock.
inline long long msSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
        .count();
}

// How late a time-out may come back.
inline constexpr long long kMarginMs = 750;

}  // namespace qk::test
