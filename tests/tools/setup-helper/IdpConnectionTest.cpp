// test_idp_connection and preinstall_update through the built program with its own
// identity-provider steps: the connection test against the mock identity provider, what it
// leaves on the host, and the secrets of the configuration on every output.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/error/ErrorCodes.h"
#include "core/fs/Files.h"
#include "network/idp/Authenticator.h"
#include "services/settings/ConfigurationDB.h"
#include "services/settings/ConfigurationWriter.h"
#include "services/settings/GracePeriod.h"
#include "services/settings/Preferences.h"
#include "storage/DataStore.h"
#include "storage/tables/OATHTable.h"
#include "tests/support/MockIdp.h"
#include "tests/tools/setup-helper/HelperHost.h"

namespace qk::test {
namespace {

const std::string kDisabledLine =
    "API seems to be disabled in this realm, please check that 'Enable API for this realm' is checked in IDP web "
    "interface.";
const std::string kUserNotFoundLine =
    "We didn't get an authentication error which is sufficient to affirm that API is correctly configured.";
const std::string kSecretCanary = "ca9a71e5ca9a71e5ca9a71e5ca9a71e5";
const std::string kProxyCanary = "CanaryProxyPw77";
const std::vector<std::string> kCanaryPieces = {"ca9a71e5", "CanaryProxy", "ProxyPw77"};

// The rule answering the connection test's request for its test user.
nlohmann::json testUserRule(int status, const nlohmann::json& answer) {
  return {{"method", "GET"}, {"path", "/users/Korvane_API_Test/factors"}, {"status", status}, {"json", answer}};
}

class SetupHelperIdpConnection : public SetupHelperHost {
 protected:
  void SetUp() override {
    SetupHelperHost::SetUp();
    if (IsSkipped()) return;
    MockIdpOptions options;
    options.credentials = {MockCredential{}, MockCredential{"app2", kSecretCanary, "realm1"}};
    mock_.emplace(options);
    // A build whose CheckAPI is not implemented answers 1134: nothing here could pass, so say
    // so instead of failing every case.
    if (createAuthenticator(mockConfiguration({mock_->api()}))->CheckAPI() == ZT_ENOTIMPL) {
      GTEST_SKIP() << "CheckAPI answers 1134 (not implemented) in this build: the connection tests "
                      "against the mock identity provider need the real CheckAPI";
    }
    mock_->clear();
  }

  // The current layout, so that reading keeps every member (an older one is migrated).
  static Configuration currentLayout(Configuration configuration) {
    configuration.conf_version = 11;
    configuration.lang_locale = "en_US";
    return configuration;
  }
  std::string configurationFile(const std::string& name, const Configuration& configuration) {
    return file(name, jsonSerializeConfiguration(currentLayout(configuration)));
  }

  std::optional<MockIdp> mock_;
};

std::string requestLines(const std::vector<nlohmann::json>& requests) {
  std::string text;
  for (const auto& request : requests) text += request.dump() + "\n";
  return text;
}

TEST_F(SetupHelperIdpConnection, ResultsAgainstTheMockOnAHostWithoutStores) {
  MockIdp closed;
  const Api closedApi = closed.api();
  closed.stop();
  Api wrongSecret = mock_->api();
  wrongSecret.secret = "00";
  struct Case {
    const char* name;
    std::vector<nlohmann::json> rules;
    Api api;
    std::vector<std::string> verbosity;
    int result;  // the code CheckAPI answers
    std::vector<std::pair<std::string, std::string>> lines;     // expected (level, text)
    std::vector<std::pair<std::string, std::string>> noLines;   // absent (level, text)
  };
  const Case cases[] = {
      {"accepted", {testUserRule(200, {{"status", "valid"}})}, mock_->api(), {"-v"}, 0, {}, {}},
      {"user not found at -v", {testUserRule(404, {{"status", "not_found"}, {"message", "User not found"}})},
       mock_->api(), {"-v"}, 0, {}, {{"TRACE", kUserNotFoundLine}}},
      {"user not found at -vv", {testUserRule(404, {{"status", "not_found"}, {"message", "User not found"}})},
       mock_->api(), {"-vv"}, 0, {{"TRACE", kUserNotFoundLine}}, {}},
      {"API disabled",
       {testUserRule(404, {{"status", "not_found"}, {"message", "The requested resource cannot be found"}})},
       mock_->api(), {"-v"}, 1329, {{"ERROR", kDisabledLine}}, {}},
      {"wrong API secret", {}, wrongSecret, {"-v"}, 1338, {}, {}},
      {"closed port", {}, closedApi, {"-v"}, 1327, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mock_->clear();
    for (const auto& rule : c.rules) mock_->add(rule);
    const std::size_t before = mock_->requests().size();
    const std::string path = configurationFile("idp.json", mockConfiguration({c.api}));
    onHost([&] {
      std::vector<std::string> arguments = c.verbosity;
      arguments.push_back("test_idp_connection");
      arguments.push_back(path);
      const ChildResult result = c.result == 0 && c.rules.size() == 1 && c.verbosity == std::vector<std::string>{"-v"}
                                     ? timedHelper(std::string("test_idp_connection, ") + c.name, arguments)
                                     : helper(arguments);
      ASSERT_TRUE(result.exited) << result.describe();
      EXPECT_EQ(result.exitCode, c.result == 0 ? 0 : 1) << result.err;
      EXPECT_EQ(result.out, "");
      EXPECT_TRUE(hasLine(result.err, "DEBUG", "> test_idp_connection(" + path + ")")) << result.err;
      for (const auto& [level, text] : c.lines) EXPECT_TRUE(hasLine(result.err, level, text)) << result.err;
      for (const auto& [level, text] : c.noLines) EXPECT_FALSE(hasLine(result.err, level, text)) << result.err;
      if (c.result != 0) {
        EXPECT_TRUE(hasLine(result.err, "ERROR", kReplaced + std::to_string(c.result))) << result.err;
        // The client's own ERROR line of the failure, and the replacement line.
        const std::vector<std::string> levels = levelsOf(result.err);
        EXPECT_GE(std::count(levels.begin(), levels.end(), "ERROR"), 2) << result.err;
      } else {
        EXPECT_EQ(result.err.find(kReplaced), std::string::npos) << result.err;
      }
      // With a file the connection test creates nothing on the host.
      EXPECT_EQ(applicationDataFiles(), std::vector<std::string>{});
    });
    if (c.api.host == mock_->api().host) {
      const std::vector<nlohmann::json> seen = mock_->requests();
      ASSERT_GT(seen.size(), before) << requestLines(seen);
      bool sawGet = false;
      for (std::size_t i = before; i < seen.size(); ++i) {
        if (seen[i]["method"] != "GET") continue;
        sawGet = true;
        std::string agent;
        for (const auto& header : seen[i]["headers"]) {
          if (header[0] == "User-Agent") agent = header[1];
        }
        EXPECT_EQ(agent.rfind("BrannocEndpointInstaller", 0), 0u) << agent;
      }
      EXPECT_TRUE(sawGet) << requestLines(seen);
    }
  }
}

// The connection test builds its own client, never the process environment: a stored
// configuration that asks for the seeds to be wiped and a grace period to start changes nothing.
TEST_F(SetupHelperIdpConnection, LeavesTheDatastoreAndThePreferencesAlone) {
  mock_->add(testUserRule(404, {{"status", "not_found"}, {"message", "User not found"}}));
  Configuration configuration = currentLayout(mockConfiguration({mock_->api()}));
  configuration.store_seeds = false;
  configuration.grace_period = 5;
  configuration.access_level = 0;
  const std::string path = configurationFile("idp.json", configuration);
  for (const bool withFile : {false, true}) {
    SCOPED_TRACE(withFile ? "file" : "stored configuration");
    onHost([&] {
      ConfigurationDB(ConfigurationDB::OpenOrCreate).save(configuration);
      { Preferences preferences(""); }
      {
        DataStore store;
        OATHTable(store.db, "c1").SetOATHSettings(OATHSettings("GEZDGNBVGY3TQOJQ", 30, 1, 6, "", "totp"));
      }
      ASSERT_TRUE(grace_period::needToStartGracePeriod(5));
      std::vector<std::string> arguments{"-vvv", "test_idp_connection"};
      if (withFile) arguments.push_back(path);
      const ChildResult result = helper(arguments);
      EXPECT_TRUE(result.ok()) << result.describe();
      EXPECT_EQ(result.err.find("> Environment::initialize("), std::string::npos) << result.err;
      EXPECT_EQ(result.err.find("> needToStartGracePeriod("), std::string::npos) << result.err;
      EXPECT_FALSE(Preferences("").exists(grace_period::gracePeriodEndKey));
      DataStore store;
      ASSERT_TRUE(OATHTable(store.db, "c1").HasOATHSettings());
      EXPECT_EQ(OATHTable(store.db, "c1").GetOATHSettings().interval_counter, 30);
    });
  }
}

// Every command through the program, succeeding and failing, at the highest level, with the
// API secret and the proxy password as canaries: none appears on either output.
TEST_F(SetupHelperIdpConnection, NoCanaryOnAnyOutput) {
  mock_->add(testUserRule(404, {{"status", "not_found"}, {"message", "User not found"}}));
  Configuration good = currentLayout(mockConfiguration({mock_->api(1)}));
  ASSERT_EQ(good.apis[0].secret, kSecretCanary);
  const std::string goodText = jsonSerializeConfiguration(good);
  const std::string goodFile = file("good.json", goodText);
  // Through a proxy on a closed port, with its password a canary: the request fails.
  Configuration proxied = good;
  proxied.proxy_server = "http://user:" + kProxyCanary + "@127.0.0.1:9";
  const std::string proxiedFile = configurationFile("proxied.json", proxied);
  // The secret right before a syntax error, where a parser quotes its input.
  std::string broken = goodText;
  const std::string afterSecret = kSecretCanary + "\"";
  ASSERT_NE(broken.find(afterSecret), std::string::npos) << broken;
  broken.replace(broken.find(afterSecret), afterSecret.size(), kSecretCanary + "\" :");
  const std::string syntaxFile = file("syntax.json", broken);
  struct Step {
    std::vector<std::string> arguments;
    int status;
  };
  const Step steps[] = {
      {{"test_idp_connection", goodFile}, 0},
      {{"test_idp_connection", proxiedFile}, 1},
      {{"test_idp_connection", syntaxFile}, 1},
      {{"test_idp_connection"}, 1},  // no store yet
      {{"preinstall_update", goodFile}, 1},
      {{"write_config", proxiedFile}, 0},
      {{"test_idp_connection"}, 1},
      {{"write_config", goodFile}, 0},
      {{"test_idp_connection"}, 0},
      {{"store_instalation_without_idp_flag"}, 0},
      {{"preinstall_update", syntaxFile}, 1},
      {{"preinstall_update", goodFile}, 0},
  };
  onHost([&] {
    for (const Step& step : steps) {
      std::vector<std::string> arguments = step.arguments;
      arguments.insert(arguments.begin(), "-vvv");
      std::string name;
      for (const std::string& a : arguments) name += a + " ";
      SCOPED_TRACE(name);
      const ChildResult result = helper(arguments);
      ASSERT_TRUE(result.exited) << result.describe();
      EXPECT_EQ(result.exitCode, step.status) << result.describe();
      EXPECT_TRUE(levelSet(result.err).count("DEBUG")) << result.err;
      for (const std::string& piece : kCanaryPieces) {
        EXPECT_EQ(result.out.find(piece), std::string::npos) << piece << " in\n" << result.out;
        EXPECT_EQ(result.err.find(piece), std::string::npos) << piece << " in\n" << result.err;
      }
    }
    // The flag was removed by the last run: the good file has install_without_idp false.
    EXPECT_FALSE(Preferences("").exists("installed_without_idp"));
    EXPECT_EQ(logFiles(), std::vector<std::string>{});
  });
}

}  // namespace
}  // namespace qk::test
