/*
 * Makes TLS test certificates with the openssl program in one temporary directory shared by the
 * whole process. The first testCertificates() call writes the configuration and creates the main
 * CA; leaves and the second CA are made when first asked for and then reused. One mutex guards
 * this shared state, including the CA database that openssl updates on signing. testCertificates()
 * has to run before leaf() or otherCaFile(), because it creates the factory they use.
 */
#include "tests/support/Certificates.h"

#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "tests/support/Process.h"
#include "tests/support/TempDir.h"

namespace qk::test {

namespace {

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

// `openssl ca` signs with explicit dates (an expired leaf cannot be made with -days); it needs
// a database, a serial file and a policy that takes the subject as given.
const char* const kCaConfig = R"([ca]
default_ca = test_ca
[test_ca]
database = $dir/db/index.txt
new_certs_dir = $dir/db
serial = $dir/db/serial
default_md = sha256
policy = anything
unique_subject = no
copy_extensions = none
email_in_dn = no
[anything]
commonName = optional
organizationalUnitName = optional
[ca_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[leaf_default]
basicConstraints = CA:FALSE
keyUsage = digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost,IP:127.0.0.1
[leaf_other_host]
basicConstraints = CA:FALSE
extendedKeyUsage = serverAuth
subjectAltName = DNS:other.example
[leaf_dns_ip]
basicConstraints = CA:FALSE
extendedKeyUsage = serverAuth
subjectAltName = DNS:127.0.0.1
)";

// Owns the directory, so the paths it hands out are good just as long as it lives. Its methods
// read ca.cnf, which has to be written first.
class Factory {
 public:
  Factory() : dir_(std::make_unique<TempDir>()) {}

  std::string path(const std::string& name) const { return dir_->file(name); }
  const std::string& root() const { return dir_->path(); }

  // Writes the key and the certificate under one stem, the pair sign() later looks up by the CA's
  // name.
  void makeCa(const std::string& stem, const std::string& subject) {
    runOpenssl({"req", "-x509", "-newkey", "rsa:2048", "-sha256", "-nodes", "-keyout", path(stem + ".key"),
                "-out", path(stem + ".pem"), "-days", "3650", "-subj", subject, "-config", path("ca.cnf"),
                "-extensions", "ca_ext"});
  }

  // A leaf signed by the CA `ca` (its .pem and .key), with the given key and extension section.
  void sign(const std::string& name, const std::string& key, const std::string& subject, const std::string& section,
            const std::string& ca, const std::string& start, const std::string& end) {
    // The request supplies subject and public key. The extensions come from `section`, since the
    // configuration copies none from requests.
    runOpenssl({"req", "-new", "-key", key, "-subj", subject, "-out", path(name + ".csr")});
    // -batch answers the confirmation questions, which would otherwise wait for input. Several
    // leaves can share /CN=localhost because the configuration sets unique_subject to no.
    runOpenssl({"ca", "-batch", "-config", path("ca.cnf"), "-cert", path(ca + ".pem"), "-keyfile", path(ca + ".key"),
                "-in", path(name + ".csr"), "-out", path(name + ".pem"), "-startdate", start, "-enddate", end,
                "-extensions", section, "-notext"});
  }

  // Uses the same extensions as the good leaf, so a rejection comes from the missing CA and not
  // from the host name or usage.
  void selfSign(const std::string& name, const std::string& key, const std::string& subject) {
    runOpenssl({"req", "-x509", "-new", "-key", key, "-sha256", "-days", "3650", "-subj", subject, "-out",
                path(name + ".pem"), "-config", path("ca.cnf"), "-extensions", "leaf_default"});
  }

 private:
  std::unique_ptr<TempDir> dir_;
};

// openssl's date form for `ca -startdate/-enddate`, from now plus `days`.
std::string dateFromNow(int days) {
  // 86400 seconds make a day, so -1 gives this time yesterday.
  const std::time_t t = std::time(nullptr) + static_cast<std::time_t>(days) * 86400;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d%H%M%SZ", &tm);
  return text;
}

}  // namespace

// Takes the arguments without the program name. A non-zero exit throws with the command and its
// output, so callers need no check of their own.
std::string runOpenssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  const ProgramResult result = runProgram(argv, std::chrono::seconds(60));
  if (result.exitCode != 0) {
    std::string command;
    for (const auto& a : argv) command += a + " ";
    throw std::runtime_error("openssl failed: " + command + "\n" + result.output);
  }
  return result.output;
}

namespace {

// The arrays are indexed by the numeric value of Leaf, so a new kind of leaf needs room in both.
// An empty key path means that the key has not been generated yet.
struct State {
  std::mutex mutex;
  std::unique_ptr<Factory> factory;
  CertPair leaves[10];
  bool made[10] = {};
  bool otherCa = false;
  std::string key;      // the 2048-bit key every leaf but Rsa1024 shares
  std::string key1024;
};

State& state() {
  // Destroyed with the process's static objects at exit, which removes the directory (forked
  // children leave it alone).
  static State s;
  return s;
}

// Both otherCaFile() and the UnknownCa leaf need this CA, in either order, so the flag keeps the
// second caller from replacing it. The caller holds the mutex.
void makeOtherCa(State& s) {
  if (!s.otherCa) {
    s.factory->makeCa("other-ca", "/CN=Brannoc Untrusted CA");
    s.otherCa = true;
  }
}

// The caller holds the mutex, and the factory must exist. An openssl failure leaves by exception
// before the leaf is marked as made, so a later request tries again.
void makeLeaf(State& s, Leaf which) {
  Factory& f = *s.factory;
  if (s.key.empty()) {
    runOpenssl({"genrsa", "-out", f.path("leaf.key"), "2048"});
    s.key = f.path("leaf.key");
  }
  // Starting a day back keeps a new certificate from counting as not yet valid when clocks differ
  // a little.
  const std::string from = dateFromNow(-1);
  const std::string to = dateFromNow(3650);
  const std::string& key = s.key;
  std::string name;
  std::string keyPath = key;
  switch (which) {
    case Leaf::Good:
      // The assignment inside the call also keeps the name for the path stored after the switch.
      f.sign(name = "good", key, "/CN=localhost", "leaf_default", "ca", from, to);
      break;
    case Leaf::OtherHost:
      f.sign(name = "other-host", key, "/CN=other.example", "leaf_other_host", "ca", from, to);
      break;
    case Leaf::SanOtherCnLocalhost:
      // The common name says localhost but the alternative name does not, which shows whether a
      // client wrongly falls back to the common name.
      f.sign(name = "san-other-cn-localhost", key, "/CN=localhost", "leaf_other_host", "ca", from, to);
      break;
    case Leaf::DnsIpOnly:
      // The address is given as a DNS entry and not as an IP entry, so a client that compares by
      // type must not match it to 127.0.0.1.
      f.sign(name = "dns-ip-only", key, "/CN=dns-ip.example", "leaf_dns_ip", "ca", from, to);
      break;
    case Leaf::Expired:
      f.sign(name = "expired", key, "/CN=localhost", "leaf_default", "ca", "20200101000000Z", "20200201000000Z");
      break;
    case Leaf::NotYetValid:
      f.sign(name = "not-yet-valid", key, "/CN=localhost", "leaf_default", "ca", "20990101000000Z", "20991231000000Z");
      break;
    case Leaf::Rsa1024:
      if (s.key1024.empty()) {
        runOpenssl({"genrsa", "-out", f.path("leaf1024.key"), "1024"});
        s.key1024 = f.path("leaf1024.key");
      }
      // The stored pair must name this key, as the shared 2048-bit one would not fit the
      // certificate.
      keyPath = s.key1024;
      f.sign(name = "rsa1024", keyPath, "/CN=localhost", "leaf_default", "ca", from, to);
      break;
    case Leaf::SelfSigned:
      f.selfSign(name = "self-signed", key, "/CN=localhost");
      break;
    case Leaf::UnknownCa:
      makeOtherCa(s);
      f.sign(name = "unknown-ca", key, "/CN=localhost", "leaf_default", "other-ca", from, to);
      break;
    case Leaf::LongSubject: {
      std::string subject;
      // Each round adds 56 characters, "/OU=" and a 52-character value, so 80 rounds give 4480.
      // The length comes from many parts because OpenSSL limits a single unit name to 64
      // characters.
      for (int i = 0; i < 80; ++i) subject += "/OU=" + std::string(2, static_cast<char>('a' + i % 26)) + std::string(50, 'u');
      f.selfSign(name = "long-subject", key, subject + "/CN=localhost");
      break;
    }
  }
  s.leaves[static_cast<int>(which)] = {f.path(name + ".pem"), keyPath};
  s.made[static_cast<int>(which)] = true;
}

}  // namespace

// The reference stays valid after the lock is released, because a finished entry is not written
// again.
const CertPair& Certificates::leaf(Leaf which) const {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.made[static_cast<int>(which)]) makeLeaf(s, which);
  return s.leaves[static_cast<int>(which)];
}

std::string Certificates::otherCaFile() const {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  makeOtherCa(s);
  return s.factory->path("other-ca.pem");
}

const Certificates& testCertificates() {
  static std::once_flag once;
  static Certificates certs;
  // If a step throws, call_once counts as not done, and the next call starts over with a new
  // factory and directory.
  std::call_once(once, [] {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.factory = std::make_unique<Factory>();
    Factory& f = *s.factory;
    // `dir` stands before the first section, in the default part of the configuration, where
    // openssl finds it when $dir is used inside a section.
    writeFile(f.path("ca.cnf"), "dir = " + f.root() + "\n" + kCaConfig);
    std::filesystem::create_directory(f.path("db"));
    // `openssl ca` expects its database and serial file to exist. An empty index is a valid start,
    // and the serial is read as hexadecimal.
    writeFile(f.path("db/index.txt"), "");
    writeFile(f.path("db/serial"), "1000\n");
    f.makeCa("ca", "/CN=Brannoc Test CA");
    std::filesystem::create_directory(f.path("ca-dir"));
    std::filesystem::copy_file(f.path("ca.pem"), f.path("ca-dir/test-ca.pem"));
    // OpenSSL finds a CA in a directory by a file name made from the subject's hash. rehash adds
    // those names, without which test-ca.pem would not be found.
    runOpenssl({"rehash", f.path("ca-dir")});
    certs.dir = f.root();
    certs.caFile = f.path("ca.pem");
    certs.caDir = f.path("ca-dir");
  });
  return certs;
}

}  // namespace qk::test
