// src/http/response_sink.h
// The seam between the engine and the HTTP layer: the engine commits a status and header
// fields, then body bytes; the HTTP layer frames them for the peer (lengths, chunking, Date,
// bodiless statuses, HEAD) when the request is done.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/system/error_code.hpp>

#include "http/request.h"

namespace http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Informational answers (1xx), 204 and 304 end with their head: they never carry a body.
constexpr bool bodilessStatus(int status) {
  return (status >= 100 && status <= 199) || status == 204 || status == 304;
}

class ResponseSink {
 public:
  virtual ~ResponseSink() = default;

  // Commits the status and the fields set so far. Called at most once per request, before any
  // body byte; the HTTP layer adds "Date", the length or the chunked coding and "Connection".
  virtual void writeHead(int status, const HeaderList& fields) = 0;

  // Appends body bytes after writeHead. Fails (and keeps failing) once the peer is gone.
  [[nodiscard]] virtual boost::system::error_code writeBody(std::string_view bytes) = 0;
};

// What the HTTP layer calls for every request that it has parsed and not refused itself.
// Implementations are shared by all connection workers and must be safe for that.
class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  virtual void serve(Request& request, ResponseSink& response) = 0;
};

}  // namespace http
