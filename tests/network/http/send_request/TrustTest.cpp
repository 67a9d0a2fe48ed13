// Which server certificates a client accepts: the trust table with certificate checking on and
// with allow_self_signed (which relaxes trust and validity period only, never the host name or
// any other fault), the host check (subject alternative names first, IP entries for an
// address, else the last common name), and the lines the certificate check logs.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "network/http/Client.h"
#include "tests/network/http/client_setup/ClientFixture.h"
#include "tests/network/http/send_request/SendFixture.h"
#include "tests/support/OpenSslConf.h"
#include "tests/support/Rerun.h"
#include "tests/support/TestServer.h"

namespace qk::test {
namespace {

enum class Trust { CaFile, CaDir, AllowSelfSigned };

struct TrustRow {
  const char* name;
  Leaf leaf;
  const char* host;
  Trust trust;
  std::optional<std::int32_t> level;
  bool accepted;
};

void PrintTo(const TrustRow& row, std::ostream* out) { *out << row.name; }

std::shared_ptr<http::Client> clientFor(Trust trust, std::optional<std::int32_t> level) {
  const auto& certs = testCertificates();
  switch (trust) {
    case Trust::CaFile: return http::createClient("", "", false, level, certs.caFile);
    case Trust::CaDir: return http::createClient("", "", false, level, certs.caDir);
    case Trust::AllowSelfSigned: return http::createClient("", "", true, level, "");
  }
  return nullptr;
}

class TrustTable : public ::testing::TestWithParam<TrustRow> {};

TEST_P(TrustTable, AcceptedOrRefusedInTheHandshake) {
  const TrustRow& row = GetParam();
  const TestServer server(row.leaf);
  const auto client = clientFor(row.trust, row.level);
  const Outcome outcome = sendRequest(*client, http::Request("GET", Url(server.url("/status/204", row.host)), 5));
  if (row.accepted) {
    ASSERT_TRUE(outcome.response) << outcome.what;
    EXPECT_EQ(outcome.response->status, 204);
    EXPECT_EQ(server.requests().size(), 1u);
  } else {
    ASSERT_FALSE(outcome.response);
    EXPECT_EQ(outcome.type, "SecurityException") << outcome.what;
    EXPECT_EQ(outcome.code, 1336);
    EXPECT_EQ(outcome.what.rfind("qk::http::Exception: SslHandshake: ", 0), 0u) << outcome.what;
    EXPECT_TRUE(server.requests().empty()) << "a request crossed a refused handshake";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, TrustTable,
    ::testing::Values(
        // Checking on: a trusted chain that names the host, nothing else.
        TrustRow{"TrustedByName", Leaf::Good, "localhost", Trust::CaFile, std::nullopt, true},
        TrustRow{"TrustedByAddress", Leaf::Good, "127.0.0.1", Trust::CaFile, std::nullopt, true},
        TrustRow{"TrustedThroughHashedDirectory", Leaf::Good, "localhost", Trust::CaDir, std::nullopt, true},
        TrustRow{"SelfSigned", Leaf::SelfSigned, "localhost", Trust::CaFile, std::nullopt, false},
        TrustRow{"UnknownCa", Leaf::UnknownCa, "localhost", Trust::CaFile, std::nullopt, false},
        TrustRow{"Expired", Leaf::Expired, "localhost", Trust::CaFile, std::nullopt, false},
        TrustRow{"NotYetValid", Leaf::NotYetValid, "localhost", Trust::CaFile, std::nullopt, false},
        TrustRow{"OtherName", Leaf::OtherHost, "localhost", Trust::CaFile, std::nullopt, false},
        TrustRow{"LastCommonNameWhenNoSanMatches", Leaf::SanOtherCnLocalhost, "localhost", Trust::CaFile,
                 std::nullopt, true},
        TrustRow{"AddressNeverMatchedByDnsEntries", Leaf::DnsIpOnly, "127.0.0.1", Trust::CaFile, std::nullopt,
                 false},
        TrustRow{"Rsa1024RefusedAtLevelTwo", Leaf::Rsa1024, "localhost", Trust::CaFile, std::nullopt, false},
        TrustRow{"Rsa1024AcceptedAtLevelOne", Leaf::Rsa1024, "localhost", Trust::CaFile, 1, true},
        // allow_self_signed: trust and validity period relaxed; names and key strength still count.
        TrustRow{"FlagSelfSigned", Leaf::SelfSigned, "localhost", Trust::AllowSelfSigned, std::nullopt, true},
        TrustRow{"FlagSelfSignedByAddress", Leaf::SelfSigned, "127.0.0.1", Trust::AllowSelfSigned, std::nullopt,
                 true},
        TrustRow{"FlagUnknownCa", Leaf::UnknownCa, "localhost", Trust::AllowSelfSigned, std::nullopt, true},
        TrustRow{"FlagCaNotLoaded", Leaf::Good, "localhost", Trust::AllowSelfSigned, std::nullopt, true},
        TrustRow{"FlagExpired", Leaf::Expired, "localhost", Trust::AllowSelfSigned, std::nullopt, true},
        TrustRow{"FlagNotYetValid", Leaf::NotYetValid, "localhost", Trust::AllowSelfSigned, std::nullopt, true},
        TrustRow{"FlagOtherName", Leaf::OtherHost, "localhost", Trust::AllowSelfSigned, std::nullopt, false},
        TrustRow{"FlagOtherNameByAddress", Leaf::OtherHost, "127.0.0.1", Trust::AllowSelfSigned, std::nullopt,
                 false},
        TrustRow{"FlagAddressNeverMatchedByDnsEntries", Leaf::DnsIpOnly, "127.0.0.1", Trust::AllowSelfSigned,
                 std::nullopt, false},
        TrustRow{"FlagLastCommonName", Leaf::SanOtherCnLocalhost, "localhost", Trust::AllowSelfSigned,
                 std::nullopt, true},
        TrustRow{"FlagKeepsTheKeySizeRule", Leaf::Rsa1024, "localhost", Trust::AllowSelfSigned, std::nullopt,
                 false}),
    [](const ::testing::TestParamInfo<TrustRow>& info) { return std::string(info.param.name); });

// The security level at a real handshake, with OpenSSL's own default at 1 (set before the first
// TLS context of this process, so in a process where no other test made one): absent means 2, which refuses a 1024-bit server key; a level out
// of range leaves the default, which accepts it.
TEST(SecurityLevel, OutOfRangeLeavesOpenSslsDefaultAtTheHandshake) {
  QK_IN_A_FRESH_PROCESS();
  const OpenSslLevelOneConf conf;
  ASSERT_EQ(OpenSslLevelOneConf::defaultLevel(), 1) << "the configuration did not take effect";
  const TestServer server(Leaf::Rsa1024);
  const std::pair<std::optional<std::int32_t>, bool> rows[] = {
      {std::nullopt, false}, {2, false}, {1, true}, {6, true}, {-1, true}};
  for (const auto& [level, accepted] : rows) {
    const auto client = http::createClient("", "", false, level, testCertificates().caFile);
    const Outcome outcome = sendRequest(*client, http::Request("GET", Url(server.url("/")), 5));
    EXPECT_EQ(outcome.response.has_value(), accepted) << level.value_or(-99) << ": " << outcome.what;
  }
}

// The check's own lines, all beginning with the phase: for a certificate OpenSSL rejected, the
// subject (at most 4095 characters), the PEM text and the refusal; for a trusted one, or one
// refused only for its name, none.
TEST(CertificateCheckLines, RejectedCertificateIsLoggedOthersAreNot) {
  const auto& certs = testCertificates();
  {
    const TestServer server(Leaf::SelfSigned);
    const auto client = http::createClient("", "", false, std::nullopt, certs.caFile);
    LogCapture capture;
    const Outcome outcome = sendRequest(*client, http::Request("GET", Url(server.url("/")), 5));
    const std::string logged = capture.release();
    EXPECT_EQ(outcome.type, "SecurityException");
    EXPECT_EQ(levelOfLineWith(logged, "SslHandshake - Verifying certificate: /CN=localhost   for Url: localhost"),
              "DEBUG")
        << logged;
    EXPECT_EQ(levelOfLineWith(logged, "SslHandshake - PEM: -----BEGIN CERTIFICATE-----"), "TRACE");
    EXPECT_EQ(levelOfLineWith(logged, "SslHandshake - Failed verification for certificate url: localhost\r\n"), "INFO");
  }
  for (const Leaf leaf : {Leaf::Good, Leaf::OtherHost}) {
    const TestServer server(leaf);
    const auto client = http::createClient("", "", false, std::nullopt, certs.caFile);
    LogCapture capture;
    sendRequest(*client, http::Request("GET", Url(server.url("/")), 5));
    const std::string logged = capture.release();
    for (const char* line : {"Verifying certificate", "PEM:", "Failed verification", "Verifyied"}) {
      EXPECT_EQ(logged.find(line), std::string::npos) << line << "\n" << logged;
    }
  }
  {
    const TestServer server(Leaf::LongSubject);
    const auto client = http::createClient("", "", false, std::nullopt, certs.caFile);
    LogCapture capture;
    sendRequest(*client, http::Request("GET", Url(server.url("/")), 5));
    const std::string logged = capture.release();
    const std::string start = "SslHandshake - Verifying certificate: ";
    const auto at = logged.find(start);
    ASSERT_NE(at, std::string::npos) << logged;
    const auto end = logged.find("   for Url: localhost", at);
    ASSERT_NE(end, std::string::npos);
    // OpenSSL's one-line form keeps the whole entries that fit the 4096-byte buffer.
    const std::string subject = logged.substr(at + start.size(), end - at - start.size());
    EXPECT_LE(subject.size(), 4095u);
    EXPECT_GT(subject.size(), 4095u - 56u);
    EXPECT_EQ(subject.rfind("/OU=aa", 0), 0u);
    EXPECT_EQ(subject.find("CN=localhost"), std::string::npos);
  }
}

}  // namespace
}  // namespace qk::test
