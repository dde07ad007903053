// tests/support/string_body_reader.h
// A request body over a fixed string, for tests that hand bodies to the decoder or the engine
// without a connection. Header-only, so that tests linking one library can use it.
#pragma once

#include <algorithm>
#include <cstring>
#include <string_view>

#include "base/body_reader.h"

namespace support {

class StringBodyReader final : public base::BodyReader {
 public:
  explicit StringBodyReader(std::string_view bytes) : bytes_(bytes) {}

  std::size_t read(std::span<char> buffer, boost::system::error_code& ec) override {
    ec.clear();
    const std::size_t n = std::min(buffer.size(), bytes_.size());
    std::memcpy(buffer.data(), bytes_.data(), n);
    bytes_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view bytes_;
};

}  // namespace support
