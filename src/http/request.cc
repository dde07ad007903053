// src/http/request.cc
#include "http/request.h"

#include "base/text.h"

namespace http {

// Reads header fields straight from their lines: each step cuts one line off the front of the view
// and decodes the next, and findHeader scans the same way, stopping at the first match. Fields
// made in-process are first written out as such lines, so one decoder serves both kinds.
HeaderFields::Iterator& HeaderFields::Iterator::operator++() {
  const std::size_t eol = rest_.find('\n');
  rest_.remove_prefix(eol == std::string_view::npos ? rest_.size() : eol + 1);
  decode();
  return *this;
}

void HeaderFields::Iterator::decode() {
  if (rest_.empty()) {
    field_ = {};
    return;
  }
  std::string_view line = rest_.substr(0, rest_.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::size_t colon = line.find(':');
  field_.name = line.substr(0, colon);
  field_.value = colon == std::string_view::npos ? std::string_view()
                                                 : base::trimSpaceTab(line.substr(colon + 1));
}

HeaderFields::HeaderFields(std::initializer_list<HeaderField> fields) { own(fields); }

HeaderFields::HeaderFields(const std::vector<HeaderField>& fields) { own(fields); }

template <typename Fields>
void HeaderFields::own(const Fields& fields) {
  auto lines = std::make_shared<std::string>();
  for (const HeaderField& field : fields)
    lines->append(field.name).append(": ").append(field.value).append("\r\n");
  // The view stays valid when the pointer is moved below, since the string itself stays put, and
  // copies that share ownership keep it alive.
  lines_ = *lines;
  owned_ = std::move(lines);
}

std::optional<HeaderField> Request::findHeader(std::string_view name) const {
  for (const HeaderField& field : headers)
    if (base::equalsIgnoreCase(field.name, name)) return field;
  return std::nullopt;
}

}  // namespace http
