// tests/support/port_blocker.h
// Holds a loopback port, listening, so that the server under test cannot listen there.
#pragma once

#include <cstdint>

namespace support {

class PortBlocker {
 public:
  explicit PortBlocker(std::uint16_t port);  // Check bound().
  ~PortBlocker();
  PortBlocker(const PortBlocker&) = delete;
  PortBlocker& operator=(const PortBlocker&) = delete;

  bool bound() const { return bound_; }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

}  // namespace support
