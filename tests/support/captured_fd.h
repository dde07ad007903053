// tests/support/captured_fd.h
// A temporary file standing in for standard output or error, read back by tests.
#pragma once

#include <string>

namespace support {

class CapturedFd {
 public:
  CapturedFd();
  ~CapturedFd();
  CapturedFd(const CapturedFd&) = delete;
  CapturedFd& operator=(const CapturedFd&) = delete;

  int fd() const { return fd_; }
  std::string contents() const;  // Everything written so far.

 private:
  int fd_;
};

}  // namespace support
