// tests/store/postgres/main.cc
#include <gtest/gtest.h>

#include "store/postgres/postgres_test.h"
#include "support/private_network.h"

namespace {
bool privateNetwork = false;
}  // namespace

bool postgres_test::inPrivateNetwork() { return privateNetwork; }

int main(int argc, char** argv) {
  // Before any thread starts: the network namespace is the process's.
  privateNetwork = support::enterPrivateNetwork();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
