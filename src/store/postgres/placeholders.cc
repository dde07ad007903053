// src/store/postgres/placeholders.cc
#include "store/postgres/placeholders.h"

namespace store::postgres {

std::string numberPlaceholders(std::string_view sql, int* count) {
  std::string out;
  out.reserve(sql.size() + 8);
  int next = 1;
  std::size_t i = 0;
  // Copies up to and including the next `close` after i; the rest of the text when none.
  const auto copyThrough = [&](std::string_view close) {
    const std::size_t end = sql.find(close, i);
    const std::size_t stop = end == std::string_view::npos ? sql.size() : end + close.size();
    out.append(sql.substr(i, stop - i));
    i = stop;
  };
  while (i < sql.size()) {
    const char c = sql[i];
    if (c == '\'' || c == '"') {
      // A doubled quote inside is two quoted runs back to back, which this reads alike.
      out += c;
      ++i;
      copyThrough(std::string_view(&c, 1));
    } else if (sql.substr(i, 2) == "--") {
      copyThrough("\n");
    } else if (sql.substr(i, 2) == "/*") {
      copyThrough("*/");
    } else if (c == '?') {
      out += '$';
      out += std::to_string(next++);
      ++i;
    } else {
      out += c;
      ++i;
    }
  }
  if (count != nullptr) *count = next - 1;
  return out;
}

}  // namespace store::postgres
