// src/web/handler_failure.cc
#include "web/handler_failure.h"

namespace web {

// Skip the constructor's own frame, so that the trace starts in the function that raised.
HandlerFailure::HandlerFailure(std::string text)
    : text_(std::move(text)), trace_(logs::StackTrace::capture(1)) {}

HandlerFailure::HandlerFailure(const std::string& op, std::error_code error)
    : text_(op + ": " + error.message()),
      trace_(logs::StackTrace::capture(1)),
      // Compared as portable conditions, so a system, generic or converted Asio code matches.
      broken_(error == std::errc::broken_pipe || error == std::errc::connection_reset) {}

}  // namespace web
