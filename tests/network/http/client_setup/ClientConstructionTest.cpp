#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>

#include "records/SystemFiles.h"
#include "network/http/impl/CaCertificates.h"
#include "records/Configuration.h"
#include "tests/network/http/client_setup/ClientFixture.h"
#include "tests/support/OpenSslConf.h"
#include "tests/support/Rerun.h"

namespace qk::http {
namespace {

using qk::test::LogCapture;
using qk::test::occurrences;
using qk::test::storedObjects;
using qk::test::tlsOf;

// OpenSSL reads its configuration once, at the first context: point it at a file whose default
// level is 1 before anything else, in a process where no context was made yet, so that "left at
// the default" differs from the level 2 we set. The variable is restored at the end, so the
// openssl tool of later tests does not read a file that is gone.
TEST(SecurityLevel, AbsentIsTwoGivenIsKeptOthersLeaveTheDefault) {
    QK_IN_A_FRESH_PROCESS();
    const qk::test::OpenSslLevelOneConf conf;
    SSL_CTX* plain = SSL_CTX_new(TLS_client_method());
    ASSERT_EQ(SSL_CTX_get_security_level(plain), 1) << "the fixture configuration did not take effect";
    SSL_CTX_free(plain);

    const std::pair<std::optional<std::int32_t>, int> rows[] = {
        {std::nullopt, 2}, {0, 0}, {1, 1}, {3, 3}, {5, 5}, {6, 1}, {-1, 1}, {1000, 1},
    };
    for (const auto& [given, expected] : rows) {
        const auto client = createClient("", "", true, given, "");
        EXPECT_EQ(SSL_CTX_get_security_level(tlsOf(client)), expected) << given.value_or(-99);
    }
}

TEST(TlsContext, OnlyTls12NoCompressionPeerAlwaysVerified) {
    for (const bool allowSelfSigned : {false, true}) {
        const auto client = createClient("", "", allowSelfSigned, std::nullopt, "");
        SSL_CTX* ctx = tlsOf(client);
        EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_2_VERSION);
        EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx), TLS1_2_VERSION);
        EXPECT_NE(SSL_CTX_get_options(ctx) & SSL_OP_NO_COMPRESSION, 0u);
        // allow_self_signed relaxes trust in each query's callback, never the mode.
        EXPECT_EQ(SSL_CTX_get_verify_mode(ctx), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT)
            << allowSelfSigned;
    }
}

TEST(AllowSelfSigned, LoadsNothingAndWarnsOnce) {
    qk::test::TempDir dir;
    const std::string ca = qk::test::makeCa(dir.path());
    LogCapture capture;
    const auto withPath = createClient("", "", true, std::nullopt, ca);
    const auto withMissingPath = createClient("", "", true, std::nullopt, dir.file("missing"));
    const std::string logged = capture.release();
    EXPECT_EQ(storedObjects(tlsOf(withPath)), 0);
    EXPECT_EQ(storedObjects(tlsOf(withMissingPath)), 0);
    // Neither the path nor the system locations are looked at, not even for an ERROR line.
    EXPECT_EQ(logged.find("loadCertificatesFromPath"), std::string::npos);
    EXPECT_EQ(logged.find("loadLinuxSpecificCertificates"), std::string::npos);
    EXPECT_EQ(logged.find("ERROR"), std::string::npos);
    EXPECT_EQ(occurrences(logged, " WARN "), 2u) << logged;
    EXPECT_NE(logged.find("anyone on the network path can pose as the server"), std::string::npos);
}

TEST(CaPath, BundleDirectoryAndPathsThatYieldNothing) {
    qk::test::TempDir dir;
    const std::string ca = qk::test::makeCa(dir.path());
    std::filesystem::create_directory(dir.file("pemonly"));
    std::filesystem::copy_file(ca, dir.file("pemonly/cert.pem"));

    {
        LogCapture capture;
        const auto client = createClient("", "", false, std::nullopt, ca);
        const std::string logged = capture.release();
        EXPECT_EQ(storedObjects(tlsOf(client)), 1);
        EXPECT_NE(logged.find("> loadCertificatesFromPath(ca_cert_path: \"" + ca + "\")"), std::string::npos);
        EXPECT_NE(logged.find("Found Certificate Bundle \"" + ca + "\", loading certificates ..."), std::string::npos);
    }
    {
        LogCapture capture;
        const auto client = createClient("", "", false, std::nullopt, dir.file("hashed"));
        const std::string logged = capture.release();
        EXPECT_NE(logged.find("Found Certificate Dir \"" + dir.file("hashed") + "\", loading certificates ..."),
                  std::string::npos);
        EXPECT_EQ(logged.find("ERROR"), std::string::npos);
    }
    const std::pair<std::string, std::string> nothing[] = {
        {dir.file("pemonly"), "\", seems not containing certificates, skipping ..."},
        {dir.file("missing"), "\", has no certificates, skippng ..."},
    };
    for (const auto& [path, why] : nothing) {
        LogCapture capture;
        const auto client = createClient("", "", false, std::nullopt, path);
        const std::string logged = capture.release();
        EXPECT_EQ(storedObjects(tlsOf(client)), 0) << path;
        EXPECT_NE(logged.find(why), std::string::npos) << logged;
        EXPECT_EQ(qk::test::levelOfLineWith(logged, "Failed trying to load certificates from path: \"" + path + "\""),
                  "ERROR")
            << logged;
        // No fall-back to the system's certificates.
        EXPECT_EQ(logged.find("loadLinuxSpecificCertificates"), std::string::npos);
    }
    // A file OpenSSL cannot read as PEM certificates is an error of the client's construction.
    std::ofstream(dir.file("garbage.pem")) << "not a certificate\n";
    try {
        createClient("", "", false, std::nullopt, dir.file("garbage.pem"));
        ADD_FAILURE() << "built a client on an unreadable bundle";
    } catch (const boost::system::system_error& e) {
        EXPECT_NE(std::string(e.what()).find("load_verify_file"), std::string::npos) << e.what();
    }
}

// A client is made per request: the clients of one bundle share the store parsed from it once,
// until the file at the path changes (rewritten, or replaced by another file of the same
// content). A client keeps the store it was given.
TEST(CaPath, ABundleIsParsedOncePerVersionOfTheFile) {
    qk::test::TempDir dir;
    const std::string ca = qk::test::makeCa(dir.path());
    qk::test::TempDir other;
    const std::string otherCa = qk::test::makeCa(other.path());
    const auto certificatesOf = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };

    const unsigned before = impl::test_hooks::bundleParses();
    const auto first = createClient("", "", false, std::nullopt, ca);
    const auto second = createClient("", "", false, std::nullopt, ca);
    EXPECT_EQ(impl::test_hooks::bundleParses(), before + 1);
    EXPECT_EQ(SSL_CTX_get_cert_store(tlsOf(first)), SSL_CTX_get_cert_store(tlsOf(second)));
    EXPECT_EQ(storedObjects(tlsOf(second)), 1);

    // Rewritten in place with a second certificate.
    std::ofstream(ca, std::ios::binary | std::ios::app) << certificatesOf(otherCa);
    const auto rewritten = createClient("", "", false, std::nullopt, ca);
    EXPECT_EQ(impl::test_hooks::bundleParses(), before + 2);
    EXPECT_EQ(storedObjects(tlsOf(rewritten)), 2);
    EXPECT_EQ(storedObjects(tlsOf(first)), 1);

    // Replaced by another file with the same content.
    std::filesystem::copy_file(ca, dir.file("copy.pem"));
    ASSERT_EQ(::rename(dir.file("copy.pem").c_str(), ca.c_str()), 0);
    const auto replaced = createClient("", "", false, std::nullopt, ca);
    EXPECT_EQ(impl::test_hooks::bundleParses(), before + 3);
    EXPECT_EQ(storedObjects(tlsOf(replaced)), 2);

    // Another bundle, then the first again: each parsed anew, nothing mixed.
    const auto elsewhere = createClient("", "", false, std::nullopt, otherCa);
    EXPECT_EQ(storedObjects(tlsOf(elsewhere)), 1);
    const auto back = createClient("", "", false, std::nullopt, ca);
    EXPECT_EQ(impl::test_hooks::bundleParses(), before + 5);
    EXPECT_EQ(storedObjects(tlsOf(back)), 2);
    EXPECT_NE(SSL_CTX_get_cert_store(tlsOf(back)), SSL_CTX_get_cert_store(tlsOf(elsewhere)));
}

// A FIFO where a certificate should be never blocks the client's construction: named as the
// bundle it is refused as a file OpenSSL cannot load; as the ".0" entry of a directory it does
// not count. (Every 3 s a writer opens each FIFO, so that a construction that blocks ends.)
TEST(CaPath, NonRegularFilesNeverBlock) {
    qk::test::TempDir dir;
    const std::string ca = qk::test::makeCa(dir.path());
    std::filesystem::create_directories(dir.file("fifodir"));
    ASSERT_EQ(::mkfifo(dir.file("bundle.fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(dir.file("fifodir/0123abcd.0").c_str(), 0600), 0);
    std::atomic<bool> finished{false};
    std::thread unblock([&] {
        for (int tick = 1; !finished; ++tick) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (tick % 30 != 0) continue;
            for (const char* fifo : {"bundle.fifo", "fifodir/0123abcd.0"}) {
                const int fd = ::open(dir.file(fifo).c_str(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0) ::close(fd);
            }
        }
    });
    const auto timed = [](auto&& body) {
        const auto start = std::chrono::steady_clock::now();
        body();
        return std::chrono::steady_clock::now() - start;
    };

    for (const std::string& path : {dir.file("bundle.fifo"), std::string("/dev/null")}) {
        std::string what;
        const auto elapsed = timed([&] {
            try {
                createClient("", "", false, std::nullopt, path);
            } catch (const boost::system::system_error& e) {
                what = e.what();
            }
        });
        EXPECT_LT(elapsed, std::chrono::seconds(1)) << path;
        EXPECT_EQ(what.rfind("load_verify_file", 0), 0u) << path << ": " << what;
    }
    {
        LogCapture capture;
        const auto elapsed = timed([&] { createClient("", "", false, std::nullopt, dir.file("fifodir")); });
        const std::string logged = capture.release();
        EXPECT_LT(elapsed, std::chrono::seconds(1));
        EXPECT_NE(logged.find("\", seems not containing certificates, skipping ..."), std::string::npos) << logged;
    }
    finished = true;
    unblock.join();
    // A regular bundle read through the descriptor loads as before.
    EXPECT_EQ(storedObjects(tlsOf(createClient("", "", false, std::nullopt, ca))), 1);
}

TEST(SystemLocations, FirstThatYieldsWinsAndNoneLogsAnError) {
    qk::test::TempDir root;
    const std::string ca = qk::test::makeCa(root.path());
    const auto& locations = impl::linuxCertificateLocations();
    ASSERT_EQ(locations.size(), 12u);
    EXPECT_EQ(locations.front(), "/etc/ssl/certs/ca-certificates.crt");
    EXPECT_EQ(locations[6], "/etc/ssl/certs");
    EXPECT_EQ(locations.back(), "/var/ssl/certs");

    qk::test::setSystemFileRoot(root.path());
    {
        LogCapture capture;
        const auto client = createClient("", "", false, std::nullopt, "");
        const std::string logged = capture.release();
        EXPECT_EQ(qk::test::levelOfLineWith(logged, "Could not load OS SSL certificates!"), "ERROR") << logged;
        std::size_t last = 0;
        for (const std::string& location : locations) {
            const auto at = logged.find("Path \"" + root.path() + location + "\", has no certificates");
            ASSERT_NE(at, std::string::npos) << location;
            EXPECT_GT(at, last) << "out of order: " << location;
            last = at;
        }
        EXPECT_EQ(storedObjects(tlsOf(client)), 0);
    }
    // Only the second bundle present: it is used, and nothing after it is tried.
    std::filesystem::create_directories(root.file("etc/pki/tls/certs"));
    std::filesystem::copy_file(ca, root.file("etc/pki/tls/certs/ca-bundle.crt"));
    {
        LogCapture capture;
        const auto client = createClient("", "", false, std::nullopt, "");
        const std::string logged = capture.release();
        EXPECT_EQ(storedObjects(tlsOf(client)), 1);
        EXPECT_NE(logged.find("Found Certificate Bundle \"" + root.path() + "/etc/pki/tls/certs/ca-bundle.crt\""),
                  std::string::npos);
        EXPECT_EQ(logged.find(locations[2]), std::string::npos) << logged;
        EXPECT_EQ(logged.find("ERROR"), std::string::npos);
    }
    qk::test::resetSystemFilePaths();
    // The hooks of the other platforms' root stores accept and offer nothing here.
    EXPECT_TRUE(impl::pemCertificatesFromOs().empty());
    EXPECT_EQ(impl::check_pem_certificate("h", "pem"), 0);
}

TEST(Factory, TraceLinesAndTheLegacyFlagChangesNothing) {
    LogCapture capture;
    const auto direct = createClient("http://zuser:zpass@proxy:3128/", "A;b", false, std::nullopt, "/nowhere");
    qk::Configuration configuration;
    configuration.allow_self_signed = true;
    configuration.ssl_security_level = 4;
    configuration.proxy_server = "proxy:3128";
    configuration.legacy_http_communication = true;
    const auto legacy = createClient(configuration);
    configuration.legacy_http_communication = false;
    const auto current = createClient(configuration);
    const auto short_form = createClient("", "", true);
    const std::string logged = capture.release();

    EXPECT_NE(logged.find("> createClient(with_proxy_info')"), std::string::npos);
    EXPECT_NE(logged.find("> HttpClientImpl((http://proxy:3128/, A;b, 0, /nowhere) Initialization)"),
              std::string::npos)
        << logged;
    EXPECT_EQ(occurrences(logged, "> createClient(with_conf_info')"), 3u);  // legacy goes round once more
    EXPECT_EQ(logged.find("zuser"), std::string::npos);
    EXPECT_EQ(logged.find("zpass"), std::string::npos);
    for (const auto& client : {legacy, current}) {
        EXPECT_EQ(SSL_CTX_get_security_level(tlsOf(client)), 4);
        EXPECT_EQ(storedObjects(tlsOf(client)), 0);
    }
    EXPECT_EQ(SSL_CTX_get_security_level(tlsOf(short_form)), 2);
}

TEST(Factory, RefusedProxyUrlsPassThrough) {
    EXPECT_THROW(createClient("http://p q", "", false), InvalidUrl);
    EXPECT_THROW(createClient("http://p/x", "", false), InvalidArgument);
    EXPECT_THROW(createClient("https://u:pw@p", "", false), InvalidArgument);
    EXPECT_NO_THROW(createClient("https://p", "", false));
}

}  // namespace
}  // namespace qk::http
