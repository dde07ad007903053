// tests/support/captured_fd.cc
#include "support/captured_fd.h"

#include <stdio.h>
#include <unistd.h>

#include <stdexcept>

namespace support {

CapturedFd::CapturedFd() {
  char path[] = "/tmp/tally-captured-XXXXXX";
  // mkstemp fills in the Xs of path, so unlink removes the very file just made; the open
  // descriptor alone then keeps it alive.
  fd_ = ::mkstemp(path);
  if (fd_ < 0) throw std::runtime_error("mkstemp failed");
  ::unlink(path);
}

CapturedFd::~CapturedFd() { ::close(fd_); }

std::string CapturedFd::contents() const {
  std::string out;
  char buffer[4096];
  off_t offset = 0;
  for (;;) {
    // pread leaves the file position alone, so reading midway does not move where later writes
    // land.
    const ssize_t n = ::pread(fd_, buffer, sizeof buffer, offset);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    offset += n;
  }
  return out;
}

}  // namespace support
