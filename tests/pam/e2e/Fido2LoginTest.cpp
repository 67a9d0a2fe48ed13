// Scenario 10: a FIDO2 login through the console module with a software key preloaded into the
// driver: touch and PIN pass and the mock identity provider verified the assertion's signature
// with the key's public key; a key without credentials for the relying party ends with 1443.
// (The graphical menu does not offer FIDO2.)


#include "tests/pam/e2e/ScenarioFixture.h"
#include "tests/support/fido/SoftKey.h"

namespace qk::test::e2e {
namespace {

using ::testing::Contains;

class Fido2Login : public E2eScenario {};

// A fixed credential key, so that the test knows the public key the preloaded key signs with.
const std::string kScalar = "5a1f0e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1";
// The soft key's default credential id, 51 4b 01 02 03 fe ff, in standard base64.
const std::string kCredentialId = "UUsBAgP+/w==";

std::string hex(const std::vector<std::uint8_t>& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::uint8_t byte : bytes) {
        out += digits[byte >> 4];
        out += digits[byte & 15];
    }
    return out;
}

std::string publicPointHex() {
    fido::SoftKeyScript script;
    script.privateScalarHex = kScalar;
    return hex(fido::SoftKey(script).publicPoint());
}

Environment softKeys(const std::string& keyLine) {
    Host::writeFile("/tmp/qk-e2e/softkeys", keyLine + "\n");
    return {{"LD_PRELOAD", softKeyPreload()}, {"QK_SOFTFIDO_CONFIG", "/tmp/qk-e2e/softkeys"}};
}

void scriptFido(const MockIdp& idp) {
    idp.add(factorsRule("alice", {fido2Factor(), smsFactor()}));
    idp.add(adaptiveRule("2ndfactor"));
    idp.add(noticeRule());
    idp.control({{"op", "fido"},
                 {"user", "alice"},
                 {"credentials", nlohmann::json::array({{{"id", kCredentialId}, {"public_key", publicPointHex()}}})}});
}

TEST_P(Fido2Login, TouchAndPinPassAndTheProviderVerifiedTheSignature) {
    onHost([&](Host& host) {
        MockIdp idp;
        scriptFido(idp);
        provisionHost(host, module(), scenarioConfiguration(idp));

        const DriverRun run = pamDriver({driverLogin().answering({"1", "1234"})}, softKeys("key path=softkey://e2e pin=1234 touch=200 rp=127.0.0.1 secret=" + kScalar));
        ASSERT_EQ(run.logins.size(), 1u) << run.process.describe();
        EXPECT_EQ(run.logins[0].rc, PAM_SUCCESS) << run.process.describe();
        EXPECT_EQ(run.logins[0].unanswered, 0);
        EXPECT_EQ(run.logins[0].infos().back(), kProcessing);
        const auto checks = idp.counts()["fido"];
        ASSERT_EQ(checks.size(), 1u) << checks.dump();
        EXPECT_EQ(checks[0]["verified"], true) << checks.dump();
        EXPECT_EQ(checks[0]["credential"], "UUsBAgP-_w");  // as the assertion names it (base64url)
        EXPECT_THAT(notices(idp), Contains(Notice{"success", "FIDO2"}));
        expectSanitizerClean(run.process.err);
    });
}

TEST_P(Fido2Login, AKeyWithoutCredentialsEndsWith1443) {
    onHost([&](Host& host) {
        MockIdp idp;
        scriptFido(idp);
        provisionHost(host, module(), scenarioConfiguration(idp));

        // The key's credentials belong to another relying party: it has none for this one.
        const DriverRun run = pamDriver({driverLogin().answering({"1", "1234"})}, softKeys("key path=softkey://e2e pin=1234 touch=200 rp=other.example secret=" + kScalar));
        ASSERT_EQ(run.logins.size(), 1u) << run.process.describe();
        EXPECT_EQ(run.logins[0].rc, PAM_SERVICE_ERR) << run.process.describe();
        EXPECT_TRUE(logHas("1443")) << "no 1443 in the log";
        EXPECT_TRUE(idp.counts()["fido"].empty());
        expectSanitizerClean(run.process.err);
    });
}

INSTANTIATE_TEST_SUITE_P(Modules, Fido2Login, ::testing::Values(Flavour{"console", false}),
                         [](const ::testing::TestParamInfo<Flavour>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qk::test::e2e
