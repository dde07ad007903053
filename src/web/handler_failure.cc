// src/web/handler_failure.cc
#include "web/handler_failure.h"

#include <algorithm>
#include <cctype>

namespace web {

// Skip the constructor's own frame, so that the trace starts in the function that raised.
HandlerFailure::HandlerFailure(std::string text)
    : text_(std::move(text)), trace_(logs::StackTrace::capture(1)) {}

HandlerFailure::HandlerFailure(std::string op, std::error_code error)
    : text_(op + ": " + error.message()), trace_(logs::StackTrace::capture(1)) {
  std::string lower = text_;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  broken_ = lower.find("broken pipe") != std::string::npos ||
            lower.find("connection reset by peer") != std::string::npos;
}

}  // namespace web
