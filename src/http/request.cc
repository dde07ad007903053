// src/http/request.cc
#include "http/request.h"

#include "base/text.h"

namespace http {

const HeaderField* Request::findHeader(std::string_view name) const {
  for (const HeaderField& field : headers)
    if (base::equalsIgnoreCase(field.name, name)) return &field;
  return nullptr;
}

}  // namespace http
