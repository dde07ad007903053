// src/web/json_io.h
// JSON in and out of a request: the body decoded into a record, and a value rendered as the
// answer. The handlers' one way to speak JSON.
#pragma once

#include <string>

#include "http/response_sink.h"
#include "json/json_decoder.h"
#include "json/json_writer.h"
#include "web/context.h"

namespace web {

// Decodes the request's body into `record` (see json::decodeJson); true on success.
template <class Record>
bool decodeBody(RequestContext& context, Record& record) {
  return json::decodeBody(*context.request().body, record);
}

// Sets `status` and answers with `value` as indented JSON, content type
// "application/json; charset=utf-8". A bodiless status (http::bodilessStatus) leaves the value
// unencoded. A failed write is recorded on the request as a printable error and stops
// the chain.
void renderJsonText(RequestContext& context, int status, const std::string* text);

template <class T>
void renderJson(RequestContext& context, int status, const T& value) {
  if (http::bodilessStatus(status)) {
    renderJsonText(context, status, nullptr);
    return;
  }
  const std::string text = json::toJson(value);
  renderJsonText(context, status, &text);
}

}  // namespace web
