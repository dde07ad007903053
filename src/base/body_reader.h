// src/base/body_reader.h
// A request body as a byte stream. The HTTP layer implements it over a connection and the
// body decoder reads it, so it sits below both.
#pragma once

#include <cstddef>
#include <span>

#include <boost/system/error_code.hpp>

namespace base {

// The request body as the HTTP layer delivers it: the declared length and any chunked coding
// already applied. A request without a body reads as an empty stream.
class BodyReader {
 public:
  virtual ~BodyReader() = default;

  // Reads up to `buffer.size()` body bytes into `buffer` and returns how many; 0 means the
  // body has ended. On a failure (the peer vanished, a broken chunk, a short body) sets `ec`
  // and returns 0. Blocks until at least one byte, the end or a failure arrives.
  virtual std::size_t read(std::span<char> buffer, boost::system::error_code& ec) = 0;
};

}  // namespace base
