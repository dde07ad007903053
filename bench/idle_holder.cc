// bench/idle_holder.cc
// Holds many idle keep-alive connections to a loopback HTTP server: opens them all, sends one
// GET on each and reads its whole answer, so that each connection is established and idle,
// then prints "ready <open> <answered>" and keeps them open until SIGTERM, SIGINT or the time
// limit, when it closes them and prints "closed <still open>".
//
//   tally_idle_holder <port> <connections> <seconds> [path]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t stopRequested = 0;

void onSignal(int) { stopRequested = 1; }

void raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

struct Peer {
  int fd = -1;
  std::string received;
  bool answered = false;
};

// True once `received` holds a whole answer: the head and Content-Length bytes of body.
bool wholeAnswer(const std::string& received) {
  const std::size_t headEnd = received.find("\r\n\r\n");
  if (headEnd == std::string::npos) return false;
  std::size_t length = 0;
  const std::string head = received.substr(0, headEnd);
  for (const char* name : {"Content-Length:", "content-length:"}) {
    const std::size_t at = head.find(name);
    if (at != std::string::npos) length = std::strtoul(head.c_str() + at + 15, nullptr, 10);
  }
  return received.size() >= headEnd + 4 + length;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <port> <connections> <seconds> [path]\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int count = std::atoi(argv[2]);
  const int seconds = std::atoi(argv[3]);
  const std::string path = argc > 4 ? argv[4] : "/getTasks";
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

  raiseOpenFileLimit();
  ::signal(SIGTERM, onSignal);
  ::signal(SIGINT, onSignal);
  ::signal(SIGPIPE, SIG_IGN);

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  std::vector<Peer> peers;
  peers.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count && !stopRequested; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      std::perror("socket");
      break;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      std::perror("connect");
      ::close(fd);
      break;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
      ::close(fd);
      continue;
    }
    peers.push_back(Peer{fd, {}, false});
  }

  // Read every answer, for at most 60 s, so that the connections are idle afterwards.
  const auto readDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::size_t answered = 0;
  std::vector<pollfd> fds;
  while (answered < peers.size() && !stopRequested &&
         std::chrono::steady_clock::now() < readDeadline) {
    fds.clear();
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < peers.size(); ++i) {
      if (peers[i].answered || peers[i].fd < 0) continue;
      fds.push_back({peers[i].fd, POLLIN, 0});
      which.push_back(i);
    }
    if (fds.empty()) break;
    if (::poll(fds.data(), fds.size(), 1000) <= 0) continue;
    for (std::size_t k = 0; k < fds.size(); ++k) {
      if (fds[k].revents == 0) continue;
      Peer& peer = peers[which[k]];
      char buffer[16384];
      const ssize_t n = ::recv(peer.fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        ::close(peer.fd);
        peer.fd = -1;
        continue;
      }
      peer.received.append(buffer, static_cast<std::size_t>(n));
      if (wholeAnswer(peer.received)) {
        peer.answered = true;
        peer.received.clear();
        peer.received.shrink_to_fit();
        ++answered;
      }
    }
  }
  std::size_t open = 0;
  for (const Peer& peer : peers) open += peer.fd >= 0 ? 1 : 0;
  std::printf("ready %zu %zu\n", open, answered);
  std::fflush(stdout);

  const auto holdUntil = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!stopRequested && std::chrono::steady_clock::now() < holdUntil) ::usleep(100 * 1000);

  // Count the connections the server kept open all along: a closed one reads as end of file.
  std::size_t stillOpen = 0;
  for (const Peer& peer : peers) {
    if (peer.fd < 0) continue;
    char byte;
    const ssize_t n = ::recv(peer.fd, &byte, 1, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ++stillOpen;
    ::close(peer.fd);
  }
  std::printf("closed %zu\n", stillOpen);
  return 0;
}
