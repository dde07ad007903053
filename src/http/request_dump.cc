// src/http/request_dump.cc
#include "http/request_dump.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"

namespace http {
namespace {

using base::concat;
using base::equalsIgnoreCase;
using base::trimBlanks;

// "content-type" -> "Content-Type". A name holding anything but token characters is left as
// it is.
std::string canonicalHeaderName(std::string_view name) {
  constexpr std::string_view kTokenSpecials = "!#$%&'*+-.^_`|~";
  const bool token = !name.empty() && std::all_of(name.begin(), name.end(), [&](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
           kTokenSpecials.find(c) != std::string_view::npos;
  });
  std::string out(name);
  if (!token) return out;
  // True at the start of the name and after each hyphen, so "x-REQUEST-id" becomes "X-Request-Id".
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    upper = c == '-';
  }
  return out;
}

// Credentials never reach the log: a dump line named after one of these shows only ": *".
bool maskedLine(std::string_view line) {
  // The comparison is case-sensitive, so it relies on formatRequestDump passing names through
  // canonicalHeaderName first, which turns "COOKIE" into "Cookie".
  const std::string_view name = line.substr(0, line.find(':'));
  return name == "Authorization" || name == "Proxy-Authorization" || name == "Cookie";
}

void appendDumpLine(std::string& out, std::string_view line) {
  if (maskedLine(line)) {
    out.append(line.substr(0, line.find(':')));
    out.append(": *");
  } else {
    out.append(line);
  }
  out.append("\r\n");
}

}  // namespace

std::string formatRequestDump(const Request& request) {
  std::string dump;
  appendDumpLine(dump, concat({request.method, " ", request.target, " HTTP/",
                               std::to_string(request.versionMajor), ".",
                               std::to_string(request.versionMinor)}));
  // An absolute-form target already shows the host in the request line.
  if (!request.absoluteFormTarget) {
    const std::optional<HeaderField> host = request.findHeader("Host");
    if (host && !host->value.empty()) appendDumpLine(dump, concat({"Host: ", host->value}));
  }
  std::string codings;
  std::vector<std::pair<std::string, std::string_view>> fields;
  for (const HeaderField& field : request.headers) {
    // Skipped even when no Host line was written above, so the name never turns up among the
    // sorted fields.
    if (equalsIgnoreCase(field.name, "Host")) continue;
    if (equalsIgnoreCase(field.name, "Transfer-Encoding")) {
      // Codings from repeated fields gather in one list and empty items drop out: "gzip, ,chunked"
      // gives "gzip,chunked". Without a further comma the rest becomes empty, which ends the loop.
      for (std::string_view rest = field.value; !rest.empty();) {
        const std::size_t comma = rest.find(',');
        const std::string_view coding = trimBlanks(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        if (coding.empty()) continue;
        if (!codings.empty()) codings.push_back(',');
        codings.append(coding);
      }
      continue;
    }
    // The canonical name is a new string and must be owned, while the value can stay a view
    // because the request outlives this call.
    fields.emplace_back(canonicalHeaderName(field.name), field.value);
  }
  if (!codings.empty()) appendDumpLine(dump, concat({"Transfer-Encoding: ", codings}));
  // Names compare as canonical text, so spellings that differ only in case end up together. The
  // sort must be stable to keep repeated fields in the order received.
  std::stable_sort(fields.begin(), fields.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [name, value] : fields) appendDumpLine(dump, concat({name, ": ", value}));
  dump.append("\r\n");
  return dump;
}

}  // namespace http
