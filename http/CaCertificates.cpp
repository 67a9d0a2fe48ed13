/*
 * Gives a TLS context its trusted CA certificates from the Linux file system.
 * loadLinuxSpecificCertificates walks a fixed list in order, maps each entry through
 * systemFilePath and hands it to loadCertificatesFromPath, which returns true once it has added a
 * bundle file or a hashed directory. The first true ends the walk, so the locations are
 * alternatives and are not merged. The PEM list is a separate route: pemCertificatesFromOs gathers
 * once what the system iterator reports, which here is nothing.
 */
#include "http/impl/CaCertificates.h"

#include <fstream>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include "core/log/Log.h"
#include "core/log/TraceScope.h"
#include "identity/SystemFiles.h"

namespace qk::http::impl {

namespace fs = boost::filesystem;

namespace {

bool readable(const fs::path& path) {
    // Opening follows symbolic links, so a dangling hash link or a file this process may not read
    // counts as unreadable.
    std::ifstream in(path.string(), std::ios::binary);
    return in.is_open();
}

// The first directory entry that OpenSSL's hashed lookup would use: a ".0" link that opens.
bool hasHashedCertificate(const fs::path& dir) {
    boost::system::error_code ec;
    // With an error code passed, a directory that cannot be opened or read ends the loop and gives
    // false instead of throwing.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& entry = it->path();
        if (entry.extension() == ".0" && readable(entry)) return true;
    }
    return false;
}

}  // namespace

bool loadCertificatesFromPath(boost::asio::ssl::context& tls, const std::string& path) {
    TraceScope scope(log::TRACE, "loadCertificatesFromPath", "ca_cert_path: \"", path, "\"");
    boost::system::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (!ec && fs::is_directory(status)) {
        if (hasHashedCertificate(path)) {
            logLine(log::XTRCE, "Found Certificate Dir \"", path, "\", loading certificates ...");
            // This just registers the directory: OpenSSL looks files up by subject hash during
            // verification. A directory of plainly named files would be accepted here yet supply
            // nothing, hence the check for a hashed entry first.
            tls.add_verify_path(path);
            return true;
        }
        logLine(log::XTRCE, "Dir \"", path, "\", seems not containing certificates, skipping ...");
        return false;
    }
    if (!ec && fs::exists(status)) {
        logLine(log::XTRCE, "Found Certificate Bundle \"", path, "\", loading certificates ...");
        // Throws boost::system::system_error when the file cannot be loaded, so false is kept for
        // a path that offers nothing to try.
        tls.load_verify_file(path);
        return true;
    }
    logLine(log::XTRCE, "Path \"", path, "\", has no certificates, skippng ...");
    return false;
}

// The order is the priority: bundle files come before directories, and a location is reached when
// those before it gave false.
const std::vector<std::string>& linuxCertificateLocations() {
    // Never destroyed (both lists): a detached worker may set up a connection while the host exits.
    static const std::vector<std::string>& locations = *new std::vector<std::string>{
        "/etc/ssl/certs/ca-certificates.crt",
        "/etc/pki/tls/certs/ca-bundle.crt",
        "/etc/ssl/ca-bundle.pem",
        "/etc/pki/tls/cacert.pem",
        "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
        "/etc/ssl/cert.pem",
        "/etc/ssl/certs",
        "/system/etc/security/cacerts",
        "/usr/local/share/certs",
        "/etc/pki/tls/certs",
        "/etc/openssl/certs",
        "/var/ssl/certs",
    };
    return locations;
}

void loadLinuxSpecificCertificates(boost::asio::ssl::context& tls) {
    TraceScope scope(log::DEBUG, "loadLinuxSpecificCertificates");
    for (const std::string& location : linuxCertificateLocations()) {
        if (loadCertificatesFromPath(tls, systemFilePath(location))) return;
    }
    logLine(log::ERROR, "Could not load OS SSL certificates!");
}

void iterate_over_root_ca_certificates_from_system(
    const std::function<void(const std::string& name, const std::string& pem)>&) {
    // Linux has no root store of its own beyond the bundle files and directories.
    TraceScope scope(log::DEBUG, "iterate_over_root_ca_certificates_from_system");
}

const std::vector<std::string>& pemCertificatesFromOs() {
    // The lambda runs once, at the first call, and initialisation of a local static is
    // thread-safe; later calls return the same list.
    static const std::vector<std::string>& pems = *new std::vector<std::string>([] {
        TraceScope scope(log::DEBUG, "pemCertificatesFromOs");
        std::vector<std::string> list;
        iterate_over_root_ca_certificates_from_system(
            [&list](const std::string&, const std::string& pem) { list.push_back(pem); });
        return list;
    }());
    return pems;
}

int check_pem_certificate(const std::string&, const std::string&) {
    TraceScope scope(log::DEBUG, "check_pem_certificate");
    return 0;
}

}  // namespace qk::http::impl
