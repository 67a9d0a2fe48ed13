// No secret of the configuration reaches standard output or a log line, whatever the command,
// its outcome and the level; without verbosity arguments the program writes nothing to standard
// error, and it never writes a log file. The program's own connection test against the mock
// identity provider has its canary test in IdpConnectionTest.cpp.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/settings/ConfigurationDB.h"
#include "tests/tools/setup-helper/HelperHost.h"

namespace qk::test {
namespace {

const std::string kSecretCanary = "ca9a71e5ca9a71e5ca9a71e5ca9a71e5";
const std::string kProxyCanary = "CanaryProxyPw77";
// Pieces that would show a partly printed canary too.
const std::vector<std::string> kCanaryPieces = {"ca9a71e5", "CanaryProxy", "ProxyPw77"};

std::string withCanaries(std::string text, const std::string& secret) {
  const std::string fixtureSecret = "00112233445566778899aabbccddeeff";
  text.replace(text.find(fixtureSecret), fixtureSecret.size(), secret);
  const std::string fixtureProxy = "user:pass@";
  text.replace(text.find(fixtureProxy), fixtureProxy.size(), "user:" + kProxyCanary + "@");
  return text;
}

class SetupHelperSecrets : public SetupHelperHost {};

TEST_F(SetupHelperSecrets, NoCanaryOnAnyOutputAndNothingOnStandardErrorWithoutVerbosity) {
  const std::string base = settingsFixture("layout-11.json");
  const std::string good = file("good.json", withCanaries(base, kSecretCanary));
  // The secret right before a syntax error (a missing comma), where a parser quotes its input.
  std::string broken = withCanaries(base, kSecretCanary);
  const std::string afterSecret = kSecretCanary + "\",";
  broken.replace(broken.find(afterSecret), afterSecret.size(), kSecretCanary + "\" ");
  const std::string syntax = file("syntax.json", broken);
  // Refused by the reader's rules after the whole text has parsed.
  std::string refusedText = withCanaries(base, kSecretCanary);
  refusedText.replace(refusedText.find("\"conf_version\": 11"), 18, "\"conf_version\": 12");
  const std::string refused = file("refused.json", refusedText);

  struct Step {
    std::vector<std::string> arguments;
    int status;
    bool inProcess;  // run through the program's code with recording identity-provider steps
  };
  const Step steps[] = {
      {{"write_config", good}, 0, false},
      {{"validate_config"}, 0, false},
      {{"validate_config", good}, 0, false},
      {{"validate_config", syntax}, 1, false},
      {{"validate_config", refused}, 1, false},
      {{"write_config", syntax}, 1, false},
      {{"write_config", refused}, 1, false},
      {{"upgrade_ciphers_and_schemas"}, 0, false},
      {{"store_default_logging_level_if_not_exist"}, 0, false},
      {{"store_instalation_without_idp_flag"}, 0, false},
      {{"preinstall_update", good}, 0, true},
      {{"preinstall_update", syntax}, 1, true},
      {{"test_idp_connection"}, 0, true},
      {{"test_idp_connection", good}, 0, true},
      {{"test_idp_connection", syntax}, 1, true},
      {{"test_idp_connection", refused}, 1, true},
  };
  onHost([&] {
    RecordingIdpSteps idp(files_.file("calls.log"));
    for (const Step& step : steps) {
      for (const bool verbose : {true, false}) {
        std::vector<std::string> arguments = step.arguments;
        if (verbose) arguments.insert(arguments.begin(), "-vvv");
        std::string name;
        for (const std::string& a : arguments) name += a + " ";
        SCOPED_TRACE(name);
        const ChildResult result = step.inProcess ? inProcess(arguments, idp) : helper(arguments);
        ASSERT_TRUE(result.exited) << result.describe();
        EXPECT_EQ(result.exitCode, step.status) << result.describe();
        for (const std::string& piece : kCanaryPieces) {
          EXPECT_EQ(result.out.find(piece), std::string::npos) << piece << " in\n" << result.out;
          EXPECT_EQ(result.err.find(piece), std::string::npos) << piece << " in\n" << result.err;
        }
        if (verbose) {
          EXPECT_TRUE(levelSet(result.err).count("DEBUG")) << result.err;
        } else {
          EXPECT_EQ(result.err, "");
        }
      }
    }
    // The canaries were real: the store holds them.
    const Configuration stored = getConfigurationFromPersistentStorage();
    ASSERT_EQ(stored.apis.size(), 1u);
    EXPECT_EQ(stored.apis[0].secret, kSecretCanary);
    EXPECT_NE(stored.proxy_server.find(kProxyCanary), std::string::npos);
    EXPECT_EQ(logFiles(), std::vector<std::string>{});
  });
}

}  // namespace
}  // namespace qk::test
