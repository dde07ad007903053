// src/server/request.h
// What the HTTP layer hands the engine for one request: the parsed head, a body stream and
// the peer's address. Views point into the connection's buffers and live for the request.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/error_code.hpp>

namespace server {

// The request body as the HTTP layer delivers it: the declared length and any chunked coding
// already applied. A request without a body reads as an empty stream.
class BodyReader {
 public:
  virtual ~BodyReader() = default;

  // Reads up to `buffer.size()` body bytes into `buffer` and returns how many; 0 means the
  // body has ended. On a failure (the peer vanished, a broken chunk, a short body) sets `ec`
  // and returns 0. The HTTP layer frames a body before the request is served: reading never
  // waits for the peer.
  virtual std::size_t read(std::span<char> buffer, boost::system::error_code& ec) = 0;
};

// A body stream over a fixed string, for tests and for requests made in-process.
class StringBodyReader final : public BodyReader {
 public:
  explicit StringBodyReader(std::string_view bytes) : bytes_(bytes) {}
  std::size_t read(std::span<char> buffer, boost::system::error_code& ec) override;

 private:
  std::string_view bytes_;
};

struct HeaderField {
  std::string_view name;   // As received.
  std::string_view value;  // Surrounding blanks removed.
};

struct Request {
  std::string_view method;  // As received, letter case kept.
  std::string_view target;  // The request target exactly as received.
  std::string path;         // Percent-decoded path of the target, without the query.
  std::string_view rawQuery;  // After the first "?", not decoded; empty when there is none.
  int versionMajor = 1;
  int versionMinor = 1;
  bool absoluteFormTarget = false;  // The target named scheme and host.
  std::vector<HeaderField> headers;  // In the order received.
  std::string_view remoteAddress;    // "ip:port", or "[ipv6]:port".
  BodyReader* body = nullptr;        // Never null while the request is served.

  // The value of the first field named `name` (compared without letter case), or nullptr.
  const HeaderField* findHeader(std::string_view name) const;
};

// Compares two ASCII header names without letter case.
bool equalsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace server
