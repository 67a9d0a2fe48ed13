#pragma once

// Shared pieces of the setup helper's tests. Every run happens on a private host: a forked child
// whose /opt and /var/opt are empty temporary directories (tests/support/PrivateHost.h), so the
// stores land where the shipped program puts them and the machine's own are never touched. The
// child prepares stores with the library, runs the built program (or the program's code
// in-process, in a further child) and reads the stores back with the library.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <sstream>
#include <string>
#include <vector>

#include "core/fs/Files.h"
#include "records/Configuration.h"
#include "services/settings/ConfigurationDB.h"
#include "services/settings/ConfigurationReader.h"
#include "services/settings/ConfigurationWriter.h"
#include "core/system/SystemInfo.h"
#include "tests/support/FileMode.h"
#include "tests/support/ForkedChild.h"
#include "tests/support/PrivateHost.h"
#include "tests/support/TempDir.h"
#include "tools/setup-helper/IdpSteps.h"
#include "tools/setup-helper/Program.h"

namespace qk::test {

inline const std::string kAppData = "/opt/com.korvane.ztap";
inline const std::string kVarAppData = "/var/opt/com.korvane.ztap";
inline const std::string kConfStore = kAppData + "/.ztconf";
inline const std::string kPrefStore = kAppData + "/.ztpref";
inline const std::string kDataStore = kAppData + "/.ztdata";
inline const std::string kKeyFile = kVarAppData + "/.ztmk";

inline const std::string kReplaced = "Error code was replaced with 1. Original error code was ";

inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A configuration file of the settings fixtures (tests/services/settings/fixtures).
inline std::string settingsFixture(const std::string& name) {
  return readText(std::string(QK_TEST_SOURCE_DIR) + "/services/settings/fixtures/" + name);
}

// The writer's normal form of a file's configuration: what the configuration store holds.
inline std::string normalForm(const std::string& text) {
  return jsonSerializeConfiguration(jsonDeserializeConfiguration(text));
}

// The level names of the log lines in a standard-error capture, in order ("INFO", "DEBUG", ...).
inline std::vector<std::string> levelsOf(const std::string& err) {
  std::vector<std::string> levels;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    // "MM-DD HH:MM:SS.mmm LEVEL NNN text"
    if (line.size() < 25 || line[2] != '-' || line[14] != '.' || line[18] != ' ') continue;
    std::string name = line.substr(19, 5);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    levels.push_back(name);
  }
  return levels;
}

inline std::set<std::string> levelSet(const std::string& err) {
  const std::vector<std::string> levels = levelsOf(err);
  return {levels.begin(), levels.end()};
}

// Whether standard error holds a log line at `level` ending in `text`.
inline bool hasLine(const std::string& err, const std::string& level, const std::string& text) {
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (levelsOf(line + "\n") == std::vector<std::string>{level} && line.size() >= text.size() &&
        line.compare(line.size() - text.size(), text.size(), text) == 0) {
      return true;
    }
  }
  return false;
}

// Every file name in the application-data directories that ends in ".log".
inline std::vector<std::string> logFiles() {
  std::vector<std::string> found;
  for (const std::string& dir : {kAppData, kVarAppData}) {
    std::vector<std::string> names;
    if (listDirectory(dir, "", &names) != 0) continue;
    for (const std::string& name : names) {
      if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".log") == 0) found.push_back(dir + "/" + name);
    }
  }
  return found;
}

// Every entry of the two application-data directories, without "." and "..".
inline std::vector<std::string> applicationDataFiles() {
  std::vector<std::string> found;
  for (const std::string& dir : {kAppData, kVarAppData}) {
    std::vector<std::string> names;
    if (listDirectory(dir, "", &names) != 0) continue;
    for (const std::string& name : names) {
      if (name != "." && name != "..") found.push_back(dir + "/" + name);
    }
  }
  return found;
}

// The identity-provider steps of the tests: answers chosen per test, every call appended as one
// line to a file (the program's code runs in a child of its own, so a file is what comes back).
class RecordingIdpSteps : public setup_helper::IdpSteps {
 public:
  explicit RecordingIdpSteps(std::string callLog) : callLog_(std::move(callLog)) {}

  int checkResult = 0;
  // checkIdpConnection throws instead: 1 std::runtime_error("client failed"), 2 an int.
  int checkThrows = 0;
  bool flagSet = false;
  bool clearResult = true;

  // Records the product name in force and the configuration received.
  int checkIdpConnection(const Configuration& configuration) override {
    record("checkIdpConnection " + getProductName() + " " + jsonSerializeConfiguration(configuration));
    if (checkThrows == 1) throw std::runtime_error("client failed");
    if (checkThrows == 2) throw 42;
    return checkResult;
  }
  bool installWithoutIdpFlagIsSet() override {
    record("installWithoutIdpFlagIsSet");
    return flagSet;
  }
  bool clearInstallWithoutIdpFlag() override {
    record("clearInstallWithoutIdpFlag");
    return clearResult;
  }

  // The calls made so far, one per line.
  std::string calls() const { return fileExists(callLog_) ? readText(callLog_) : ""; }

 private:
  void record(const std::string& line) { std::ofstream(callLog_, std::ios::app) << line << "\n"; }
  std::string callLog_;
};

class SetupHelperHost : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string reason = privateHostUnavailableReason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    // The test's own standard error, kept open for the children (whose fd 2 is captured).
    if (figureFd() < 0) figureFd() = ::dup(STDERR_FILENO);
  }

  static int& figureFd() {
    static int fd = -1;
    return fd;
  }

  // Runs `body` on a fresh private host (empty application-data directories); its failures are
  // this test's.
  static void onHost(const std::function<void()>& body) {
    const TempDir opt;
    const TempDir varOpt;
    const ChildResult child = runInChild(
        [&] {
          enterPrivateHost(opt.path(), varOpt.path());
          body();
        },
        std::chrono::seconds(240));
    EXPECT_TRUE(child.ok()) << child.describe();
  }

  // The built program, as the installer runs it.
  static ChildResult helper(const std::vector<std::string>& arguments) {
    return runProgram(QK_SETUP_HELPER_PROGRAM, arguments);
  }

  // The built program, timed; the time is printed as a figure of the run, never asserted.
  static ChildResult timedHelper(const std::string& figure, const std::vector<std::string>& arguments) {
    const auto start = std::chrono::steady_clock::now();
    ChildResult result = helper(arguments);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::ostringstream line;
    line << "[ figure ] " << figure << ": " << ms << " ms\n";
    const std::string text = line.str();
    if (figureFd() >= 0) (void)!::write(figureFd(), text.data(), text.size());
    return result;
  }

  // The program's code in-process (in a child of its own), with the identity-provider steps
  // given: what the program does once those steps are linked.
  static ChildResult inProcess(const std::vector<std::string>& arguments, setup_helper::IdpSteps& idp) {
    std::vector<std::string> copies{"setup-helper"};
    copies.insert(copies.end(), arguments.begin(), arguments.end());
    return runInChild([&] {
      std::vector<char*> argv;
      for (std::string& item : copies) argv.push_back(item.data());
      argv.push_back(nullptr);
      const int status = setup_helper::runSetupHelper(static_cast<int>(copies.size()), argv.data(), idp);
      std::cout.flush();
      std::fflush(stdout);
      std::fflush(stderr);
      ::_exit(status);
    });
  }

  // A file outside the application-data directories.
  std::string file(const std::string& name, const std::string& content) {
    const std::string path = files_.file(name);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    return path;
  }
  std::string missingFile() const { return files_.file("missing.json"); }

  TempDir files_;
};

// The stored configuration row's text, or "" without a row.
inline std::string storedConfigurationText() {
  ConfigurationDB store(ConfigurationDB::OpenExisting);
  return store.exists(configurationKey) ? store.getValue<std::string>(configurationKey) : "";
}

}  // namespace qk::test
