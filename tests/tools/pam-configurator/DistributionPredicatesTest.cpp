/*
 * Checks which distribution predicates hold, and which family name is given, for a table of
 * os-release ids. Each row fills a new OsRelease and puts it to every predicate and to
 * distribution_family_name.
 */
#include "tools/pam-configurator/DistributionPredicates.h"

#include <gtest/gtest.h>

#include <string>

namespace qk::pamconf {
namespace {

// Expected answers for one id. A row sets at most one flag, while a family can cover two ids:
// debian and ubuntu both give "Debian".
struct IdCase {
    const char* id;
    bool rhel, centos, debian, ubuntu, amzn;
    const char* family;
};

TEST(DistributionPredicates, WholeIdWithoutRegardToCase) {
    // The near misses "rhel-like", "rhe" and " rhel" would pass a comparison by prefix or after
    // trimming; they must match nothing.
    const IdCase cases[] = {
        {"rhel", true, false, false, false, false, "Red Hat Enterprise Linux"},
        {"RHEL", true, false, false, false, false, "Red Hat Enterprise Linux"},
        {"centos", false, true, false, false, false, "Red Hat Enterprise Linux"},
        {"CentOS", false, true, false, false, false, "Red Hat Enterprise Linux"},
        {"debian", false, false, true, false, false, "Debian"},
        {"Ubuntu", false, false, false, true, false, "Debian"},
        {"amzn", false, false, false, false, true, "Amazon Linux"},
        {"AMZN", false, false, false, false, true, "Amazon Linux"},
        {"rhel-like", false, false, false, false, false, "Unknown"},
        {"rhe", false, false, false, false, false, "Unknown"},
        {" rhel", false, false, false, false, false, "Unknown"},
        {"fedora", false, false, false, false, false, "Unknown"},
        {"", false, false, false, false, false, "Unknown"},
    };
    for (const IdCase& c : cases) {
        OsRelease os;
        // Only the id is set, so the answers have to come from it alone.
        os.id = c.id;
        EXPECT_EQ(is_rhel(os), c.rhel) << c.id;
        EXPECT_EQ(is_centos(os), c.centos) << c.id;
        EXPECT_EQ(is_debian(os), c.debian) << c.id;
        EXPECT_EQ(is_ubuntu(os), c.ubuntu) << c.id;
        EXPECT_EQ(is_amzn(os), c.amzn) << c.id;
        EXPECT_EQ(distribution_family_name(os), c.family) << c.id;
    }
}

}  // namespace
}  // namespace qk::pamconf
