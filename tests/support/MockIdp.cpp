/*
 * Starts a Python server as a child process, learns its two ports from its standard output and
 * drives it from a test. The constructor builds the command line, launches the script and reads
 * the ports, which host() and control() then rely on. Commands travel as one JSON line each over a
 * new loopback connection. Recorded requests come back by another path, a file in dir_ that the
 * script is told to write and requests() parses.
 */
#include "tests/support/MockIdp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

namespace qk::test {
namespace {

// Takes the next output line and accepts it only as the word, one space and a number: for "PORT",
// the line "PORT 8443" gives 8443. Text after the space that is no number makes std::stoi throw.
int announcedPort(ServerProcess& process, const std::string& word) {
    const std::string line = process.readLine(std::chrono::seconds(30));
    if (line.rfind(word + " ", 0) != 0) {
        throw std::runtime_error("mock identity provider announced '" + line + "'; standard error:\n" +
                                 process.errorOutput());
    }
    return std::stoi(line.substr(word.size() + 1));
}

// One line out, one line back, over a fresh loopback connection.
std::string exchangeLine(int port, const std::string& line) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("control socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    // A failed connect or short send leaves the answer empty, so these failures and an empty reply
    // end in the same exception, after the descriptor is closed.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string out = line + "\n";
        if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size())) {
            char c;
            while (::recv(fd, &c, 1, 0) == 1 && c != '\n') answer += c;
        }
    }
    ::close(fd);
    if (answer.empty()) throw std::runtime_error("no answer on the mock's control port");
    return answer;
}

}  // namespace

std::string mockIdpScript() { return std::string(QK_TEST_SUPPORT_DIR) + "/qk_idp_mock.py"; }

MockIdp::MockIdp(const MockIdpOptions& options) : credentials_(options.credentials) {
    const CertPair& pair = testCertificates().leaf(options.leaf);
    std::vector<std::string> argv{python3(), mockIdpScript(),           "--cert",         pair.cert,
                                  "--key",   pair.key,                  "--record",       dir_.file("record"),
                                  "--fault", faultName(options.fault), "--probe-status", std::to_string(options.probeStatus)};
    for (const MockCredential& credential : credentials_) {
        argv.push_back("--api");
        argv.push_back(credential.id + ":" + credential.secret + ":" + credential.realm);
    }
    // If reading a port below throws, ~MockIdp does not run, but the process_ member is still
    // destroyed and stops the child.
    process_ = ServerProcess(argv);
    // Lines are consumed in order, so the script must announce CONTROL before PORT; swapping these
    // two reads would make the prefix check fail.
    controlPort_ = announcedPort(process_, "CONTROL");
    port_ = announcedPort(process_, "PORT");
}

MockIdp::~MockIdp() { process_.stop(); }

std::string MockIdp::host(const std::string& realm) const {
    return "https://127.0.0.1:" + std::to_string(port_) + "/" + realm;
}

Api MockIdp::api(std::size_t i) const {
    // at() throws std::out_of_range for an index beyond the configured credentials.
    const MockCredential& credential = credentials_.at(i);
    return Api(credential.id, credential.secret, host(credential.realm));
}

nlohmann::json MockIdp::control(const nlohmann::json& command) const {
    const nlohmann::json answer = nlohmann::json::parse(exchangeLine(controlPort_, command.dump()));
    if (!answer.value("ok", false)) throw std::runtime_error("mock control " + command.dump() + ": " + answer.dump());
    return answer;
}

void MockIdp::waitForRequests(int count, double timeoutSeconds) const {
    // The waiting is done by the mock: this call blocks until its answer arrives.
    control({{"op", "wait"}, {"count", count}, {"timeout", timeoutSeconds}});
}

std::vector<nlohmann::json> MockIdp::requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir_.file("record"));
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
}

Configuration mockConfiguration(const std::vector<Api>& apis, const std::string& version, int requestTimeout) {
    Configuration configuration;
    configuration.version = version;
    configuration.apis = apis;
    configuration.request_timeout = requestTimeout;
    configuration.ssl_certificate_path = testCertificates().caFile;
    return configuration;
}

}  // namespace qk::test
