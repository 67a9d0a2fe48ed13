#pragma once

// Runs the real pam-configurator program (or any program, such as sshd -t) inside a PamSandbox
// that also binds a sandbox /etc/ssh, holds the stub module as the installed module under the
// tmpfs /usr/local/lib, has a private tmpfs /run with /run/sshd, and puts the fake OpenSSH
// client first on PATH. Standard input comes from a text.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/tools/pam-configurator/PamconfTestSupport.h"

namespace qk::test {

inline const std::string kFakeSshDirectory = std::string(QK_TEST_SOURCE_DIR) + "/support/fake-ssh";
inline const std::string kModulePath = "/usr/local/lib/pam/pam_zt_authenticator.so";
inline const std::string kGraphicalModulePath = "/usr/local/lib/pam/pam_zt_authenticator_gnome.so";

// The text without the lines that name the module (the module line removed by hand).
inline std::string withoutModuleLines(const std::string& text) {
    std::string result;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size() - 1;
        const std::string line = text.substr(start, end - start + 1);
        if (line.find(kModulePath) == std::string::npos) result += line;
        start = end + 1;
    }
    return result;
}

inline std::string sshdFixture(const std::string& relative) { return pamconfFixture("sshd/" + relative); }

struct ToolOptions {
    std::string osRelease = "debian11";
    std::string sshWord = "OpenSSH_9.2p1";  // first word of the fake client's standard error
    std::string sshExit = "0";
    bool sshOnPath = true;
    bool moduleInstalled = true;
    bool graphicalModuleInstalled = true;  // the stub at the graphical module path too
    // Put before the program: {"/usr/bin/setpriv", "--reuid=65534", ...}.
    std::vector<std::string> prefix;
    // Runs in the child after the mounts, before the program starts (more mounts, say).
    std::function<void()> prepare;
    // Runs in the child after the program ended, still inside the sandbox (to look at files
    // that only the sandbox sees).
    std::function<void()> after;
};

class ToolSandbox {
public:
    // pamSet: a fixture set of conf's services ("" for none); sshdFamily: "debian" or "redhat"
    // (/etc/pam.d/sshd, "" for none); sshdConfig: a fixture of sshd/sshd_config ("" for none).
    ToolSandbox(const std::string& pamSet, const std::string& sshdFamily, const std::string& sshdConfig)
        : pam_(pamSet) {
        std::filesystem::create_directories(ssh());
        if (!sshdFamily.empty()) {
            std::filesystem::copy_file(sshdFixture("pam.d/" + sshdFamily + "/sshd"), pam_.pamFile("sshd"));
        }
        if (!sshdConfig.empty()) {
            std::filesystem::copy_file(sshdFixture("sshd_config/" + sshdConfig), sshFile("sshd_config"));
        }
    }

    const PamSandbox& pam() const { return pam_; }
    std::string ssh() const { return pam_.dir().file("ssh"); }
    std::string sshFile(const std::string& relative) const { return ssh() + "/" + relative; }
    std::string dropIn() const { return sshFile("sshd_config.d/00-korvane-sshd.conf"); }
    bool exists(const std::string& path) const {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0;
    }
    ino_t inode(const std::string& path) const {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    }
    std::string opt() const { return pam_.dir().file("opt"); }

    // A host key for sshd -t, made once.
    std::string hostKey() const {
        const std::string key = pam_.dir().file("host_key");
        if (!exists(key)) {
            const ChildResult made = runInChild([&] {
                ::execl("/usr/bin/ssh-keygen", "ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key.c_str(),
                        static_cast<char*>(nullptr));
                failWithErrno("exec ssh-keygen");
            });
            if (!made.ok()) throw std::runtime_error("ssh-keygen failed: " + made.describe());
        }
        return key;
    }

    ChildResult runProgram(const std::vector<std::string>& argv, const std::string& input,
                           const ToolOptions& options = {}) const {
        const std::string inputFile = pam_.dir().file("stdin");
        writeTextFile(inputFile, input);
        return runInChild(
            [&] {
                pam_.enter(options.osRelease, false);
                bindOver(ssh(), "/etc/ssh");
                std::filesystem::create_directories("/usr/local/lib/pam");
                if (options.moduleInstalled) std::filesystem::copy_file(QK_STUB_PAM_MODULE, kModulePath);
                if (options.graphicalModuleInstalled) {
                    std::filesystem::copy_file(QK_STUB_PAM_MODULE, kGraphicalModulePath);
                }
                mountTmpfs("/run");
                std::filesystem::create_directories("/run/sshd");
                if (options.prepare) options.prepare();

                std::string path = "/usr/bin:/bin:/usr/sbin:/sbin";
                if (options.sshOnPath) {
                    path = kFakeSshDirectory + ":" + path;
                } else {
                    // Only the tools the run needs, no ssh among them.
                    const std::string bin = pam_.dir().file("bin-without-ssh");
                    std::filesystem::create_directories(bin);
                    for (const char* tool : {"setpriv"}) {
                        if (!exists(bin + "/" + tool)) {
                            std::filesystem::create_symlink(std::string("/usr/bin/") + tool, bin + "/" + tool);
                        }
                    }
                    path = bin;
                }
                ::setenv("PATH", path.c_str(), 1);
                ::setenv("FAKE_SSH_WORD", options.sshWord.c_str(), 1);
                ::setenv("FAKE_SSH_EXIT", options.sshExit.c_str(), 1);

                std::vector<std::string> all = options.prefix;
                all.insert(all.end(), argv.begin(), argv.end());
                const pid_t pid = ::fork();
                if (pid < 0) failWithErrno("fork");
                if (pid == 0) {
                    const int in = ::open(inputFile.c_str(), O_RDONLY | O_CLOEXEC);
                    if (in < 0 || ::dup2(in, 0) < 0) ::_exit(126);
                    std::vector<char*> args;
                    for (std::string& arg : all) args.push_back(arg.data());
                    args.push_back(nullptr);
                    ::execv(args[0], args.data());
                    ::_exit(127);
                }
                int status = 0;
                while (::waitpid(pid, &status, 0) < 0) {
                    if (errno != EINTR) failWithErrno("waitpid");
                }
                if (options.after) options.after();
                std::fflush(nullptr);
                ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
            },
            std::chrono::seconds(60));
    }

    ChildResult runTool(const std::vector<std::string>& args, const std::string& input = "",
                        const ToolOptions& options = {}) const {
        std::vector<std::string> argv{QK_PAM_CONFIGURATOR};
        argv.insert(argv.end(), args.begin(), args.end());
        return runProgram(argv, input, options);
    }

    // sshd's own check of the written configuration (the Include resolves inside the sandbox).
    ChildResult sshdCheck(const std::string& flag = "-t", const std::string& osRelease = "debian11") const {
        const std::string key = hostKey();
        ToolOptions options;
        options.osRelease = osRelease;
        options.moduleInstalled = false;
        return runProgram({"/usr/sbin/sshd", flag, "-f", "/etc/ssh/sshd_config", "-h", key}, "", options);
    }

private:
    PamSandbox pam_;
};

}  // namespace qk::test
