// src/http/response_sink.h
// The seam between the engine and the HTTP layer: the engine commits a status and header
// fields, then body bytes; the HTTP layer records them and frames the whole answer for the
// peer (lengths, chunking, Date, bodiless statuses, HEAD) once the request's work is done.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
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

  // Appends body bytes after writeHead. The HTTP layer's sink records them and never fails;
  // a sink that sends as it goes fails (and keeps failing) once the peer is gone.
  [[nodiscard]] virtual boost::system::error_code writeBody(std::string_view bytes) = 0;

  // Turns the answer written so far into `status` with the same header fields and no body,
  // as if that had been written. False, changing nothing, for a sink that cannot (one that
  // has sent some of it already); the HTTP layer's sink always can.
  virtual bool rewriteBodiless(int status) {
    (void)status;
    return false;
  }

  // Whether the answer written so far is long enough to leave in chunks (a body longer than
  // kHeldBodyBytes), so that its last byte may leave long after the chain has ended.
  virtual bool streamed() const { return false; }

  // Requires: streamed(), and the chain done writing. Calls `written` on the thread that
  // writes the answer once its last byte has been written, or with the failure where writing
  // failed or was given up. The sink keeps one such call per answer.
  virtual void whenWritten(std::function<void(boost::system::error_code)> written) {
    const auto call = std::move(written);
    call({});
  }
};

class EventLoop;

// How much of the body the HTTP layer reads before a request is served. It frames the body
// on the connection's loop, so that serving never waits for the peer.
enum class BodyUse {
  kNone,            // None: what the peer sends is dealt with after the answer.
  kFirstJsonValue,  // As far as the JSON decoder reads: the first value (see decodeJson).
  kWhole,           // All of it, up to kMaxWholeBodyBytes; reading fails beyond that.
};
inline constexpr std::size_t kMaxWholeBodyBytes = 1024 * 1024;

// What serving a request does besides HTTP, for the runner that schedules it.
enum class WorkKind { kRead, kWrite };

// Runs requests' work away from the event loops, such as on database workers.
class Runner {
 public:
  virtual ~Runner() = default;

  // Runs `work` on a thread of the runner's, then `done` on `loop`'s thread. `arrived` is when
  // the request's head was complete. Safe for concurrent use.
  virtual void run(WorkKind kind, std::chrono::steady_clock::time_point arrived, EventLoop& loop,
                   std::function<void()> work, std::function<void()> done) = 0;
};

struct ServePlan {
  // Served on the connection's loop, reading `body`.
  static ServePlan onLoop(BodyUse body) { return {body, nullptr, WorkKind::kRead}; }

  BodyUse body = BodyUse::kWhole;
  Runner* runner = nullptr;  // Null: served on the connection's loop.
  WorkKind kind = WorkKind::kRead;
};

// What the HTTP layer calls for every request that it has parsed and not refused itself.
// Implementations are shared by all event loops and runners and must be safe for that.
class RequestHandler {
 public:
  virtual ~RequestHandler() = default;

  // How `request` is to be served, asked on the loop once its head is in; by default its
  // whole body is read and it is served on the loop.
  virtual ServePlan plan(const Request& request) {
    (void)request;
    return {};
  }

  // Answers `request` through `response`, on the loop or on the plan's runner; the body
  // reads as framed by the plan and never waits for the peer.
  virtual void serve(Request& request, ResponseSink& response) = 0;
};

}  // namespace http
