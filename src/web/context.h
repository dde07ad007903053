// src/web/context.h
// The per-request state handed to every stage of a chain and to the handler: the request,
// the response writer, the chain position and the errors recorded on the way. Contexts come
// from a pool and belong to one worker while a request is served.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/error_code.hpp>

#include "base/thread_annotations.h"
#include "http/request.h"
#include "http/response_sink.h"
#include "log/console.h"

namespace web {

class RequestContext;

// A stage of a chain: the request log, the failure recovery or a handler.
using Stage = std::function<void(RequestContext&)>;

// Holds the status until the header goes out, then passes body bytes to the HTTP layer.
class ResponseWriter {
 public:
  void reset(http::ResponseSink* sink, const logs::Console* console);

  int status() const { return status_; }

  // Ignores 0, negative and unchanged codes; after the header went out the status stays as
  // sent, and debug mode warns.
  void setStatus(int code);

  bool headerSent() const { return headerSent_; }

  // Header fields to send; ignored once the header went out.
  void setHeader(std::string_view name, std::string_view value);
  const std::string* header(std::string_view name) const;

  // Sends the header with the current status unless it went out already.
  void sendHeaderNow();

  // Sends the header first if needed, then `bytes`.
  [[nodiscard]] boost::system::error_code write(std::string_view bytes);

 private:
  http::ResponseSink* sink_ = nullptr;
  const logs::Console* console_ = nullptr;
  int status_ = 200;
  bool headerSent_ = false;
  http::HeaderList fields_;
};

// What runs once a request's answer is settled and written (the request-log line): the
// status it settled on, and how writing it ended (a failure where it failed or was given up).
using AfterAnswer = std::function<void(int status, boost::system::error_code written)>;

// An answer held back, with what runs after it, until the work behind it is settled (see
// RequestContext::holdAnswer). Shared by the hold's settle call and the context.
struct HeldAnswer {
  http::ResponseSink* sink = nullptr;
  int failedStatus = 0;
  bool settled = false;
  bool rewritten = false;  // Settled as `failedStatus`.
  int status = 200;        // As rendered, noted by afterAnswer before the hold settled.
  AfterAnswer after;       // Given before the hold settled.
};

class RequestContext {
 public:
  // Prepares the context for a new request: status 200, header not sent, no errors, the
  // position before the first stage of `chain`.
  void reset(http::Request* request, http::ResponseSink* sink, const logs::Console* console,
             std::span<const Stage> chain);

  http::Request& request() { return *request_; }
  const http::Request& request() const { return *request_; }
  ResponseWriter& response() { return response_; }
  const logs::Console& console() const { return *console_; }

  // Runs the stages after the current one, in order, until one stops the chain.
  void next();

  // Stops the chain: no further stage runs.
  void abort();

  void recordError(std::string text, bool printable);
  std::span<const logs::RecordedError> errors() const { return errors_; }

  // Holds the answer as rendered so far, and what runs after it, until the returned call
  // settles them: true lets both go as they are; false first turns the answer into
  // `failedStatus` with its header fields and no body, and `after` hears that status.
  // Requires: the answer is recorded for its connection (served on a runner) and is settled
  // once, before the work is handed back.
  std::function<void(bool kept)> holdAnswer(int failedStatus);

  // Runs `after` with the answer's status once the chain is done with it (called by the
  // request log after the stages behind it): at once, on this thread; when a hold settles,
  // on the settling thread; for an answer that leaves as it is written, once its last byte
  // has been written, on the thread that writes it. The request outlives the call.
  // (A template, so that the line of an answer that leaves at once costs no allocation.)
  template <typename After>
  void afterAnswer(After after) {
    const std::shared_ptr<HeldAnswer> held = std::move(hold_);
    if (held && !held->settled) {
      held->status = response_.status();
      held->after = std::move(after);
      return;
    }
    runAfterWritten(*sink_, held && held->rewritten ? held->failedStatus : response_.status(),
                    std::move(after));
  }

 private:
  static constexpr std::size_t kAborted = static_cast<std::size_t>(-1) / 2;

  // Runs `after` now, or, for an answer that leaves in chunks, once its last byte has left.
  template <typename After>
  static void runAfterWritten(http::ResponseSink& sink, int status, After after) {
    if (!sink.streamed()) {
      after(status, boost::system::error_code());
      return;
    }
    sink.whenWritten([status, after = std::move(after)](boost::system::error_code written) mutable {
      after(status, written);
    });
  }

  http::Request* request_ = nullptr;
  const logs::Console* console_ = nullptr;
  ResponseWriter response_;
  std::span<const Stage> chain_;
  std::size_t index_ = 0;  // One past the stage that runs now; 0 before the first.
  std::vector<logs::RecordedError> errors_;
  http::ResponseSink* sink_ = nullptr;
  std::shared_ptr<HeldAnswer> hold_;
};

// Reuses request contexts across requests and workers, keeping at most kMaxFree of them
// between requests: after a flood the rest are freed, not held for good. Safe for concurrent
// use.
class ContextPool {
 public:
  static constexpr std::size_t kMaxFree = 64;

  class Lease {
   public:
    Lease(ContextPool* pool, std::unique_ptr<RequestContext> context)
        : pool_(pool), context_(std::move(context)) {}
    Lease(Lease&&) = default;
    ~Lease() {
      if (context_) pool_->giveBack(std::move(context_));
    }
    RequestContext& operator*() { return *context_; }
    RequestContext* operator->() { return context_.get(); }

   private:
    ContextPool* pool_;
    std::unique_ptr<RequestContext> context_;
  };

  Lease take();

 private:
  void giveBack(std::unique_ptr<RequestContext> context);

  base::Mutex mutex_;
  std::vector<std::unique_ptr<RequestContext>> free_ TALLY_GUARDED_BY(mutex_);
};

}  // namespace web
