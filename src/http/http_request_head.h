// src/http/http_request_head.h
// Checks a received request head and turns it into a Request, or into the refusal that the
// server answers instead of serving it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/system/error_code.hpp>

#include "http/request.h"

namespace http {

// The request line and the header fields may take 1 MiB; 4 KiB more are read before a head
// that has not ended is refused with 431.
inline constexpr std::size_t kMaxRequestHeadBytes = 1024 * 1024 + 4096;

// An answer the server gives itself, before closing the connection: the status and the text
// of the plain-text body, such as "400 Bad Request: missing required Host header".
struct Refusal {
  int status = 400;
  std::string text;
};

// The "400 Bad Request" refusal, with ": " and `reason` appended unless it is empty.
Refusal badRequest(std::string_view reason);

// What the server itself needs to know of a parsed head.
struct HeadFacts {
  bool keepAlive = false;        // The peer allows another request on this connection.
  bool expectContinue = false;   // An HTTP/1.1 peer waits for "100 Continue" before its body.
  bool optionsAsterisk = false;  // "OPTIONS *": the server answers it itself.
};

// Returns the offset just past the empty line that ends the head at the start of `bytes`
// (a line feed, optionally after a carriage return), searching from `from`; npos while the
// head has not ended.
std::size_t findHeadEnd(std::string_view bytes, std::size_t from);

// Returns the number of empty lines' bytes ("\r\n" or "\n") at the start of `bytes`, which
// precede a request line and are skipped.
std::size_t leadingEmptyLines(std::string_view bytes);

// Checks the version of `requestLine` (without its line end): a well-formed version other
// than HTTP/1.0 and HTTP/1.1 is refused with 505. Other faults are left to the parser.
std::optional<Refusal> checkVersion(std::string_view requestLine);

// Checks a complete raw head for what the parser lets through: line folding.
std::optional<Refusal> checkRawHead(std::string_view head);

// Maps the parser's verdict on a complete head onto the refusal that the peer sees.
Refusal refusalFor(boost::system::error_code ec);

// Checks the parsed head in `request` (method, target, version and header fields, as the
// parser left them), and fills the path, the query and `facts`.
std::optional<Refusal> buildRequest(Request& request, HeadFacts& facts);

// Percent-decodes `text` into `out`; false for a "%" without two hexadecimal digits.
bool percentDecode(std::string_view text, std::string& out);

}  // namespace http
