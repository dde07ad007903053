// src/web/handler_failure.h
// The failure a handler raises when it cannot go on. It carries the error text and the stack
// where it was raised; the failure recovery stage catches it, reports it and answers 500.
#pragma once

#include <exception>
#include <string>
#include <system_error>

#include "log/stack_trace.h"

namespace web {

class HandlerFailure : public std::exception {
 public:
  // Captures the stack of the caller.
  explicit HandlerFailure(std::string text);

  // A failed network operation `op` (such as "write") that wraps the system error `error`.
  HandlerFailure(const std::string& op, std::error_code error);

  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& text() const { return text_; }
  const logs::StackTrace& trace() const { return trace_; }

  // True for a network failure whose error is a broken pipe or a connection reset by the
  // peer: nothing can be answered on such a connection.
  bool brokenConnection() const { return broken_; }

 private:
  std::string text_;
  logs::StackTrace trace_;
  bool broken_ = false;
};

}  // namespace web
