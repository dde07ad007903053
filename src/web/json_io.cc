// src/web/json_io.cc
#include "web/json_io.h"

#include <boost/system/error_code.hpp>

namespace web {

// Answers with JSON text that renderJson has already encoded; a null pointer, passed for bodiless
// statuses, skips the body write.
void renderJsonText(RequestContext& context, int status, const std::string* text) {
  ResponseWriter& response = context.response();
  response.setStatus(status);
  // A Content-Type already set on the response is kept.
  if (response.header("Content-Type") == nullptr)
    response.setHeader("Content-Type", "application/json; charset=utf-8");
  if (text == nullptr) {
    response.sendHeaderNow();
    return;
  }
  if (const boost::system::error_code ec = response.write(*text)) {
    context.recordError(ec.message(), true);
    context.abort();
  }
}

}  // namespace web
