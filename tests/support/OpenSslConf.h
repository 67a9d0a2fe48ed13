#pragma once

// An OpenSSL configuration file whose default security level is 1 (this machine's is 2), so a
// test can tell "left at OpenSSL's default" from "set to 2". OpenSSL reads its configuration
// once per process, when the first TLS context is made: name the file in OPENSSL_CONF before
// that, from the test's first line (each test runs in a process of its own), or re-run the
// test with it (tests/support/Rerun.h).
//
//   OpenSslLevelOneConf conf;          // writes the file and sets OPENSSL_CONF
//   ASSERT_EQ(conf.defaultLevel(), 1); // the file took effect in this process

#include <string>

#include "tests/support/TempDir.h"

namespace qk::test {

class OpenSslLevelOneConf {
 public:
  // Writes the file; with `setEnvironment` also points OPENSSL_CONF at it (restored at the end).
  explicit OpenSslLevelOneConf(bool setEnvironment = true);
  ~OpenSslLevelOneConf();
  OpenSslLevelOneConf(const OpenSslLevelOneConf&) = delete;
  OpenSslLevelOneConf& operator=(const OpenSslLevelOneConf&) = delete;

  const std::string& path() const { return path_; }
  // The security level of a fresh TLS client context in this process (loads the configuration
  // when nothing has yet).
  static int defaultLevel();

 private:
  TempDir dir_;
  std::string path_;
  bool setEnvironment_;
  bool hadPrevious_ = false;
  std::string previous_;
};

}  // namespace qk::test
