// preinstall_update and test_idp_connection, and the exit policy on every result, run through the
// program's code in-process with recording identity-provider steps: the program offers these
// two commands once the real steps are linked.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/fs/Files.h"
#include "services/settings/ConfigurationDB.h"
#include "services/settings/Preferences.h"
#include "tests/tools/setup-helper/HelperHost.h"

namespace qk::test {
namespace {

// The exception text shared by both commands when the configuration store is absent; each case
// puts its command's own prefix before it.
const std::string kNoStore = "ConfigurationDBException: Unable to open the db file '" + kConfStore + "'";

// Adds to the private host what both commands need: a configuration with the flag on or off, a
// store filled without conversion, and a log of the calls made to the identity-provider steps.
class SetupHelperIdpCommands : public SetupHelperHost {
 protected:
  // The fixture configuration with install_without_idp as given.
  static std::string configuration(bool installWithoutIdp) {
    std::string text = settingsFixture("layout-11.json");
    // The fixture file has the member set to true, so only the false form needs an edit. The
    // search text must match the fixture's spacing exactly, or replace throws std::out_of_range.
    if (!installWithoutIdp) {
      const std::string on = "\"install_without_idp\": true";
      text.replace(text.find(on), on.size(), "\"install_without_idp\": false");
    }
    return text;
  }
  // A configuration store whose row holds `text` as written (an older layout stays older).
  static void storeRawConfiguration(const std::string& text) {
    // A private host starts with empty directories, so the store has to be created here.
    ConfigurationDB store(ConfigurationDB::OpenOrCreate);
    store.setValue(configurationKey, text);
  }
  // The log lies in the fixture's own temporary directory, so applicationDataFiles() does not
  // count it.
  std::string callLog() const { return files_.file("calls.log"); }
};

// Covers the order of the command's two steps: the stored configuration is upgraded first, then
// the preferences, and a failure in the first keeps the second from starting.
TEST_F(SetupHelperIdpCommands, PreinstallUpdate) {
  const std::string older = settingsFixture("layout-05.json");
  const std::string withoutIdpOff = file("off.json", configuration(false));
  const std::string withoutIdpOn = file("on.json", configuration(true));
  const std::string missing = missingFile();
  struct Case {
    const char* name;
    bool configurationStore;
    bool preferencesStore;
    std::string path;
    bool flagSet;
    bool clearResult;
    std::string out;
    int status;
    std::string calls;
    // True only where the flag is set and clearing it succeeds. A failed deletion drops the log
    // line but still exits 0.
    bool deletedLine;
  };
  // An empty calls string is an assertion too: with install_without_idp true in the new file, the
  // steps are not even asked whether the flag is set.
  const Case cases[] = {
      {"no path", true, true, "", true, true, "", 0, "", false},
      {"no configuration store", false, true, withoutIdpOff, true, true,
       "Unable to upgrade configuration: " + kNoStore + "\n", 1, "", false},
      {"stale flag deleted", true, true, withoutIdpOff, true, true, "", 0,
       "installWithoutIdpFlagIsSet\nclearInstallWithoutIdpFlag\n", true},
      {"deletion failing", true, true, withoutIdpOff, true, false, "", 0,
       "installWithoutIdpFlagIsSet\nclearInstallWithoutIdpFlag\n", false},
      {"no flag", true, true, withoutIdpOff, false, true, "", 0, "installWithoutIdpFlagIsSet\n", false},
      {"install_without_idp true keeps the flag", true, true, withoutIdpOn, true, true, "", 0, "", false},
      // Without a preferences store the file is not even read.
      {"no preferences store", true, false, missing, true, true, "", 0, "", false},
      {"unreadable path", true, true, missing, true, true,
       "Unable to upgrade preferences: ReadAsciiFile: Unable to open file " + missing + "\n", 1, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The recorder appends and all cases share one path, so calls left from the case before would
    // be counted again.
    std::remove(callLog().c_str());
    onHost([&] {
      if (c.configurationStore) storeRawConfiguration(older);
      // Constructing the object is enough to create the store, and it is destroyed at the end of
      // this statement, before the program runs.
      if (c.preferencesStore) Preferences preferences("");
      RecordingIdpSteps steps(callLog());
      steps.flagSet = c.flagSet;
      steps.clearResult = c.clearResult;
      std::vector<std::string> arguments{"-v", "preinstall_update"};
      // An empty path means no argument at all, and the command's trace line then shows empty
      // parentheses.
      if (!c.path.empty()) arguments.push_back(c.path);

      const ChildResult result = inProcess(arguments, steps);
      ASSERT_TRUE(result.exited) << result.describe();
      EXPECT_EQ(result.exitCode, c.status) << result.describe();
      EXPECT_EQ(result.out, c.out);
      EXPECT_EQ(steps.calls(), c.calls);
      EXPECT_TRUE(hasLine(result.err, "DEBUG", "> preinstall_update(" + c.path + ")")) << result.err;
      EXPECT_EQ(hasLine(result.err, "INFO", "Old install_without_idp flags deleted on ztprefs db."), c.deletedLine);
      // The step needs a path and both stores. The status is tested as well because of the
      // unreadable path: there the step is reached, but the file fails to read and not even the
      // "Upgrading" line is expected.
      const bool preferencesStep = !c.path.empty() && c.preferencesStore && c.configurationStore;
      EXPECT_EQ(hasLine(result.err, "INFO", "Upgrading preferences..."), preferencesStep && c.status == 0);
      EXPECT_EQ(hasLine(result.err, "INFO", "Upgrade preferences done."), preferencesStep && c.status == 0);
      if (c.configurationStore) {
        // The configuration step ran to its end, also when the preferences step failed.
        EXPECT_TRUE(hasLine(result.err, "INFO", "Upgrade configuration done.")) << result.err;
        // The row was stored in the older layout, so equality with the normal form shows that the
        // upgrade was written back.
        EXPECT_EQ(storedConfigurationText(), normalForm(older));
      } else {
        // A failed upgrade must not leave a new store behind.
        EXPECT_FALSE(fileExists(kConfStore));
      }
      if (c.status != 0) {
        // Both failing cases carry 1046 as the original code, while the process itself exits 1.
        EXPECT_TRUE(hasLine(result.err, "ERROR", kReplaced + "1046")) << result.err;
      }
    });
  }
}

// A path given takes precedence over the store: the missing file case has a valid store and still
// fails, without falling back to it.
TEST_F(SetupHelperIdpCommands, TestIdpConnectionTakesTheFileOrTheStoredConfiguration) {
  const std::string text = configuration(true);
  const std::string path = file("config.json", text);
  const std::string missing = missingFile();
  // File and store hold the same text, so one expected call serves both sources. It also fixes the
  // product name in force during the check.
  const std::string checked = "checkIdpConnection BrannocEndpointInstaller " + normalForm(text) + "\n";
  struct Case {
    const char* name;
    bool store;
    std::string path;
    std::string out;
    int status;
    std::string calls;
    // The default lets the rows that throw nothing leave this value out.
    int checkThrows = 0;
  };
  // An int carries no message, so the last case expects the prefix alone, without a colon. Its
  // call is still recorded, because the recorder writes before it throws.
  const Case cases[] = {
      {"file on a host without stores", false, path, "", 0, checked},
      {"stored configuration", true, "", "", 0, checked},
      {"missing file", true, missing,
       "Unable to test idp connection: ReadAsciiFile: Unable to open file " + missing + "\n", 1, ""},
      {"no store", false, "", "Unable to test idp connection: " + kNoStore + "\n", 1, ""},
      // Failures of the client itself are wrapped like any other.
      {"standard exception", true, "", "Unable to test idp connection: client failed\n", 1, checked, 1},
      {"other exception", true, "", "Unable to test idp connection\n", 1, checked, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(callLog().c_str());
    onHost([&] {
      if (c.store) ConfigurationDB(ConfigurationDB::OpenOrCreate).saveJsonText(text);
      RecordingIdpSteps steps(callLog());
      steps.checkThrows = c.checkThrows;
      std::vector<std::string> arguments{"test_idp_connection"};
      if (!c.path.empty()) arguments.push_back(c.path);
      const ChildResult result = inProcess(arguments, steps);
      ASSERT_TRUE(result.exited) << result.describe();
      EXPECT_EQ(result.exitCode, c.status);
      EXPECT_EQ(result.out, c.out);
      // Without -v even a failure leaves standard error empty; the reason goes to standard output.
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(steps.calls(), c.calls);
      // The connection test creates no store; with a file it creates nothing at all (a failed
      // read of the stored configuration leaves the store key's file behind).
      if (!c.store) {
        EXPECT_FALSE(fileExists(kConfStore));
      }
      // The case with neither store nor path is left out, since its failed read leaves the key
      // file.
      if (!c.store && !c.path.empty()) {
        EXPECT_EQ(applicationDataFiles(), std::vector<std::string>{});
      }
    });
  }
}

TEST_F(SetupHelperIdpCommands, EveryNonZeroResultExitsOneWithTheReplacementLine) {
  const std::string path = file("config.json", configuration(true));
  // An exit status keeps only its low eight bits, so 1046 passed on directly would show as 22 and
  // -1 as 255. The value 1 still expects the replacement line, and 0 is the case without one.
  for (const int checkResult : {-1, 0, 1, 1046, 1329}) {
    SCOPED_TRACE(checkResult);
    onHost([&] {
      RecordingIdpSteps steps(callLog());
      steps.checkResult = checkResult;
      const ChildResult verbose = inProcess({"-v", "test_idp_connection", path}, steps);
      ASSERT_TRUE(verbose.exited) << verbose.describe();
      EXPECT_EQ(verbose.exitCode, checkResult == 0 ? 0 : 1);
      // A result of the client is never printed.
      EXPECT_EQ(verbose.out, "");
      EXPECT_EQ(hasLine(verbose.err, "ERROR", kReplaced + std::to_string(checkResult)), checkResult != 0)
          << verbose.err;
      // Wider than the check above: for 0 the text may not occur with any number or at any level.
      if (checkResult == 0) {
        EXPECT_EQ(verbose.err.find(kReplaced), std::string::npos) << verbose.err;
      }

      // The same call without -v must keep the exit status and lose all output.
      const ChildResult quiet = inProcess({"test_idp_connection", path}, steps);
      EXPECT_EQ(quiet.exitCode, checkResult == 0 ? 0 : 1);
      EXPECT_EQ(quiet.out, "");
      EXPECT_EQ(quiet.err, "");
    });
  }
}

}  // namespace
}  // namespace qk::test
