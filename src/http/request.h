// src/http/request.h
// What the HTTP layer hands the engine for one request: the parsed head, a body stream and
// the peer's address. Views point into the connection's buffers and live for the request.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/body_reader.h"

namespace http {

struct HeaderField {
  std::string_view name;   // As received.
  std::string_view value;  // Surrounding blanks removed.
};

struct Request {
  std::string_view method;    // As received, letter case kept.
  std::string_view target;    // The request target exactly as received.
  std::string path;           // Percent-decoded path of the target, without the query.
  std::string_view rawQuery;  // After the first "?", not decoded; empty when there is none.
  int versionMajor = 1;
  int versionMinor = 1;
  bool absoluteFormTarget = false;   // The target named scheme and host.
  std::vector<HeaderField> headers;  // In the order received.
  std::string_view remoteAddress;    // "ip:port", or "[ipv6]:port".
  base::BodyReader* body = nullptr;  // Never null while the request is served.

  // The value of the first field named `name` (compared without letter case), or nullptr.
  const HeaderField* findHeader(std::string_view name) const;
};

}  // namespace http
