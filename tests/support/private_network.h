// tests/support/private_network.h
// Moves the calling process into a network namespace of its own, with only a loopback
// interface, so that whole-binary tests can bind the fixed port 8080 without meeting another
// tally (a developer's `make run`, a benchmark) on the machine.
#pragma once

namespace support {

// Returns false, changing nothing, where namespaces are not available (no privilege, or user
// namespaces disabled); the caller then shares the machine's network. Requires: the process
// has one thread.
bool enterPrivateNetwork();

}  // namespace support
