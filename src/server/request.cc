// src/server/request.cc
#include "server/request.h"

#include <algorithm>
#include <cstring>

namespace server {

// Each call copies the smaller of buffer and remainder, then advances the view: 10 bytes through a
// 4-byte buffer read as 4, 4, 2, then 0.
std::size_t StringBodyReader::read(std::span<char> buffer, boost::system::error_code& ec) {
  ec.clear();
  const std::size_t n = std::min(buffer.size(), bytes_.size());
  std::memcpy(buffer.data(), bytes_.data(), n);
  bytes_.remove_prefix(n);
  return n;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds only A to Z, by adding 32 ('A' 65 becomes 'a' 97); other bytes must match exactly.
    const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

const HeaderField* Request::findHeader(std::string_view name) const {
  for (const HeaderField& field : headers)
    if (equalsIgnoreCase(field.name, name)) return &field;
  return nullptr;
}

}  // namespace server
