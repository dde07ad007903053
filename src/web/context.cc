// src/web/context.cc
#include "web/context.h"

#include <string>

#include "base/text.h"

namespace web {

// Carries one request through its chain of stages: a pooled context is reset for the request,
// next() walks the stages, and what they set gathers in the response writer until the header goes
// out, once, ahead of the first body byte. Both resets must clear what the last request left,
// since pooled contexts are reused. holdAnswer lets the outcome be settled later, through state
// shared with the call it returns.
void ResponseWriter::reset(http::ResponseSink* sink, const logs::Console* console) {
  sink_ = sink;
  console_ = console;
  status_ = 200;
  headerSent_ = false;
  fields_.clear();
}

void ResponseWriter::setStatus(int code) {
  if (code <= 0 || code == status_) return;
  if (headerSent_) {
    if (console_->debugMode())
      console_->debug("[WARNING] Headers were already written. Wanted to override status code " +
                      std::to_string(status_) + " with " + std::to_string(code));
    return;
  }
  status_ = code;
}

void ResponseWriter::setHeader(std::string_view name, std::string_view value) {
  if (headerSent_) return;
  // Replacing keeps the field's place and the name as first spelled, so a name is listed once
  // whatever its case.
  for (auto& [key, existing] : fields_) {
    if (base::equalsIgnoreCase(key, name)) {
      existing.assign(value);
      return;
    }
  }
  fields_.emplace_back(std::string(name), std::string(value));
}

const std::string* ResponseWriter::header(std::string_view name) const {
  for (const auto& [key, value] : fields_)
    if (base::equalsIgnoreCase(key, name)) return &value;
  return nullptr;
}

void ResponseWriter::sendHeaderNow() {
  if (headerSent_) return;
  headerSent_ = true;
  sink_->writeHead(status_, fields_);
}

boost::system::error_code ResponseWriter::write(std::string_view bytes) {
  sendHeaderNow();
  return sink_->writeBody(bytes);
}

void RequestContext::reset(http::Request* request, http::ResponseSink* sink,
                           const logs::Console* console, std::span<const Stage> chain) {
  request_ = request;
  console_ = console;
  response_.reset(sink, console);
  chain_ = chain;
  index_ = 0;
  errors_.clear();
  sink_ = sink;
  hold_ = nullptr;
}

std::function<void(bool kept)> RequestContext::holdAnswer(int failedStatus) {
  hold_ = std::make_shared<HeldAnswer>();
  hold_->sink = sink_;
  hold_->failedStatus = failedStatus;
  return [held = hold_](bool kept) {
    // A second settle does nothing. If afterAnswer has not been called yet, `after` is empty here,
    // and afterAnswer runs its own argument once it sees `settled`.
    if (held->settled) return;
    held->settled = true;
    held->rewritten = !kept && held->sink->rewriteBodiless(held->failedStatus);
    if (held->after)
      runAfterWritten(*held->sink, held->rewritten ? held->failedStatus : held->status,
                      std::move(held->after));
  };
}

void RequestContext::next() {
  while (index_ < chain_.size()) {
    // The index moves on before the stage runs, so a stage that calls next() starts at its
    // successor, and this loop then repeats none of them.
    const Stage& stage = chain_[index_++];
    stage(*this);
  }
}

void RequestContext::abort() { index_ = kAborted; }

void RequestContext::recordError(std::string text, bool printable) {
  errors_.push_back(logs::RecordedError{std::move(text), printable});
}

ContextPool::Lease ContextPool::take() {
  {
    base::MutexLock lock(mutex_);
    if (!free_.empty()) {
      std::unique_ptr<RequestContext> context = std::move(free_.back());
      free_.pop_back();
      return Lease(this, std::move(context));
    }
  }
  return Lease(this, std::make_unique<RequestContext>());
}

void ContextPool::giveBack(std::unique_ptr<RequestContext> context) {
  {
    base::MutexLock lock(mutex_);
    if (free_.size() < kMaxFree) {
      free_.push_back(std::move(context));
      return;
    }
  }
  context.reset();  // Outside the lock.
}

}  // namespace web
