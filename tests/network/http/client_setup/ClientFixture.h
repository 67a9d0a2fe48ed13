#pragma once

// Helpers of the client set-up tests: a test CA made with the openssl tool, the TLS context of a
// built client, a loopback port that refuses connections, and a log capture at XTRCE.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "core/log/Log.h"
#include "network/http/Client.h"
#include "network/http/impl/HttpClientImpl.h"
#include "tests/support/CaptureStderr.h"
#include "tests/support/TempDir.h"

namespace qk::test {

// A self-signed CA certificate in `dir`/ca.pem, and `dir`/hashed/ holding it with its
// `openssl rehash` link.
inline std::string makeCa(const std::string& dir) {
    const std::string command = "cd '" + dir +
                                "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2"
                                " -subj /CN=qk-setup-ca >/dev/null 2>&1 && mkdir -p hashed && cp ca.pem hashed/ &&"
                                " openssl rehash hashed >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl could not make the test CA");
    return dir + "/ca.pem";
}

inline SSL_CTX* tlsOf(const std::shared_ptr<http::Client>& client) {
    auto* impl = dynamic_cast<http::impl::HttpClientImpl*>(client.get());
    if (impl == nullptr) throw std::logic_error("not an HttpClientImpl");
    return impl->tlsContext().native_handle();
}

// Certificates (and CRLs) the context's store holds now; a hashed directory adds none until a
// handshake looks one up.
inline int storedObjects(SSL_CTX* ctx) {
    return sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx)));
}

// A loopback TCP port with nothing listening on it.
inline int closedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("no loopback port");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

// Every log line written while it lives, at XTRCE.
class LogCapture {
public:
    LogCapture() { log::setLevel(log::XTRCE); }
    std::string release() { return capture_.release(); }

private:
    CaptureStderr capture_;
};

// The level name of the first log line holding `text` ("" when none does).
inline std::string levelOfLineWith(const std::string& log, const std::string& text) {
    const auto at = log.find(text);
    if (at == std::string::npos) return "";
    const auto begin = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
    const std::string line = log.substr(begin, at - begin);
    for (const char* level : {"ERROR", "WARN", "INFO", "DEBUG", "TRACE", "XTRCE"}) {
        if (line.find(std::string(" ") + level + " ") != std::string::npos) return level;
    }
    return "?";
}

inline std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace qk::test
