#include "records/ComputerDomain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/error/Exception.h"
#include "records/SystemFiles.h"
#include "tests/core/system/SystemTestSupport.h"
#include "tests/records/domain/DomainFixture.h"
#include "tests/support/CaptureStderr.h"
#include "tests/support/ForkedChild.h"

namespace qk {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using test::levelAndText;

constexpr const char* kSssd = sysfile::kSssdConf;
constexpr const char* kSmb = sysfile::kSambaConf;
constexpr const char* kHostname = sysfile::kHostname;
constexpr const char* kPasswd = sysfile::kPasswd;

class ComputerDomainTest : public test::DomainFilesTest {
protected:
    // The computer domain and the join type are fixed once found, so every scenario that looks
    // them up runs in a child of its own.
    void inChild(const std::function<void()>& body, std::string* err = nullptr) {
        const test::ChildResult child = test::runInChild(body);
        EXPECT_TRUE(child.ok()) << child.describe();
        if (err) *err = child.err;
    }
};

// --- Host name ---------------------------------------------------------------------------

struct HostnameCase {
    const char* label;
    std::optional<std::string> content;  // no file when empty
    bool found;
    std::string name;
};

TEST_F(ComputerDomainTest, HostNameIsTheFileWithoutSurroundingBlanksAndLineEnds) {
    const std::vector<HostnameCase> cases = {
        {"plain", "myhost", true, "myhost"},
        {"blanks and line end", "  myhost\n", true, "myhost"},
        {"tabs and CR LF", "\t\tmyhost\r\n", true, "myhost"},
        {"inner blank kept", " my host \r\n", true, "my host"},
        {"only blanks and line ends", "  \n\r\n\t", false, ""},
        {"empty file", "", false, ""},
        {"no file", std::nullopt, false, ""},
    };
    for (const HostnameCase& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.content) writeSystemFile(kHostname, *c.content);
        std::string name = "stale";
        test::CaptureStderr capture;
        EXPECT_EQ(GetLocalComputerName(name), c.found);
        const auto lines = levelAndText(capture.release());
        EXPECT_EQ(name, c.name);
        if (c.found) {
            EXPECT_THAT(lines, Contains("DEBUG GetLocalComputerName: '" + c.name + "'"));
        } else {
            EXPECT_THAT(lines, Contains("ERROR Hostname not found"));
        }
        if (c.content) {
            EXPECT_THAT(lines, Not(Contains(HasSubstr("Failed to open"))));
        } else {
            EXPECT_THAT(lines, Contains("ERROR Failed to open '" + pathOf(kHostname) + "' file for reading"));
        }
        std::remove(pathOf(kHostname).c_str());
    }
}

TEST_F(ComputerDomainTest, HostNameFromADirectoryIsNotFound) {
    makeDirectoryAt(kHostname);
    std::string name;
    EXPECT_FALSE(GetLocalComputerName(name));
    EXPECT_EQ(name, "");
}

// --- Local accounts and local domains ----------------------------------------------------

TEST_F(ComputerDomainTest, LocalAccountMatchesWholeAccountFieldIgnoringCase) {
    writeSystemFile(kPasswd,
                    "root:x:0:0:root:/root:/bin/bash\n"
                    "\n"
                    "a line without separator\n"
                    "admin:x:1000:1000::/home/admin:/bin/sh\n"
                    "Svc-Web:x:1001:1001::/srv:/usr/sbin/nologin\n");
    const struct {
        const char* name;
        bool local;
    } cases[] = {
        {"root", true},     {"ROOT", true},     {"admin", true},   {"adm", false},
        {"administrator", false}, {"svc-web", true}, {"x", false}, {"a line without separator", false},
        {"nobody", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isLocalAccount(c.name), c.local) << c.name;
    }
}

TEST_F(ComputerDomainTest, NoPasswdFileMeansNoLocalAccount) {
    EXPECT_FALSE(isLocalAccount("root"));
    makeDirectoryAt(kPasswd);
    EXPECT_FALSE(isLocalAccount("root"));
}

TEST_F(ComputerDomainTest, LocalDomainIsThePointOrTheHostName) {
    const struct {
        const char* host;  // nullptr: no host-name file
        const char* domain;
        bool local;
    } cases[] = {
        {"myhost", "", false},        {"myhost", ".", true},          {"myhost", "MYHOST", true},
        {"myhost", "myhost", true},   {"MyHost\n", "myHOST", true},   {"myhost", "myhost2", false},
        {"myhost", "corp", false},    {"AzureAD", "AzureAD", false},  {"azuread", "azuread", true},
        {nullptr, ".", true},         {nullptr, "myhost", false},     {nullptr, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.host ? c.host : "(no file)") + " / " + c.domain);
        if (c.host) {
            writeSystemFile(kHostname, c.host);
        } else {
            std::remove(pathOf(kHostname).c_str());
        }
        EXPECT_EQ(isLocalDomain(c.domain), c.local);
    }
}

// --- The computer domain -----------------------------------------------------------------

struct DomainCase {
    const char* label;
    std::optional<std::string> sssd;
    std::optional<std::string> smb;
    std::string domain;
    std::vector<std::string> expectedLines;
};

TEST_F(ComputerDomainTest, ComputerDomainComesFromSssdElseFromSamba) {
    const std::vector<DomainCase> cases = {
        {"sssd key in any case, value lower-cased",
         "[domain/corp]\nid_provider = ad\nAD_DOMAIN = Corp.Example.COM\n",
         "realm = OTHER.ORG\n",
         "corp.example.com",
         {"DEBUG Computer domain: 'Corp.Example.COM'"}},
        {"sssd without the key does not fall back to samba",
         "[sssd]\nservices = nss, pam\n",
         "[global]\nrealm = EXAMPLE.ORG\n",
         "",
         {"ERROR GetComputerDomain: ad_domain declaration not found"}},
        {"samba when sssd is missing",
         std::nullopt,
         "[global]\n   workgroup = EXAMPLE\n   realm = EXAMPLE.ORG\n",
         "example.org",
         {"DEBUG Computer domain: 'EXAMPLE.ORG'"}},
        {"samba without realm",
         std::nullopt,
         "[global]\nworkgroup = EXAMPLE\n",
         "",
         {"ERROR GetComputerDomain: ad_domain declaration not found"}},
        {"neither file",
         std::nullopt,
         std::nullopt,
         "",
         {"DEBUG Exception: OS config files not found, error: 1135",
          "ERROR Unable to open OS configuration files in order to know the computer domain name"}},
        {"value with a blank inside is skipped, next line wins",
         "ad_domain = corp example.com\nad_domain = second.example\n",
         std::nullopt,
         "second.example",
         {"DEBUG Computer domain: 'second.example'"}},
        {"first matching line wins",
         "ad_domain = first.example\nad_domain = second.example\n",
         std::nullopt,
         "first.example",
         {}},
        {"blanks around the equals sign and CR LF line ends",
         "\t ad_domain=corp_1-x.example  \r\n",
         std::nullopt,
         "corp_1-x.example",
         {}},
        {"no whole-line match: comment, longer key, trailing text",
         "#ad_domain = a.example\nad_domains = b.example\nad_domain = c.example # ours\nad_domain =\n",
         std::nullopt,
         "",
         {"ERROR GetComputerDomain: ad_domain declaration not found"}},
        {"realm key does not count in sssd", "realm = corp.example\n", std::nullopt, "", {}},
        {"ad_domain key does not count in samba", std::nullopt, "ad_domain = corp.example\n", "", {}},
    };
    for (const DomainCase& c : cases) {
        SCOPED_TRACE(c.label);
        std::remove(pathOf(kSssd).c_str());
        std::remove(pathOf(kSmb).c_str());
        if (c.sssd) writeSystemFile(kSssd, *c.sssd);
        if (c.smb) writeSystemFile(kSmb, *c.smb);
        std::string err;
        inChild([&] { EXPECT_EQ(getComputerDomain(), c.domain); }, &err);
        for (const std::string& line : c.expectedLines) EXPECT_THAT(levelAndText(err), Contains(line));
    }
}

TEST_F(ComputerDomainTest, UnreadableSssdFileGivesNoDomain) {
    // A directory opens but yields no line: it counts as an sssd file without the key.
    makeDirectoryAt(kSssd);
    writeSystemFile(kSmb, "realm = EXAMPLE.ORG\n");
    inChild([] {
        EXPECT_EQ(getComputerDomain(), "");
        EXPECT_EQ(getComputerFlatName(), "");
        EXPECT_FALSE(IsComputerDomainJoined());
    });
}

TEST_F(ComputerDomainTest, FoundDomainIsKeptAndFailedLookupIsRetried) {
    inChild([this] {
        EXPECT_EQ(getComputerDomain(), "");
        writeSystemFile(kSssd, "ad_domain = Corp.Example.com\n");
        EXPECT_EQ(getComputerDomain(), "corp.example.com");
        writeSystemFile(kSssd, "ad_domain = other.example\n");
        EXPECT_EQ(getComputerDomain(), "corp.example.com");
        std::remove(pathOf(kSssd).c_str());
        EXPECT_EQ(getComputerDomain(), "corp.example.com");
    });
}

TEST_F(ComputerDomainTest, ConcurrentFirstLookupsAllSeeTheDomain) {
    writeSystemFile(kSssd, "ad_domain = Corp.Example.COM\n");
    std::string err;
    inChild(
        [] {
            std::atomic<bool> go{false};
            std::vector<std::string> results(8);
            std::vector<std::thread> threads;
            for (std::size_t i = 0; i < results.size(); ++i) {
                threads.emplace_back([&, i] {
                    while (!go.load()) std::this_thread::yield();
                    results[i] = getComputerDomain();
                });
            }
            go = true;
            for (auto& t : threads) t.join();
            for (const std::string& r : results) EXPECT_EQ(r, "corp.example.com");
        },
        &err);
    // Only the first lookup reads the file.
    std::size_t found = 0;
    for (const std::string& line : levelAndText(err)) found += line.find("Computer domain: '") != std::string::npos;
    EXPECT_EQ(found, 1u);
}

// --- Flat and DNS names ------------------------------------------------------------------

struct NamesCase {
    std::optional<std::string> domainLine;  // ad_domain value; no sssd file when empty
    std::string flat;
    std::string dns;
    bool warns;
};

TEST_F(ComputerDomainTest, FlatAndDnsNamesOfTheComputerDomain) {
    const std::vector<NamesCase> cases = {
        {"Corp.Example.com", "corp", "corp.example.com", false},
        {"corp", "corp", "corp", true},
        {".corp", "", ".corp", false},
        {"corp.", "corp", "corp.", false},
        {std::nullopt, "", "", true},
    };
    for (const NamesCase& c : cases) {
        SCOPED_TRACE(c.domainLine.value_or("(no sssd file)"));
        std::remove(pathOf(kSssd).c_str());
        if (c.domainLine) writeSystemFile(kSssd, "ad_domain = " + *c.domainLine + "\n");
        std::string err;
        inChild(
            [&] {
                EXPECT_EQ(getComputerFlatName(), c.flat);
                EXPECT_EQ(getComputerDnsName(), c.dns);
            },
            &err);
        const auto warn = "WARN Unable to get computer dns name, using flatname: " + c.dns;
        if (c.warns) {
            EXPECT_THAT(levelAndText(err), Contains(warn));
        } else {
            EXPECT_THAT(levelAndText(err), Not(Contains(HasSubstr("Unable to get computer dns name"))));
        }
    }
}

struct MappingCase {
    std::optional<std::string> domain;
    const char* input;
    const char* flatToDns;
    const char* dnsToFlat;
};

TEST_F(ComputerDomainTest, MappingBetweenFlatAndDnsNames) {
    const std::vector<MappingCase> cases = {
        {"corp.example.com", "SALES", "SALES.example.com", ""},
        {"corp.example.com", "CORP", "corp.example.com", ""},
        {"corp.example.com", "cOrP", "corp.example.com", ""},
        {"corp.example.com", "CORP.EXAMPLE.COM", "CORP.EXAMPLE.COM.example.com", "corp"},
        {"corp.example.com", "corp.example.com", "corp.example.com.example.com", "corp"},
        {"corp.example.com", "corp.example.org", "corp.example.org.example.com", ""},
        {"corp.example.com", "", ".example.com", ""},
        {"corp", "SALES", "", ""},
        {"corp", "CORP", "corp", "corp"},
        {std::nullopt, "SALES", "", ""},
        {std::nullopt, "", "", ""},
    };
    for (const MappingCase& c : cases) {
        SCOPED_TRACE(c.domain.value_or("(no domain)") + " / " + c.input);
        std::remove(pathOf(kSssd).c_str());
        if (c.domain) writeSystemFile(kSssd, "ad_domain = " + *c.domain + "\n");
        inChild([&] {
            EXPECT_EQ(flatNameToDnsName(c.input), c.flatToDns);
            EXPECT_EQ(dnsNameToFlatName(c.input), c.dnsToFlat);
        });
    }
}

// --- Join type ---------------------------------------------------------------------------

TEST_F(ComputerDomainTest, JoinTypeFollowsTheComputerDomainAndStaysFixed) {
    inChild([this] {
        EXPECT_FALSE(isComputerAzureADJoined());
        EXPECT_FALSE(IsComputerDomainJoined());
        EXPECT_EQ(getDomainJoinType(), NotJoined);
        writeSystemFile(kSssd, "ad_domain = corp.example.com\n");
        EXPECT_TRUE(IsComputerDomainJoined());
        EXPECT_EQ(getDomainJoinType(), NotJoined);
    });
    writeSystemFile(kSssd, "ad_domain = corp.example.com\n");
    inChild([this] {
        EXPECT_EQ(getDomainJoinType(), ActiveDirectory);
        std::remove(pathOf(kSssd).c_str());
        EXPECT_EQ(getDomainJoinType(), ActiveDirectory);
        const int asInt = getDomainJoinType();
        EXPECT_EQ(asInt, 1);
    });
}

TEST(DomainJoinTypeName, NamesEachTypeAndRejectsOthers) {
    EXPECT_EQ(domainJoinTypeName(Azure), "Azure");
    EXPECT_EQ(domainJoinTypeName(ActiveDirectory), "Active Directory");
    EXPECT_EQ(domainJoinTypeName(Hybrid), "Hybrid");
    EXPECT_EQ(domainJoinTypeName(NotJoined), "Not Joined");
    for (int bad : {-1, 4, 1024}) {
        SCOPED_TRACE(bad);
        try {
            domainJoinTypeName(bad);
            ADD_FAILURE() << "no exception";
        } catch (const Exception& e) {
            EXPECT_EQ(e.code(), 1024);
            EXPECT_STREQ(e.what(), "Domain: Invalid domain join type ");
        }
    }
}

// --- SSSD settings -----------------------------------------------------------------------

struct SssdCase {
    const char* label;
    std::optional<std::string> sssd;
    std::optional<std::string> suffix;
    bool fullyQualified;
};

TEST_F(ComputerDomainTest, SssdSettingsFromTheFirstMatchingLine) {
    const std::vector<SssdCase> cases = {
        {"both set", "[sssd]\ndefault_domain_suffix = example.com\nuse_fully_qualified_names = True\n",
         "example.com", true},
        {"trailing blanks stay part of the suffix", "default_domain_suffix = example.com  \n", "example.com  ",
         false},
        {"key and value in any case", "DEFAULT_DOMAIN_SUFFIX=Corp.Example\n  USE_FULLY_QUALIFIED_NAMES = TRUE\n",
         "Corp.Example", true},
        {"false", "use_fully_qualified_names = false\nuse_fully_qualified_names = true\n", std::nullopt, false},
        {"other values are skipped", "use_fully_qualified_names = yes\nuse_fully_qualified_names = True\n",
         std::nullopt, true},
        {"only other values", "use_fully_qualified_names = yes\nuse_fully_qualified_names = 1\n", std::nullopt,
         false},
        {"first suffix wins", "default_domain_suffix = a.example\ndefault_domain_suffix = b.example\n",
         "a.example", false},
        {"commented out", "# default_domain_suffix = a.example\n;use_fully_qualified_names = True\n",
         std::nullopt, false},
        {"no settings", "[sssd]\nservices = nss\n", std::nullopt, false},
    };
    for (const SssdCase& c : cases) {
        SCOPED_TRACE(c.label);
        writeSystemFile(kSssd, *c.sssd);
        test::CaptureStderr capture;
        EXPECT_EQ(getSssdDefaultDomainSuffix(), c.suffix);
        EXPECT_EQ(getSssdUseFullyQualifiedNames(), c.fullyQualified);
        const auto lines = levelAndText(capture.release());
        if (c.suffix) {
            EXPECT_THAT(lines, Contains("DEBUG default_domain_suffix = '" + *c.suffix + "'"));
        }
    }
}

TEST_F(ComputerDomainTest, SssdUseFullyQualifiedNamesLogsTheValueAsWritten) {
    writeSystemFile(kSssd, "use_fully_qualified_names = TRUE\n");
    test::CaptureStderr capture;
    EXPECT_TRUE(getSssdUseFullyQualifiedNames());
    EXPECT_THAT(levelAndText(capture.release()), Contains("DEBUG use_fully_qualified_names = 'TRUE'"));
}

TEST_F(ComputerDomainTest, MissingSssdFileGivesNoSettings) {
    writeSystemFile(kSmb, "default_domain_suffix = example.com\nuse_fully_qualified_names = True\n");
    test::CaptureStderr capture;
    EXPECT_EQ(getSssdDefaultDomainSuffix(), std::nullopt);
    EXPECT_FALSE(getSssdUseFullyQualifiedNames());
    const auto lines = levelAndText(capture.release());
    EXPECT_THAT(lines, Contains("DEBUG Exception: SSSD config file not found, error: 1135"));
    EXPECT_THAT(lines, Contains("ERROR Unable to open OS configuration file in order to know SSSD configuration"));
}

// --- The real paths ----------------------------------------------------------------------

TEST_F(ComputerDomainTest, RealPathsAreReadWithoutRedirection) {
    if (!test::runningAsRoot()) GTEST_SKIP() << test::kNeedsRoot;
    const std::string hostname = writeSystemFile(kHostname, " fixture-host\n");
    const std::string passwd = writeSystemFile(kPasswd, "fixture-user:x:4242:4242::/:/bin/false\n");
    test::resetSystemFilePaths();
    inChild([&] {
        test::enterPrivateMountNamespace();
        test::bindOver(hostname, "/etc/hostname");
        test::bindOver(passwd, "/etc/passwd");
        std::string name;
        EXPECT_TRUE(GetLocalComputerName(name));
        EXPECT_EQ(name, "fixture-host");
        EXPECT_TRUE(isLocalDomain("FIXTURE-HOST"));
        EXPECT_TRUE(isLocalAccount("Fixture-User"));
        EXPECT_FALSE(isLocalAccount("root"));
    });
}

// --- Principal names ---------------------------------------------------------------------

TEST_F(ComputerDomainTest, NoPrincipalNameIsKnownForAnyAccount) {
    writeSystemFile(kSssd, "ad_domain = corp.example.com\n");
    for (const char* account : {"CORP\\alice", "corp.example.com\\bob", ".\\root", "alice", ""}) {
        EXPECT_EQ(getUpnFromAccountName(account), "") << account;
    }
}

}  // namespace
}  // namespace qk
