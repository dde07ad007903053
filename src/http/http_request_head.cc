// src/http/http_request_head.cc
#include "http/http_request_head.h"

#include <boost/beast/http/error.hpp>

#include "base/text.h"

namespace http {
namespace {

namespace http = boost::beast::http;

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Calls `visit` with each non-empty element of a comma-separated field value, trimmed.
template <typename Visit>
void forEachToken(std::string_view value, Visit visit) {
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    const std::string_view token = base::trimSpaceTab(value.substr(0, comma));
    if (!token.empty()) visit(token);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

// A Host value is an authority: a registered name, an IPv4 address or a bracketed IPv6
// literal, and an optional port. Anything outside those characters cannot name a host.
bool validHost(std::string_view host) {
  for (const char c : host) {
    if (isAlpha(c) || isDigit(c)) continue;
    if (std::string_view("-._~!$&'()*+,;=:[]%").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// Splits the target into path and query and decodes the path. Origin form ("/p?q") for every
// method, "*" for OPTIONS only, authority form ("host:port") for CONNECT only, and absolute
// form ("scheme://authority/p?q") for every method.
std::optional<Refusal> parseTarget(std::string_view method, std::string_view target,
                                   Request& request) {
  const Refusal invalid = badRequest("invalid request target");
  request.absoluteFormTarget = false;
  request.rawQuery = {};
  request.path.clear();
  if (target == "*") {
    if (method != "OPTIONS") return invalid;
    request.path.push_back('*');  // Cleared above.
    return std::nullopt;
  }
  std::string_view rest = target;
  if (target.empty() || target.front() != '/') {
    if (method == "CONNECT") return std::nullopt;  // Authority form: no path, no query.
    std::size_t i = 0;
    while (i < rest.size() && (isAlpha(rest[i]) || (i > 0 && (isDigit(rest[i]) || rest[i] == '+' ||
                                                              rest[i] == '-' || rest[i] == '.'))))
      ++i;
    if (i == 0 || rest.substr(i, 3) != "://") return invalid;
    rest.remove_prefix(i + 3);
    rest.remove_prefix(std::min(rest.find_first_of("/?"), rest.size()));
    request.absoluteFormTarget = true;
  }
  const std::size_t question = rest.find('?');
  std::string_view path = rest.substr(0, question);
  if (question != std::string_view::npos) request.rawQuery = rest.substr(question + 1);
  if (path.empty()) path = "/";
  if (!percentDecode(path, request.path)) return badRequest("invalid escape in request target");
  return std::nullopt;
}

// Framing of the body: at most one of Content-Length (the parser has checked its syntax and
// agreement) and Transfer-Encoding, whose only coding served is "chunked", once.
std::optional<Refusal> checkFraming(const HeaderFields& headers) {
  bool hasLength = false;
  bool hasCoding = false;
  int chunked = 0;
  bool unknown = false;
  for (const HeaderField& field : headers) {
    if (base::equalsIgnoreCase(field.name, "Content-Length")) hasLength = true;
    if (!base::equalsIgnoreCase(field.name, "Transfer-Encoding")) continue;
    hasCoding = true;
    forEachToken(field.value, [&](std::string_view token) {
      if (base::equalsIgnoreCase(token, "chunked"))
        ++chunked;
      else
        unknown = true;
    });
  }
  if (!hasCoding) return std::nullopt;
  if (hasLength) return badRequest("both Content-Length and Transfer-Encoding");
  if (unknown) return Refusal{501, "Unsupported transfer encoding"};
  if (chunked != 1) return badRequest("invalid Transfer-Encoding");
  return std::nullopt;
}

}  // namespace

Refusal badRequest(std::string_view reason) {
  Refusal refusal{400, "400 Bad Request"};
  if (!reason.empty()) refusal.text.append(": ").append(reason);
  return refusal;
}

std::size_t findHeadEnd(std::string_view bytes, std::size_t from) {
  for (std::size_t i = bytes.find('\n', from); i != std::string_view::npos;
       i = bytes.find('\n', i + 1)) {
    if (i + 1 < bytes.size() && bytes[i + 1] == '\n') return i + 2;
    if (i + 2 < bytes.size() && bytes[i + 1] == '\r' && bytes[i + 2] == '\n') return i + 3;
  }
  return std::string_view::npos;
}

std::size_t leadingEmptyLines(std::string_view bytes) {
  std::size_t n = 0;
  for (;;) {
    if (bytes.substr(n, 2) == "\r\n")
      n += 2;
    else if (bytes.substr(n, 1) == "\n")
      n += 1;
    else
      return n;
  }
}

std::optional<Refusal> checkVersion(std::string_view requestLine) {
  if (!requestLine.empty() && requestLine.back() == '\r') requestLine.remove_suffix(1);
  const std::size_t blank = requestLine.rfind(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  const std::string_view version = requestLine.substr(blank + 1);
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || !isDigit(version[5]) ||
      version[6] != '.' || !isDigit(version[7]))
    return std::nullopt;
  if (version == "HTTP/1.0" || version == "HTTP/1.1") return std::nullopt;
  return Refusal{505, "505 HTTP Version Not Supported"};
}

std::optional<Refusal> checkRawHead(std::string_view head) {
  // A field line that starts with a blank continues the previous one: obsolete, and refused
  // rather than joined, since intermediaries disagree on how to join it.
  for (std::size_t i = head.find('\n'); i != std::string_view::npos && i + 1 < head.size();
       i = head.find('\n', i + 1)) {
    if (head[i + 1] == ' ' || head[i + 1] == '\t') return badRequest("obsolete line folding");
  }
  return std::nullopt;
}

Refusal refusalFor(boost::system::error_code ec) {
  using http::error;
  if (ec == error::header_limit || ec == error::buffer_overflow)
    return Refusal{431, "431 Request Header Fields Too Large"};
  if (ec == error::bad_method) return badRequest("invalid method");
  if (ec == error::bad_target) return badRequest("invalid request target");
  if (ec == error::bad_version) return badRequest("malformed request line");
  if (ec == error::bad_line_ending) return badRequest("malformed line ending");
  if (ec == error::bad_field) return badRequest("invalid header field name");
  if (ec == error::bad_value) return badRequest("invalid header field value");
  if (ec == error::bad_content_length || ec == error::multiple_content_length)
    return badRequest("invalid Content-Length");
  if (ec == error::bad_transfer_encoding) return badRequest("invalid Transfer-Encoding");
  if (ec == error::bad_obs_fold) return badRequest("obsolete line folding");
  return badRequest("");
}

std::optional<Refusal> buildRequest(Request& request, HeadFacts& facts) {
  int hosts = 0;
  bool close = false;
  bool keepAlive = false;
  facts = HeadFacts{};
  for (const HeaderField& field : request.headers) {
    const std::string_view name = field.name;
    const std::string_view value = field.value;
    if (base::equalsIgnoreCase(name, "Host")) {
      ++hosts;
      if (!validHost(value)) return badRequest("malformed Host header");
    } else if (base::equalsIgnoreCase(name, "Connection")) {
      forEachToken(value, [&](std::string_view token) {
        close = close || base::equalsIgnoreCase(token, "close");
        keepAlive = keepAlive || base::equalsIgnoreCase(token, "keep-alive");
      });
    } else if (base::equalsIgnoreCase(name, "Expect")) {
      facts.expectContinue = base::equalsIgnoreCase(value, "100-continue");
    }
  }
  const bool http11 = request.versionMinor >= 1;
  if (hosts > 1) return badRequest("too many Host headers");
  if (hosts == 0 && http11) return badRequest("missing required Host header");
  if (auto refusal = parseTarget(request.method, request.target, request)) return refusal;
  if (auto refusal = checkFraming(request.headers)) return refusal;

  // A chunked body in an HTTP/1.0 request is framing that a 1.0 intermediary does not know:
  // what follows it cannot be trusted to be the next request, so the connection ends.
  const bool chunked10 = !http11 && request.findHeader("Transfer-Encoding").has_value();
  facts.keepAlive = !close && (http11 || keepAlive) && !chunked10;
  facts.expectContinue = facts.expectContinue && http11;
  facts.optionsAsterisk = request.method == "OPTIONS" && request.target == "*";
  return std::nullopt;
}

bool percentDecode(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    const int high = i + 1 < text.size() ? hexValue(text[i + 1]) : -1;
    const int low = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
    if (high < 0 || low < 0) return false;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return true;
}

}  // namespace http
