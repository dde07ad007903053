// tests/support/private_network.cc
#include "support/private_network.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace support {

namespace {

// Gives the process its own network namespace and then brings up the loopback interface, which
// starts down in a new namespace. Root unshares the network alone; another user also takes a user
// namespace and maps its own ids into it through writeFile. SetUp runs this once before the tests
// and, when it returns false, prints a note and lets them go on.
bool writeFile(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

bool bringLoopbackUp() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  // The current flags are read first because SIOCSIFFLAGS replaces the whole set.
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (ok) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    ok = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  ::close(fd);
  return ok;
}

}  // namespace

bool enterPrivateNetwork() {
  if (::geteuid() == 0) {
    if (::unshare(CLONE_NEWNET) != 0) return false;
  } else {
    // Both ids are read before unshare, since in the new user namespace an unmapped id reads as
    // the overflow id.
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
    // Keep our own ids inside the new user namespace.
    writeFile("/proc/self/setgroups", "deny");
    // The fields are the id inside, the id outside and the length of the range: uid 1000 writes
    // "1000 1000 1".
    writeFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1");
    // The kernel lets an unprivileged process write gid_map only after setgroups has been denied.
    writeFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
  }
  return bringLoopbackUp();
}

void PrivateNetworkEnvironment::SetUp() {
  if (!enterPrivateNetwork())
    std::fprintf(stderr, "note: no private network namespace; sharing %s\n", ports_.c_str());
}

}  // namespace support
