// The five simple services on each distribution fixture: which class the factory picks, what
// enabling writes (golden files), that a second enable writes nothing, and that disabling gives
// the original back without its empty lines.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <typeindex>
#include <vector>

#include "tests/tools/pam-configurator/PamconfTestSupport.h"
#include "tools/pam-configurator/GdmConfig.h"
#include "tools/pam-configurator/LoginConfig.h"
#include "tools/pam-configurator/PolkitConfig.h"
#include "tools/pam-configurator/SuConfig.h"
#include "tools/pam-configurator/SudoConfig.h"

namespace qk::pamconf {
namespace {

// name is the key into classes() and also appears in the factory's refusal text, so it must match
// both exactly.
struct Service {
    const char* name;
    const char* pamFile;
    std::function<std::shared_ptr<ServiceConfig>()> factory;
};

// Returned by reference to one static vector, so that begin() and end() taken from separate calls
// belong to the same container.
const std::vector<Service>& services() {
    static const std::vector<Service> all = {
        {"gdm", "gdm-password", get_gdm_config}, {"login", "login", get_login_config},
        {"polkit", "polkit-1", get_polkit_config}, {"su", "su", get_su_config},
        {"sudo", "sudo", get_sudo_config},
    };
    return all;
}

enum class Family { RedHat, Debian, Amazon };

// A service absent from a family's row is one whose factory must refuse: Amazon has no gdm, login
// or polkit. type_index is used because type_info itself cannot be copied into a map.
const std::map<Family, std::map<std::string, std::type_index>>& classes() {
    static const std::map<Family, std::map<std::string, std::type_index>> table = {
        {Family::RedHat,
         {{"gdm", typeid(GdmRHEL)}, {"login", typeid(LoginRHEL)}, {"polkit", typeid(PolkitRHEL)},
          {"su", typeid(SuRHEL)}, {"sudo", typeid(SudoRHEL)}}},
        {Family::Debian,
         {{"gdm", typeid(GdmDeb)}, {"login", typeid(LoginDeb)}, {"polkit", typeid(PolkitDeb)},
          {"su", typeid(SuDeb)}, {"sudo", typeid(SudoDeb)}}},
        {Family::Amazon, {{"su", typeid(SuAmzn)}, {"sudo", typeid(SudoAmzn)}}},
    };
    return table;
}

struct FamilyCase {
    const char* osRelease;
    Family family;
};

void PrintTo(const FamilyCase& c, std::ostream* out) { *out << c.osRelease; }

class ServiceFamilies : public ::testing::TestWithParam<FamilyCase> {};

// Three children run in turn on one sandbox: enable, enable again, disable. The files carry over
// from one to the next, but objects in memory do not, so each child builds its services anew. The
// parent checks the files between the steps, and stops at a failed step because the next one
// builds on its result.
TEST_P(ServiceFamilies, EnableMatchesGoldenSecondEnableWritesNothingDisableRestores) {
    if (!test::runningAsRoot()) GTEST_SKIP() << test::kNeedsRoot;
    const FamilyCase& c = GetParam();
    // Amazon Linux keeps the Red Hat layout for su and sudo.
    const std::string pamSet = c.family == Family::Debian ? "debian" : "redhat";
    const auto& expectedClasses = classes().at(c.family);
    test::PamSandbox sandbox(pamSet);

    auto enable = sandbox.run(c.osRelease, [&] {
        for (const Service& s : services()) {
            const auto it = expectedClasses.find(s.name);
            // For amzn2, gdm lands here although the sandbox holds its PAM file, so the refusal
            // must come from the distribution and not from a missing file.
            if (it == expectedClasses.end()) {
                try {
                    s.factory();
                    ADD_FAILURE() << s.name << " built on " << c.osRelease;
                } catch (const ServiceConfigException& e) {
                    EXPECT_EQ(std::string(e.what()), std::string("Get ") + s.name + " config: Unsupported operative system");
                }
                continue;
            }
            const std::shared_ptr<ServiceConfig> service = s.factory();
            // typeid on the dereferenced pointer gives the class the factory really built, not
            // ServiceConfig.
            EXPECT_EQ(std::type_index(typeid(*service)), it->second) << s.name;
            // The path is the system one; inside the child it leads to the sandbox copy.
            EXPECT_EQ(service->pam_file_path, std::string("/etc/pam.d/") + s.pamFile);
            EXPECT_FALSE(service->is_enabled()) << s.name;
            service->_enable();
            EXPECT_TRUE(service->is_enabled()) << s.name;
        }
    });
    ASSERT_TRUE(enable.ok()) << enable.describe();

    // Taken after the first enable, as the reference for the second. Only supported services get
    // an entry, so the later loop skips the rest.
    std::map<std::string, struct stat> enabledStatus;
    for (const Service& s : services()) {
        if (expectedClasses.count(s.name) == 0) {
            // Refused services must leave their files exactly as the fixture has them.
            EXPECT_EQ(sandbox.read(s.pamFile), sandbox.fixture(pamSet, s.pamFile)) << s.name << " was touched";
            continue;
        }
        EXPECT_EQ(sandbox.read(s.pamFile), test::readBytes(test::pamconfFixture("golden/" + pamSet + "/" + s.pamFile)))
            << s.name;
        enabledStatus[s.name] = sandbox.status(s.pamFile);
    }

    auto again = sandbox.run(c.osRelease, [&] {
        for (const Service& s : services()) {
            if (expectedClasses.count(s.name) != 0) s.factory()->_enable();
        }
    });
    ASSERT_TRUE(again.ok()) << again.describe();
    for (const auto& [name, before] : enabledStatus) {
        // Finds the PAM file that belongs to a service name, for example gdm-password for gdm. The
        // search always succeeds, since the map's keys were taken from this same list.
        const Service& s = *std::find_if(services().begin(), services().end(),
                                         [&](const Service& x) { return name == x.name; });
        const struct stat after = sandbox.status(s.pamFile);
        // A rewrite through a renamed new file would change the inode, and one in place would
        // change the modification time, so both are compared. The nanoseconds catch a rewrite
        // within the same second.
        EXPECT_EQ(after.st_ino, before.st_ino) << name;
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec) << name;
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << name;
    }

    auto disable = sandbox.run(c.osRelease, [&] {
        for (const Service& s : services()) {
            if (expectedClasses.count(s.name) == 0) continue;
            const std::shared_ptr<ServiceConfig> service = s.factory();
            service->_disable();
            EXPECT_FALSE(service->is_enabled()) << s.name;
        }
    });
    ASSERT_TRUE(disable.ok()) << disable.describe();
    for (const Service& s : services()) {
        if (expectedClasses.count(s.name) == 0) continue;
        // The expected text is not the fixture itself, because rewriting drops empty lines:
        // "a\n\nb\n" comes back as "a\nb\n".
        EXPECT_EQ(sandbox.read(s.pamFile), test::withoutEmptyLines(sandbox.fixture(pamSet, s.pamFile))) << s.name;
    }
}

// The fixtures with capitals in their names expect the same family as their lower-case
// counterparts. A new entry needs an os-release fixture of that name, and its family decides which
// PAM files and golden files are used.
INSTANTIATE_TEST_SUITE_P(
    OsRelease, ServiceFamilies,
    ::testing::Values(FamilyCase{"rhel7", Family::RedHat}, FamilyCase{"rhel8", Family::RedHat},
                      FamilyCase{"rhel9", Family::RedHat}, FamilyCase{"centos7", Family::RedHat},
                      FamilyCase{"CentOS-capitals", Family::RedHat}, FamilyCase{"debian10", Family::Debian},
                      FamilyCase{"debian11", Family::Debian}, FamilyCase{"debian12", Family::Debian},
                      FamilyCase{"ubuntu20.04", Family::Debian}, FamilyCase{"ubuntu22.04", Family::Debian},
                      FamilyCase{"UBUNTU-capitals", Family::Debian}, FamilyCase{"amzn2", Family::Amazon},
                      FamilyCase{"amzn2023", Family::Amazon}, FamilyCase{"Amzn-capitals", Family::Amazon}),
    [](const ::testing::TestParamInfo<FamilyCase>& info) {
        std::string name = info.param.osRelease;
        // Test names may hold only letters, digits and underscores, so ubuntu20.04 becomes
        // ubuntu20_04. The cast is needed because isalnum is undefined for negative char values.
        for (char& ch : name) {
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        }
        return name;
    });

// Not a supported distribution: every factory refuses with its own text and logs nothing.
TEST(ServiceFactories, UnsupportedIdsAreRefused) {
    if (!test::runningAsRoot()) GTEST_SKIP() << test::kNeedsRoot;
    for (const char* osRelease : {"fedora", "empty-id", "rhel-like"}) {
        // The full Debian set is present, so a missing PAM file cannot be the cause of a refusal.
        test::PamSandbox sandbox("debian");
        const auto child = sandbox.run(osRelease, [&] {
            for (const Service& s : services()) {
                try {
                    s.factory();
                    ADD_FAILURE() << s.name << " built";
                } catch (const ServiceConfigException& e) {
                    EXPECT_EQ(std::string(e.what()), std::string("Get ") + s.name + " config: Unsupported operative system");
                    EXPECT_EQ(e.code(), 1024);
                }
            }
        });
        EXPECT_TRUE(child.ok()) << osRelease << ": " << child.describe();
        EXPECT_EQ(child.err, "") << osRelease;
    }
}

// The reverse of the test above: debian12 is supported but pam.d is empty, so gdm and polkit must
// fail for want of their file, each with its own message. The messages logged on the way are
// checked in the parent, from the child's captured stderr.
TEST(ServiceFactories, GdmAndPolkitNeedTheirPamFile) {
    if (!test::runningAsRoot()) GTEST_SKIP() << test::kNeedsRoot;
    test::PamSandbox sandbox;
    const auto child = sandbox.run("debian12", [] {
        EXPECT_FALSE(is_gdm_available());
        EXPECT_FALSE(is_polkit_available());
        try {
            get_gdm_config();
            ADD_FAILURE() << "gdm built";
        } catch (const ServiceConfigException& e) {
            EXPECT_STREQ(e.what(), "GDM: GDM unavailable");
        }
        try {
            get_polkit_config();
            ADD_FAILURE() << "polkit built";
        } catch (const ServiceConfigException& e) {
            EXPECT_STREQ(e.what(), "Polkit: Polkit unavailable");
        }
    });
    EXPECT_TRUE(child.ok()) << child.describe();
    // Gives the position just past the text: found at 10 with a length of 5, it returns 15. If the
    // text is missing it returns npos, and substr then throws, so the test fails instead of
    // comparing unrelated characters.
    const auto lineEnd = [&](const std::string& text) {
        const std::size_t at = child.err.find(text);
        return at == std::string::npos ? std::string::npos : at + text.size();
    };
    EXPECT_NE(child.err.find("ERROR"), std::string::npos) << child.err;
    // Two characters are read right after the message, so it must end its line there, with a
    // carriage return before the line feed.
    EXPECT_EQ(child.err.substr(lineEnd("GMD service it's unavailable"), 2), "\r\n") << child.err;
    EXPECT_EQ(child.err.substr(lineEnd("Polkit service it's unavailable"), 2), "\r\n") << child.err;
    EXPECT_EQ(child.err.find("Exception"), std::string::npos) << "built with level OFF: " << child.err;
}

}  // namespace
}  // namespace qk::pamconf
