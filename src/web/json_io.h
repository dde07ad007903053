// src/web/json_io.h
// JSON in and out of a request: the body decoded into a record, and a value rendered as the
// answer. The handlers' one way to speak JSON.
#pragma once

#include <string>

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
// "application/json; charset=utf-8". Statuses 100-199, 204 and 304 carry no body: the value
// is not encoded. A failed write is recorded on the request as a printable error and stops
// the chain.
void renderJsonText(RequestContext& context, int status, const std::string* text);

template <class T>
void renderJson(RequestContext& context, int status, const T& value) {
  if ((status >= 100 && status <= 199) || status == 204 || status == 304) {
    renderJsonText(context, status, nullptr);
    return;
  }
  const std::string text = json::toJson(value);
  renderJsonText(context, status, &text);
}

}  // namespace web
