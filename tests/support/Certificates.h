#pragma once

// Test certificates made with the openssl command-line tool on first use, once per test
// process, in a private temporary directory that goes away at exit. The CA is made by the first
// call, each leaf (and its key) when it is first asked for:
//
//   const auto& certs = qk::test::testCertificates();
//   TestServer server({.leaf = qk::test::Leaf::Expired});
//   createClient("", "", false, std::nullopt, certs.caFile);
//
// One test CA (RSA-2048, SHA-256) and leaves for the trust and host-name cases. Unless said
// otherwise a leaf is signed by the test CA, RSA-2048/SHA-256, valid from yesterday for ten
// years, with CN localhost and SAN DNS:localhost, IP:127.0.0.1. Every leaf has its own file pair.
//
// Throws std::runtime_error (with openssl's output) when a certificate cannot be made.

#include <string>
#include <vector>

namespace qk::test {

enum class Leaf {
  Good,                 // the default above
  OtherHost,            // CN and SAN DNS:other.example
  SanOtherCnLocalhost,  // SAN DNS:other.example only, CN localhost (the last CN would match)
  DnsIpOnly,            // SAN DNS:127.0.0.1 only, CN dns-ip.example (an address written as a name)
  Expired,              // valid in January 2020 only
  NotYetValid,          // valid from 2099 on
  Rsa1024,              // a 1024-bit key (refused at security level 2)
  SelfSigned,           // CN localhost, SAN as the default, signed by its own key
  UnknownCa,            // as the default, signed by a second CA that nothing trusts
  LongSubject,          // self-signed, subject of more than 4096 characters (80 OU entries)
};

struct CertPair {
  std::string cert;  // PEM certificate
  std::string key;   // PEM private key, unencrypted
};

class Certificates {
 public:
  std::string caFile;   // the test CA's certificate, a PEM bundle of one
  std::string caDir;    // a directory with the CA certificate and its `openssl rehash` link (.0)
  std::string dir;      // where everything lives

  // Thread-safe; makes the leaf on its first use.
  const CertPair& leaf(Leaf which) const;
  // The CA of UnknownCa, for tests that want to trust it after all.
  std::string otherCaFile() const;
};

// Makes the CA on the first call; later calls return the same set. Thread-safe.
const Certificates& testCertificates();

// Runs the openssl tool with `args` (no shell); returns its combined output. Throws
// std::runtime_error when it fails.
std::string runOpenssl(const std::vector<std::string>& args);

}  // namespace qk::test
