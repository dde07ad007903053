// src/base/body_reader.cc
#include "base/body_reader.h"

#include <algorithm>
#include <cstring>

namespace base {

// Copies out the next bytes and drops them from the front: 5 bytes read through a 3-byte buffer
// come as 3, 2, then 0 for the end.
std::size_t StringBodyReader::read(std::span<char> buffer, boost::system::error_code& ec) {
  ec.clear();
  const std::size_t n = std::min(buffer.size(), bytes_.size());
  std::memcpy(buffer.data(), bytes_.data(), n);
  bytes_.remove_prefix(n);
  return n;
}

}  // namespace base
