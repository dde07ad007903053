// tests/support/private_network.h
// Moves the calling process into a network namespace of its own, with only a loopback
// interface, so that whole-binary tests can bind the fixed port 8080 without meeting another
// tally (a developer's `make run`, a benchmark) on the machine.
#pragma once

#include <string>

#include <gtest/gtest.h>

namespace support {

// Returns false, changing nothing, where namespaces are not available (no privilege, or user
// namespaces disabled); the caller then shares the machine's network. Requires: the process
// has one thread.
bool enterPrivateNetwork();

// A test program's global environment that enters a private network before any test runs,
// noting on standard error, with the fixed `ports` it will share, where it could not.
class PrivateNetworkEnvironment : public testing::Environment {
 public:
  explicit PrivateNetworkEnvironment(std::string ports) : ports_(std::move(ports)) {}
  void SetUp() override;

 private:
  std::string ports_;
};

}  // namespace support
