// The built program run as the installer runs it: command line, printed lines, exit status and
// the stores it leaves.

#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "core/fs/Files.h"
#include "core/log/Log.h"
#include "services/settings/ConfigurationDB.h"
#include "services/settings/Preferences.h"
#include "tests/tools/setup-helper/HelperHost.h"

namespace qk::test {
namespace {

// The error text of an absent configuration store. validate_config without a path and
// store_default_logging_level_if_not_exist both end their printed line with it, after a prefix of
// their own.
const std::string kNoStore = "ConfigurationDBException: Unable to open the db file '" + kConfStore + "'";

class SetupHelperProgram : public SetupHelperHost {
 protected:
  // A configuration store holding the fixture configuration (and no log level).
  static void storeConfiguration(const std::string& text) {
    // OpenOrCreate is needed because the tests call this on a host that has no store yet.
    ConfigurationDB store(ConfigurationDB::OpenOrCreate);
    store.saveJsonText(text);
  }
};

// One row of the table below. Both hooks run in the same onHost call as the program, so `before`
// can prepare the stores the program opens and `after` can read what it left.
struct HelperRun {
  const char* name;
  std::function<void()> before;  // on the host, before the run
  std::vector<std::string> arguments;
  std::string out;
  int status;
  std::string errorCode;        // with verbosity: the code of the ERROR line; "" for none
  std::function<void()> after;  // on the host, after the run
};

TEST_F(SetupHelperProgram, CommandLineEdgeCases) {
  const std::string config = settingsFixture("layout-11.json");
  const std::string older = settingsFixture("layout-05.json");
  const std::string file11 = file("layout-11.json", config);
  const std::string file05 = file("layout-05.json", older);
  const std::string missing = missingFile();
  // What is not a regular configuration file is refused at once, unread: a device without end,
  // a FIFO without a writer (which would block an open that waits), a file past 1 MiB.
  const std::string fifo = missing + ".fifo";
  EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // One byte past the limit: 1048577 spaces against the 1048576 that the expected message prints.
  // Spaces alone are not valid JSON either, so only the exact message tells a refusal by size from
  // a parse error.
  const std::string large = file("large.json", std::string(kMaxAsciiFileSize + 1, ' '));
  const auto nothing = [] {};
  const auto stored = [&] { storeConfiguration(config); };
  const auto noStoreCreated = [] { EXPECT_FALSE(fileExists(kConfStore)); };
  std::string off = config;
  const std::string on = "\"install_without_idp\": true";
  // If the fixture no longer spells the setting exactly like this, find returns npos and replace
  // throws std::out_of_range, so the test stops instead of running with the flag still true.
  off.replace(off.find(on), on.size(), "\"install_without_idp\": false");
  const std::string withoutIdpOff = file("off.json", off);
  // An older stored configuration and the flag row in the preferences store.
  const auto storedWithFlag = [&] {
    // Both objects are temporaries that end with their statement, so neither is alive when the
    // program opens the same files.
    ConfigurationDB(ConfigurationDB::OpenOrCreate).setValue(configurationKey, older);
    Preferences("").setValue("installed_without_idp", std::int32_t{1});
  };

  // The rows rely on each onHost call starting without stores: one row writes a configuration, and
  // a later one expects none. Misspelled commands run with a valid store where the right spelling
  // would succeed, so status 1 can only come from the spelling. A command that is not recognised
  // prints nothing on standard output.
  const HelperRun runs[] = {
      {"no argument", nothing, {}, "", 1, "", nothing},
      {"-v alone", nothing, {"-v"}, "", 1, "1046", nothing},
      {"unknown command", nothing, {"-v", "frobnicate"}, "", 1, "1046", nothing},
      {"upper-case letter", stored, {"-v", "Validate_config"}, "", 1, "1046", nothing},
      {"upper-case command", stored, {"WRITE_CONFIG", file11}, "", 1, "", nothing},
      // Not verbosity arguments: each becomes the command.
      {"-V", stored, {"-V", "validate_config"}, "", 1, "", nothing},
      {"--v", stored, {"--v", "validate_config"}, "", 1, "", nothing},
      {"-vx", stored, {"-vx", "validate_config"}, "", 1, "", nothing},
      {"-", stored, {"-", "validate_config"}, "", 1, "", nothing},
      {"write_config without a path", nothing, {"-v", "write_config"},
       "Unable to write config: Empty config file path\n", 1, "1046", noStoreCreated},
      {"write_config with an empty path", nothing, {"write_config", ""},
       "Unable to write config: Empty config file path\n", 1, "", noStoreCreated},
      {"write_config with a missing file", nothing, {"-v", "write_config", missing},
       "Unable to write config: ReadAsciiFile: Unable to open file " + missing + "\n", 1, "1046",
       noStoreCreated},
      {"write_config with an older conf_version", nothing, {"write_config", file05}, "", 0, "",
       [&] { EXPECT_EQ(storedConfigurationText(), normalForm(older)); }},
      {"a third argument is ignored", nothing, {"write_config", file05, file11}, "", 0, "",
       [&] { EXPECT_EQ(storedConfigurationText(), normalForm(older)); }},
      {"validate_config without a store", nothing, {"-v", "validate_config"},
       "Unable to validate config db: " + kNoStore + "\n", 1, "1046", noStoreCreated},
      {"validate_config with a path and no store", nothing, {"validate_config", file11}, "", 0, "",
       noStoreCreated},
      {"validate_config with a path leaves the store", [&] { storeConfiguration(older); },
       {"validate_config", file11}, "", 0, "",
       [&] { EXPECT_EQ(storedConfigurationText(), normalForm(older)); }},
      {"validate_config with a missing file", stored, {"validate_config", missing},
       "Unable to validate config file: ReadAsciiFile: Unable to open file " + missing + "\n", 1, "",
       nothing},
      {"validate_config of a device", stored, {"validate_config", "/dev/zero"},
       "Unable to validate config file: ReadAsciiFile: Not a regular file: /dev/zero\n", 1, "", nothing},
      {"validate_config of a FIFO", stored, {"validate_config", fifo},
       "Unable to validate config file: ReadAsciiFile: Not a regular file: " + fifo + "\n", 1, "", nothing},
      {"validate_config of a file past 1 MiB", stored, {"validate_config", large},
       "Unable to validate config file: ReadAsciiFile: File larger than 1048576 bytes: " + large + "\n", 1, "",
       nothing},
      {"logging level kept when stored",
       [&] {
         storeConfiguration(config);
         // TRACE differs from the DEBUG that the command stores when no level is there, as the
         // next row shows, so an overwritten level would be noticed.
         setLoggingLevel(log::TRACE);
       },
       {"store_default_logging_level_if_not_exist"}, "", 0, "",
       [] { EXPECT_EQ(getLoggingLevel(), log::TRACE); }},
      {"logging level stored when missing", stored, {"store_default_logging_level_if_not_exist", "ignored"}, "",
       0, "", [] { EXPECT_EQ(getLoggingLevel(), log::DEBUG); }},
      {"logging level without a store", nothing, {"-v", "store_default_logging_level_if_not_exist"},
       "Unable to store default logging level: " + kNoStore + "\n", 1, "1046", noStoreCreated},
      {"flag on a fresh host", nothing, {"store_instalation_without_idp_flag", "ignored"}, "", 0, "",
       [] {
         // Mode and owner are checked before Preferences opens the file here, so they are what the
         // program itself left.
         EXPECT_EQ(fileMode(kPrefStore), 0600u);
         EXPECT_TRUE(ownedByRoot(kPrefStore));
         Preferences preferences("");
         EXPECT_EQ(preferences.getValue<std::int64_t>("installed_without_idp"), 1);
         // Setting the flag must not create the configuration store as a side effect.
         EXPECT_FALSE(fileExists(kConfStore));
       }},
      // A stale install-without-identity-provider flag goes only when the file says false.
      {"preinstall_update with install_without_idp false", storedWithFlag,
       {"preinstall_update", withoutIdpOff}, "", 0, "", [&] {
         EXPECT_FALSE(Preferences("").exists("installed_without_idp"));
         // The given file has the layout-11 text and the store the layout-05 text, so this also
         // shows that the command reads the flag from the file without storing the file's
         // configuration.
         EXPECT_EQ(storedConfigurationText(), normalForm(older));
       }},
      {"preinstall_update with install_without_idp true", storedWithFlag, {"preinstall_update", file11}, "", 0,
       "", [&] {
         // The layout-11 fixture says true, so the flag set by storedWithFlag has to survive.
         EXPECT_TRUE(Preferences("").exists("installed_without_idp"));
         EXPECT_EQ(storedConfigurationText(), normalForm(older));
       }},
      {"preinstall_update with a missing file", storedWithFlag, {"-v", "preinstall_update", missing},
       "Unable to upgrade preferences: ReadAsciiFile: Unable to open file " + missing + "\n", 1, "1046",
       [&] { EXPECT_TRUE(Preferences("").exists("installed_without_idp")); }},
  };
  for (const HelperRun& run : runs) {
    SCOPED_TRACE(run.name);
    // The three steps share one host and run strictly in this order: prepare, run, inspect.
    onHost([&] {
      run.before();
      const ChildResult result = helper(run.arguments);
      // The exit code means something only after a normal exit. A failed ASSERT returns from this
      // lambda alone, so the row's remaining checks are skipped while the loop goes on to the next
      // row.
      ASSERT_TRUE(result.exited) << result.describe();
      EXPECT_EQ(result.exitCode, run.status);
      EXPECT_EQ(result.out, run.out);
      // Without an expected code, standard error must be empty unless verbosity was asked for.
      // Only an exact "-v" counts as asking, so the rows with "-V", "--v" and "-vx" also prove
      // that those arguments switch no logging on. A new row that uses "-vv" and no code would be
      // held to an empty standard error too.
      if (run.errorCode.empty()) {
        bool verbose = false;
        for (const std::string& a : run.arguments) verbose = verbose || a == "-v";
        if (!verbose) {
          EXPECT_EQ(result.err, "");
        }
      } else {
        EXPECT_TRUE(hasLine(result.err, "ERROR", kReplaced + run.errorCode)) << result.err;
      }
      // Reached even when an EXPECT above has failed, so one run reports both wrong output and
      // wrong stores.
      run.after();
    });
  }
}

// The program starts OpenSSL without its exit handler: the connection probes left inside
// OpenSSL at exit would otherwise have its tables freed under them. An exit handler registered
// before the program's start runs after OpenSSL's would, and sees whether OpenSSL was stopped.
TEST(SetupHelperStart, OpenSslIsStartedWithoutItsExitHandler) {
  // Exit handlers and the state of OpenSSL belong to the whole process, so this needs a child of
  // its own.
  const ChildResult child = runInChild([] {
    // Handlers run in reverse order of registration, so this one, registered first, runs last.
    // OPENSSL_init_crypto returns 0 once the library has been cleaned up, which gives status 3.
    // _exit is what lets the handler replace the status that std::exit was given.
    std::atexit([] { _exit(OPENSSL_init_crypto(0, nullptr) == 1 ? 0 : 3); });
    char name[] = "setup-helper";
    char* argv[] = {name, nullptr};
    RecordingIdpSteps idp("/dev/null");
    // This has to come before the SSL_CTX_new below, because the first initialisation of OpenSSL
    // decides whether its exit handler is registered. With no command given the call's result does
    // not matter here.
    setup_helper::runSetupHelper(1, argv, idp);
    // What a connection probe does first.
    SSL_CTX_free(SSL_CTX_new(TLS_client_method()));
    // std::exit runs the registered handlers; _exit would skip the check.
    std::exit(0);
  });
  EXPECT_TRUE(child.ok()) << child.describe();
}

TEST_F(SetupHelperProgram, VerbosityArgumentsChooseTheLevelWhereverTheyStand) {
  const std::string config = settingsFixture("layout-11.json");
  struct Case {
    std::vector<std::string> verbosity;
    bool trace;  // TRACE lines are shown
  };
  // The letters of all verbosity arguments add up: "-v" "-v" counts two, just like "-vv", and
  // reaches TRACE. More letters keep TRACE visible.
  const Case cases[] = {
      {{"-v"}, false}, {{"-vv"}, true}, {{"-v", "-v"}, true}, {{"-vvv"}, true}, {{"-vvvv"}, true},
  };
  // One host and one stored configuration serve all ten runs, five cases in two positions.
  onHost([&] {
    storeConfiguration(config);
    for (const Case& c : cases) {
      for (bool before : {true, false}) {
        std::vector<std::string> arguments{"validate_config"};
        // Gives, for example, "-v -v validate_config" and then "validate_config -v -v". In the
        // second form an argument that was not removed would be taken for the path of a file to
        // validate, and the run would fail.
        arguments.insert(before ? arguments.begin() : arguments.end(), c.verbosity.begin(), c.verbosity.end());
        std::string name;
        for (const std::string& a : arguments) name += a + " ";
        SCOPED_TRACE(name);
        const ChildResult result = helper(arguments);
        EXPECT_TRUE(result.ok()) << result.describe();
        EXPECT_EQ(result.out, "");
        const std::set<std::string> levels = levelSet(result.err);
        EXPECT_TRUE(levels.count("DEBUG")) << result.err;
        // Compared in both directions, so a single "-v" that shows TRACE lines fails as well.
        EXPECT_EQ(levels.count("TRACE") == 1, c.trace) << result.err;
        EXPECT_TRUE(hasLine(result.err, "DEBUG", "> validate_config()")) << result.err;
        EXPECT_TRUE(hasLine(result.err, "INFO", "Validating the configuration db.")) << result.err;
        EXPECT_TRUE(hasLine(result.err, "INFO", "The configuration db is valid.")) << result.err;
      }
    }
  });
}

}  // namespace
}  // namespace qk::test
