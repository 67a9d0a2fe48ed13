#pragma once

// Where a client's trusted CA certificates come from: a configured bundle file or hashed
// directory, else the first of the usual Linux locations that yields any.

#include <functional>
#include <string>
#include <vector>

#include <boost/asio/ssl/context.hpp>

namespace qk::http::impl {

// A directory counts when it lists a readable ".0" entry (OpenSSL's hashed links): it becomes
// a lookup path. Anything else that exists is loaded as a PEM bundle; a context loading the
// bundle parsed last, unchanged since, shares the store built from it. True when the context
// took certificates from the path; throws the library's system error ("add_verify_path",
// "load_verify_file") when OpenSSL refuses what was found.
bool loadCertificatesFromPath(boost::asio::ssl::context& tls, const std::string& path);

// The twelve usual system locations, in order; the first that yields certificates wins. None:
// the ERROR line "Could not load OS SSL certificates!".
void loadLinuxSpecificCertificates(boost::asio::ssl::context& tls);

// The fixed system locations, in the order they are tried (read through qk::systemFilePath).
const std::vector<std::string>& linuxCertificateLocations();

// The operating system's own root store, as PEM texts: none on Linux (the bundles above are
// its store). Built once per process.
const std::vector<std::string>& pemCertificatesFromOs();
void iterate_over_root_ca_certificates_from_system(
    const std::function<void(const std::string& name, const std::string& pem)>& callback);

// A platform hook that may accept a certificate OpenSSL refused: accepts none on Linux (0).
int check_pem_certificate(const std::string& host, const std::string& pem);

#ifdef QK_TEST_HOOKS
namespace test_hooks {
// How many times a bundle's certificates were parsed in this process.
unsigned bundleParses();
}  // namespace test_hooks
#endif

}  // namespace qk::http::impl
