// tests/support/port_blocker.cc
#include "support/port_blocker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace support {

// Takes the port with a listening socket held until destruction; a failed socket, bind or listen
// throws nothing and leaves bound() false.
PortBlocker::PortBlocker(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Lets bind succeed while old connections on the port linger in TIME_WAIT.
  const int on = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
           ::listen(fd_, 1) == 0;
}

PortBlocker::~PortBlocker() { ::close(fd_); }

}  // namespace support
