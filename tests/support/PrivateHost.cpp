#include "tests/support/PrivateHost.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace qk::test {

namespace {

bool isDirectory(const char* path) {
  struct stat info {};
  return ::stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

void check(int rc, const std::string& step) {
  if (rc != 0) throw std::runtime_error(step + ": " + std::strerror(errno));
}

}  // namespace

std::string privateHostUnavailableReason() {
  if (::geteuid() != 0) return "needs root: mounts over /opt and /var/opt";
  if (!isDirectory("/opt") || !isDirectory("/var/opt")) {
    return "this machine has no /opt or /var/opt to mount over";
  }
  return "";
}

void enterPrivateHost(const std::string& opt, const std::string& varOpt) {
  check(::unshare(CLONE_NEWNS), "unshare");
  check(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), "private /");
  check(::mount(opt.c_str(), "/opt", nullptr, MS_BIND, nullptr), "bind /opt");
  check(::mount(varOpt.c_str(), "/var/opt", nullptr, MS_BIND, nullptr), "bind /var/opt");
}

}  // namespace qk::test
