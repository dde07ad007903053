// tests/support/eventually.h
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace support {

// Polls `done` until it holds or `longest` has passed (far beyond any wait in the tests:
// reaching it means a hang, not a slow machine); false then.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::steady_clock::duration longest = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + longest;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace support
