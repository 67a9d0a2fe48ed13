#include <gtest/gtest.h>

#include <string>

#include "core/error/ErrorCodes.h"
#include "core/error/Exception.h"
#include "records/Domain.h"
#include "tests/records/user/ComputerFixture.h"
#include "tests/support/Rerun.h"

namespace qk {
namespace {

struct DomainCase {
    int inputType;
    std::string name;
    std::string flatName;
    std::string dnsName;
    bool isLocal;
};

void expectDomain(const Domain& domain, const DomainCase& c) {
    const std::string where = "type " + std::to_string(c.inputType) + " '" + c.name + "'";
    EXPECT_EQ(domain.flatName, c.flatName) << where;
    EXPECT_EQ(domain.dnsName, c.dnsName) << where;
    EXPECT_EQ(domain.isLocal, c.isLocal) << where;
    EXPECT_EQ(domain.extra, "") << where;
}

using DomainOnDomainComputer = test::DomainComputerTest;
using DomainOnStandaloneComputer = test::StandaloneComputerTest;
using DomainOnNamelessComputer = test::ComputerTest;

TEST_F(DomainOnDomainComputer, FromOneName) {
    QK_IN_A_FRESH_PROCESS();
    const DomainCase cases[] = {
        // This computer: "." stands for the host name; the host name keeps its spelling.
        {kDomainFromFlatName, ".", ".", "myhost", true},
        {kDomainFromFlatName, "MyHost", ".", "MyHost", true},
        {kDomainFromDnsName, ".", ".", "myhost", true},
        {kDomainFromDnsName, "MYHOST", ".", "MYHOST", true},
        // The computer's own directory domain, in either form and any case.
        {kDomainFromFlatName, "CORP", "CORP", "corp.example.com", false},
        {kDomainFromDnsName, "Corp.Example.com", "corp", "Corp.Example.com", false},
        // Another domain: a flat name borrows the computer domain's suffix, a DNS name has no
        // known flat name.
        {kDomainFromFlatName, "SALES", "SALES", "SALES.example.com", false},
        {kDomainFromDnsName, "example.org", "", "example.org", false},
        // Flat or DNS: a dotted name is a DNS name, anything else a flat name.
        {kDomainFromFlatOrDnsName, "corp.example.com", "corp", "corp.example.com", false},
        {kDomainFromFlatOrDnsName, "SALES", "SALES", "SALES.example.com", false},
        {kDomainFromFlatOrDnsName, ".", ".", "myhost", true},
        // "AzureAD" is never this computer.
        {kDomainFromFlatName, "AzureAD", "AzureAD", "AzureAD.example.com", false},
    };
    for (const DomainCase& c : cases) expectDomain(Domain(c.inputType, c.name), c);
}

TEST_F(DomainOnStandaloneComputer, FromOneName) {
    QK_IN_A_FRESH_PROCESS();
    const DomainCase cases[] = {
        {kDomainFromFlatName, ".", ".", "myhost", true},
        {kDomainFromFlatName, "", "", "", false},
        {kDomainFromFlatName, "CORP", "CORP", "", false},
        {kDomainFromDnsName, "corp.example.com", "", "corp.example.com", false},
    };
    for (const DomainCase& c : cases) expectDomain(Domain(c.inputType, c.name), c);
}

TEST_F(DomainOnStandaloneComputer, FromTwoNamesKeepsBothAndFindsThisComputer) {
    QK_IN_A_FRESH_PROCESS();
    const DomainCase cases[] = {
        {-1, "", "", "", false},
        {-1, "", ".", "", true},
        {-1, "", "CORP", "corp.example.com", false},
        {-1, "", "MYHOST", "elsewhere.example.com", true},  // local by the flat name
        {-1, "", "myhost", "myhost", true},                 // a principal name's domain
        {-1, "", "corp", "MyHost", true},                   // local by the DNS name
    };
    for (const DomainCase& c : cases) expectDomain(Domain(c.flatName, c.dnsName), c);
}

TEST_F(DomainOnStandaloneComputer, AzureADIsNotLocalEvenOnAHostOfThatName) {
    QK_IN_A_FRESH_PROCESS();
    setHostName("AzureAD");
    EXPECT_FALSE(Domain(kDomainFromFlatName, "AzureAD").isLocal);
    EXPECT_FALSE(Domain("AzureAD", "AzureAD").isLocal);
    EXPECT_FALSE(isLocalDomain("AzureAD"));
    EXPECT_TRUE(isLocalDomain("azuread"));  // only the exact text is set apart
}

TEST_F(DomainOnNamelessComputer, UnreadableHostNameLeavesOnlyDotLocal) {
    QK_IN_A_FRESH_PROCESS();
    // No /etc/hostname below the fixture root.
    expectDomain(Domain(kDomainFromFlatName, "."), {kDomainFromFlatName, ".", ".", "", true});
    expectDomain(Domain(kDomainFromFlatName, "myhost"),
                 {kDomainFromFlatName, "myhost", "myhost", "", false});
    EXPECT_FALSE(Domain("myhost", "myhost").isLocal);
}

TEST_F(DomainOnStandaloneComputer, UnknownInputTypeIsRejected) {
    QK_IN_A_FRESH_PROCESS();
    for (int inputType : {3, -1, 100}) {
        try {
            Domain domain(inputType, "CORP");
            ADD_FAILURE() << "no exception for input type " << inputType;
        } catch (const Exception& e) {
            EXPECT_EQ(e.code(), ZT_EINVAL);
            EXPECT_STREQ(e.what(), "invalid input type");
        }
    }
}

TEST_F(DomainOnStandaloneComputer, CopiesAreIndependent) {
    QK_IN_A_FRESH_PROCESS();
    Domain original(kDomainFromFlatName, ".");
    original.extra = "carried";
    Domain copy(original);
    Domain moved(std::move(copy));
    original.flatName = "changed";
    EXPECT_EQ(moved.flatName, ".");
    EXPECT_EQ(moved.dnsName, "myhost");
    EXPECT_EQ(moved.extra, "carried");
    EXPECT_TRUE(moved.isLocal);
}

}  // namespace
}  // namespace qk
