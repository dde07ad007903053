// src/http/http_response.cc
#include "http/http_response.h"

#include <cstdio>
#include <ctime>
#include <span>
#include <utility>

#include "base/second_text.h"
#include "base/text.h"

namespace http {
namespace {

// Each carriage return or line feed becomes one blank, so the length stays the same: "a\r\nb" goes
// out as "a", two blanks, "b". Other bytes pass unchanged.
void appendFieldValue(std::string& out, std::string_view value) {
  // A line break inside a value would end the field early and let the rest pass for fields
  // of the engine's choosing; it goes out as a blank.
  for (const char c : value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

// Appends `pieces`, `size` bytes in all, as one chunk of a chunked body, or as they are;
// gives each piece back once appended, so that a long answer is not held twice.
void appendChunk(ByteBuffer& out, bool chunked, std::size_t size, std::span<std::string> pieces) {
  if (chunked) {
    char line[24];
    const int n = std::snprintf(line, sizeof line, "%zx\r\n", size);
    out.append(std::string_view(line, static_cast<std::size_t>(n)));
  }
  for (std::string& piece : pieces) {
    out.append(piece);
    std::string().swap(piece);
  }
  if (chunked) out.append("\r\n");
}

}  // namespace

void RecordedAnswer::writeHead(int status, const HeaderList& fields) {
  if (status_) return;
  status_ = status;
  fields_ = fields;
}

boost::system::error_code RecordedAnswer::writeBody(std::string_view bytes) {
  if (!status_) writeHead(200, {});
  pieces_.emplace_back(bytes);
  bodyBytes_ += bytes.size();
  return {};
}

bool RecordedAnswer::rewriteBodiless(int status) {
  status_ = status;
  pieces_.clear();
  bodyBytes_ = 0;
  return true;
}

bool RecordedAnswer::streamed() const {
  return status_ && !bodilessStatus(*status_) && bodyBytes_ > kHeldBodyBytes;
}

void RecordedAnswer::whenWritten(std::function<void(boost::system::error_code)> written) {
  written_ = std::move(written);
}

bool frameAnswer(RecordedAnswer& answer, const FramingOptions& options, ByteBuffer& out) {
  const int status = answer.status_.value_or(200);
  const bool bodiless = bodilessStatus(status);
  std::vector<std::string>& pieces = answer.pieces_;
  const std::size_t bodyBytes = bodiless ? 0 : answer.bodyBytes_;
  const bool chunked = options.versionMinor >= 1;
  const bool streamed = bodyBytes > kHeldBodyBytes;
  // A streamed body for HTTP/1.0 has no length to end it: the close does.
  const bool closeAfter = !options.keepAlive || options.bodyUnsettled || (streamed && !chunked);

  std::string head;
  head.reserve(256);
  head.append("HTTP/1.1 ").append(std::to_string(status)).append(" ");
  head.append(statusReason(status)).append("\r\n");
  for (const auto& [name, value] : answer.fields_) {
    // A 304 stands for a representation the peer has; it describes none itself.
    if (status == 304 && base::equalsIgnoreCase(name, "Content-Type")) continue;
    head.append(name).append(": ");
    appendFieldValue(head, value);
    head.append("\r\n");
  }
  head.append("Date: ").append(options.date).append("\r\n");
  if (!bodiless) {
    if (!streamed)
      head.append("Content-Length: ").append(std::to_string(bodyBytes)).append("\r\n");
    else if (chunked)
      head.append("Transfer-Encoding: chunked\r\n");
  }
  if (closeAfter)
    head.append("Connection: close\r\n");
  else if (options.versionMinor == 0)
    head.append("Connection: keep-alive\r\n");
  head.append("\r\n");
  out.append(head);

  if (!options.headRequest && bodyBytes > 0) {
    // The first chunk holds what was written until the body outgrew kHeldBodyBytes, the
    // write that took it past included; each later write is a chunk of its own. An empty
    // write is no chunk: it would end the body.
    std::size_t next = 0;
    std::size_t firstChunk = 0;
    if (streamed) {
      while (firstChunk + pieces[next].size() <= kHeldBodyBytes)
        firstChunk += pieces[next++].size();
      firstChunk += pieces[next++].size();
    } else {
      firstChunk = bodyBytes;
      next = pieces.size();
    }
    appendChunk(out, chunked && streamed, firstChunk, std::span(pieces).first(next));
    for (std::string& piece : std::span(pieces).subspan(next))
      if (!piece.empty()) appendChunk(out, chunked, piece.size(), std::span(&piece, 1));
    if (streamed && chunked) out.append("0\r\n\r\n");
  }

  // Nothing is kept for the next answer: an idle connection holds no memory here.
  answer.status_.reset();
  HeaderList().swap(answer.fields_);
  std::vector<std::string>().swap(pieces);
  answer.bodyBytes_ = 0;
  return closeAfter;
}

std::string_view statusReason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      // Not an error: writeHead() sends such a status with its number alone.
      return "";
  }
}

std::string formatHttpDate(std::chrono::system_clock::time_point time) {
  // Fixed English names: the format is the protocol's, whatever the process locale says.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Every answer carries one, the same for a whole second.
  thread_local base::SecondText last;
  const std::time_t t = std::chrono::system_clock::to_time_t(time);
  // The cached text is per thread, so loops on different threads share nothing and need no lock.
  return last.of(t, [t] {
    std::tm tm{};
    // Fills a local struct, where plain gmtime() would use one shared by all threads.
    gmtime_r(&t, &tm);
    char text[40];
    // tm_wday and tm_mon count from 0, so they index the tables directly; tm_year counts from
    // 1900, so 94 prints as 1994. A four-digit year gives 29 characters.
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                  tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    return std::string(text);
  });
}

}  // namespace http
