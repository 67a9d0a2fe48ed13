#include "tools/pam-configurator/ServiceRegistry.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "tests/tools/pam-configurator/PamconfTestSupport.h"

namespace qk::pamconf {
namespace {

// Built once: a second request answers the same objects in the same order, and no factory runs
// again (the client is asked once).
TEST(ServiceRegistry, BuiltOnceAndHandedOutAsCopies) {
    if (!test::runningAsRoot()) GTEST_SKIP() << test::kNeedsRoot;
    test::PamSandbox box("debian");
    const std::string argvLog = box.dir().file("ssh-calls");
    const auto child = box.run("debian11", [&] {
        ::setenv("PATH", (std::string(QK_TEST_SOURCE_DIR) + "/support/fake-ssh:/usr/bin:/bin").c_str(), 1);
        ::setenv("FAKE_SSH_LOG", argvLog.c_str(), 1);
        const ServiceList first = get_supported_services();
        const ServiceList second = get_supported_services();
        ASSERT_EQ(first.size(), 6u);
        EXPECT_EQ(first, second);
        const ServiceList graphical = get_graphical_services();
        ASSERT_EQ(graphical.size(), 1u);
        EXPECT_EQ(graphical[0], first[4]);
        EXPECT_EQ(graphical[0]->name, "gdm");
    });
    EXPECT_TRUE(child.ok()) << child.describe();
    EXPECT_EQ(test::readBytes(argvLog), "1\n-V\n");
}

}  // namespace
}  // namespace qk::pamconf
