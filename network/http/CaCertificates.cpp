#include "network/http/impl/CaCertificates.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/ssl/error.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/system_error.hpp>

#include "core/log/Log.h"
#include "core/log/TraceScope.h"
#include "records/SystemFiles.h"

namespace qk::http::impl {

namespace fs = boost::filesystem;

namespace {

// Opening never waits: a FIFO (or a device) named where a certificate should be would
// otherwise block the login before any deadline runs. O_NONBLOCK changes nothing for the
// regular files that are read afterwards.
class ReadOnlyFile {
public:
    explicit ReadOnlyFile(const std::string& path)
        : fd_(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)) {}
    ~ReadOnlyFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

    int fd() const { return fd_; }
    bool isRegular() const {
        struct stat st {};
        return fd_ >= 0 && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
    }

private:
    int fd_;
};

// The first directory entry that OpenSSL's hashed lookup would use: a ".0" link to a regular
// file that opens.
bool hasHashedCertificate(const fs::path& dir) {
    boost::system::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& entry = it->path();
        if (entry.extension() == ".0" && ReadOnlyFile(entry.string()).isRegular()) return true;
    }
    return false;
}

[[noreturn]] void throwOpenSslRefusal(const char* what) {
    unsigned long code = ::ERR_get_error();
    if (code == 0) {
        ERR_raise(ERR_LIB_X509, X509_R_NO_CERTIFICATE_OR_CRL_FOUND);
        code = ::ERR_get_error();
    }
    ::ERR_clear_error();
    throw boost::system::system_error(
        boost::system::error_code(static_cast<int>(code), boost::asio::error::get_ssl_category()), what);
}

// The store built from the last bundle parsed. A client is made for every request and every
// server probed, and parsing a system bundle (some 150 certificates) takes tens of
// milliseconds: a context loading the same file again shares that store instead, as long as
// the file at the path is the one parsed and unchanged since (device, inode, size, modification
// and change times), so an updated bundle is parsed again. Nothing adds to a store once its
// bundle is loaded; OpenSSL locks a store that several contexts and threads use. Never
// destroyed: a detached worker may set up a connection while the host exits.
struct ParsedBundle {
    std::string path;
    struct stat file {};
    X509_STORE* store = nullptr;
};

std::mutex& parsedBundleMutex() {
    static std::mutex& mutex = *new std::mutex;
    return mutex;
}
ParsedBundle& parsedBundle() {
    static ParsedBundle& bundle = *new ParsedBundle;
    return bundle;
}

#ifdef QK_TEST_HOOKS
std::atomic<unsigned> bundleParseCount{0};
#endif

bool sameFileVersion(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

bool shareParsedBundle(boost::asio::ssl::context& tls, const std::string& path, const struct stat& file) {
    std::lock_guard<std::mutex> lock(parsedBundleMutex());
    const ParsedBundle& kept = parsedBundle();
    if (kept.store == nullptr || kept.path != path || !sameFileVersion(kept.file, file)) return false;
    SSL_CTX_set1_cert_store(tls.native_handle(), kept.store);
    return true;
}

void keepParsedBundle(boost::asio::ssl::context& tls, const std::string& path, const struct stat& file) {
    X509_STORE* store = SSL_CTX_get_cert_store(tls.native_handle());
    if (store == nullptr || X509_STORE_up_ref(store) != 1) return;
    std::lock_guard<std::mutex> lock(parsedBundleMutex());
    ParsedBundle& kept = parsedBundle();
    try {
        kept.path = path;
    } catch (...) {
        X509_STORE_free(store);
        return;
    }
    if (kept.store != nullptr) X509_STORE_free(kept.store);
    kept.store = store;
    kept.file = file;
}

// What load_verify_file does (every certificate and CRL of a PEM bundle into the store, at
// least one of them), read from the descriptor already opened, so that what is read is what
// was checked. Anything but a regular file is refused the way a file holding no certificate is.
void loadBundle(boost::asio::ssl::context& tls, const std::string& path) {
    ::ERR_clear_error();
    const ReadOnlyFile file(path);
    struct stat opened {};
    if (file.fd() < 0 || ::fstat(file.fd(), &opened) != 0 || !S_ISREG(opened.st_mode)) {
        throwOpenSslRefusal("load_verify_file");
    }
    if (shareParsedBundle(tls, path, opened)) return;
#ifdef QK_TEST_HOOKS
    bundleParseCount.fetch_add(1);
#endif
    // A descriptor BIO has no buffer of its own: the PEM reader's line reads would be one read(2)
    // per byte of the bundle (a system bundle is some 200 KB), so a buffer sits on top of it.
    std::unique_ptr<BIO, decltype(&BIO_free_all)> bio(BIO_new(BIO_f_buffer()), &BIO_free_all);
    BIO* descriptor = BIO_new_fd(file.fd(), BIO_NOCLOSE);
    if (!bio || descriptor == nullptr || BIO_set_read_buffer_size(bio.get(), 64 * 1024) != 1) {
        BIO_free(descriptor);
        throwOpenSslRefusal("load_verify_file");
    }
    BIO_push(bio.get(), descriptor);
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, const_cast<char*>(""));
    if (infos == nullptr) throwOpenSslRefusal("load_verify_file");
    X509_STORE* store = SSL_CTX_get_cert_store(tls.native_handle());
    int loaded = 0;
    bool refused = false;
    for (int i = 0; i < sk_X509_INFO_num(infos) && !refused; ++i) {
        const X509_INFO* info = sk_X509_INFO_value(infos, i);
        if (info->x509 != nullptr) {
            // OpenSSL caches what a certificate's extensions say at its first verification,
            // behind a lock-free check; done here, before any other context gets the store, no
            // two handshakes on two threads fill the cache of a shared certificate at once.
            (void)X509_get_extension_flags(info->x509);
            refused = X509_STORE_add_cert(store, info->x509) != 1;
            ++loaded;
        }
        if (info->crl != nullptr && !refused) {
            refused = X509_STORE_add_crl(store, info->crl) != 1;
            ++loaded;
        }
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    if (refused || loaded == 0) throwOpenSslRefusal("load_verify_file");
    keepParsedBundle(tls, path, opened);
}

}  // namespace

bool loadCertificatesFromPath(boost::asio::ssl::context& tls, const std::string& path) {
    TraceScope scope(log::TRACE, "loadCertificatesFromPath", "ca_cert_path: \"", path, "\"");
    boost::system::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (!ec && fs::is_directory(status)) {
        if (hasHashedCertificate(path)) {
            logLine(log::XTRCE, "Found Certificate Dir \"", path, "\", loading certificates ...");
            tls.add_verify_path(path);
            return true;
        }
        logLine(log::XTRCE, "Dir \"", path, "\", seems not containing certificates, skipping ...");
        return false;
    }
    if (!ec && fs::exists(status)) {
        logLine(log::XTRCE, "Found Certificate Bundle \"", path, "\", loading certificates ...");
        loadBundle(tls, path);
        return true;
    }
    logLine(log::XTRCE, "Path \"", path, "\", has no certificates, skippng ...");
    return false;
}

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
    static const std::vector<std::string>& pems = *new std::vector<std::string>([] {
        TraceScope scope(log::DEBUG, "pemCertificatesFromOs");
        std::vector<std::string> list;
        iterate_over_root_ca_certificates_from_system(
            [&list](const std::string&, const std::string& pem) { list.push_back(pem); });
        return list;
    }());
    return pems;
}

#ifdef QK_TEST_HOOKS
unsigned test_hooks::bundleParses() { return bundleParseCount.load(); }
#endif

int check_pem_certificate(const std::string&, const std::string&) {
    TraceScope scope(log::DEBUG, "check_pem_certificate");
    return 0;
}

}  // namespace qk::http::impl
