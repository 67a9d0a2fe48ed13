/*
 * Gives a forked child its own network namespace with a working loopback interface. Both public
 * functions go through enterNamespaceWithLoopback(): one only probes whether it succeeds, the
 * other then runs the caller's body. The fork matters because unshare changes the calling process
 * itself.
 */
#include "tests/support/NetworkNamespace.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace qk::test {

namespace {

bool enterNamespaceWithLoopback(std::string& why) {
  if (::unshare(CLONE_NEWNET) != 0) {
    why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    return false;
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    why = "socket failed";
    return false;
  }
  ifreq request{};
  // The request is zeroed and one byte is left over, so the name stays terminated.
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (ok) {
    // The current flags are read first so that setting the new ones keeps the rest.
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    ok = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  if (!ok) why = std::string("bringing lo up: ") + std::strerror(errno);
  ::close(fd);
  return ok;
}

}  // namespace

bool networkNamespacesAvailable() {
  const ChildResult probe = runInChild(
      [] {
        std::string why;
        if (!enterNamespaceWithLoopback(why)) ::_exit(4);
      },
      std::chrono::seconds(10));
  return probe.ok();
}

ChildResult runInNetworkNamespace(const std::function<void()>& body, std::chrono::milliseconds timeout) {
  return runInChild(
      [&body] {
        std::string why;
        if (!enterNamespaceWithLoopback(why)) {
          std::fprintf(stderr, "no network namespace: %s\n", why.c_str());
          // _exit does not flush stdio buffers, so the reason is flushed by hand.
          std::fflush(stderr);
          ::_exit(4);
        }
        body();
      },
      timeout);
}

}  // namespace qk::test
