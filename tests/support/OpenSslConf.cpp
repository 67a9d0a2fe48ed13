/*
 * Writes a small OpenSSL configuration into a temporary folder and, on request, points the
 * environment at it for the object's lifetime. The destructor puts back the earlier value, or
 * unsets the variable if there was none.
 */
#include "tests/support/OpenSslConf.h"

#include <openssl/ssl.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace qk::test {

OpenSslLevelOneConf::OpenSslLevelOneConf(bool setEnvironment)
    : path_(dir_.file("openssl.cnf")), setEnvironment_(setEnvironment) {
  std::ofstream out(path_, std::ios::trunc);
  out << "openssl_conf = openssl_init\n"
         "[openssl_init]\n"
         "ssl_conf = ssl_sect\n"
         "[ssl_sect]\n"
         "system_default = system_default_sect\n"
         "[system_default_sect]\n"
         "CipherString = DEFAULT@SECLEVEL=1\n";
  // Closing flushes the text, so the check below also catches a write that fails only then.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path_);
  if (setEnvironment_) {
    // An existing but empty value counts as previous and is restored as empty.
    if (const char* value = std::getenv("OPENSSL_CONF")) {
      hadPrevious_ = true;
      previous_ = value;
    }
    ::setenv("OPENSSL_CONF", path_.c_str(), 1);
  }
}

OpenSslLevelOneConf::~OpenSslLevelOneConf() {
  if (!setEnvironment_) return;
  if (hadPrevious_) {
    ::setenv("OPENSSL_CONF", previous_.c_str(), 1);
  } else {
    ::unsetenv("OPENSSL_CONF");
  }
}

int OpenSslLevelOneConf::defaultLevel() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  // -1 means no context could be made.
  if (ctx == nullptr) return -1;
  const int level = SSL_CTX_get_security_level(ctx);
  SSL_CTX_free(ctx);
  return level;
}

}  // namespace qk::test
