// src/http/http_response.cc
#include "http/http_response.h"

#include <array>
#include <cstdio>
#include <ctime>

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

}  // namespace

HttpResponse::HttpResponse(ResponseChannel& channel, Options options)
    : channel_(channel), options_(options) {}

// Sends nothing: it copies the status line and the fields into head_, where they wait until
// completeHead() adds the framing, which depends on how the body turns out.
void HttpResponse::writeHead(int status, const HeaderList& fields) {
  // The first head wins. This also holds for the implied 200: once writeBody() or finish() has
  // written it, a later status is ignored.
  if (headWritten_) return;
  headWritten_ = true;
  bodiless_ = bodilessStatus(status);
  head_.reserve(256);
  head_.append("HTTP/1.1 ").append(std::to_string(status)).append(" ");
  // For a status without a phrase the line ends in a blank, as in "HTTP/1.1 299 ", which is still
  // well formed.
  head_.append(statusReason(status)).append("\r\n");
  for (const auto& [name, value] : fields) {
    // A 304 stands for a representation the peer has; it describes none itself.
    if (status == 304 && base::equalsIgnoreCase(name, "Content-Type")) continue;
    head_.append(name).append(": ");
    appendFieldValue(head_, value);
    head_.append("\r\n");
  }
}

// Bytes are held while the answer may still be short; the first write that overflows the hold
// settles the framing and sends the head, and later writes go straight out. An error sticks: each
// later call returns it and sends nothing.
boost::system::error_code HttpResponse::writeBody(std::string_view bytes) {
  if (!headWritten_) writeHead(200, {});
  // A body given for a bodiless status is dropped without an error, so the handler need not know
  // the rule.
  if (error_ || bodiless_ || bytes.empty()) return error_;
  if (streaming_) return options_.headRequest ? error_ : sendChunk(bytes, {});
  // The limit is inclusive: with 2000 bytes held, 48 more still fit, while 49 more start
  // streaming.
  if (held_.size() + bytes.size() <= kHeldBodyBytes) {
    held_.append(bytes);
    return {};
  }
  streaming_ = true;
  completeHead(true);
  // HEAD gets the head that a streamed answer would have. head_ keeps its text here, but nothing
  // sends it again: later writes and finish() return early for a streamed HEAD.
  if (options_.headRequest) {
    const std::array<boost::asio::const_buffer, 1> buffers{boost::asio::buffer(head_)};
    error_ = channel_.send(buffers);
  } else {
    // The head and the first piece of the body leave together.
    error_ = sendChunk(held_, bytes);
  }
  // Only after the send, because the buffers point into held_ rather than copy it.
  held_ = std::string();
  return error_;
}

// Call it once, after the last writeBody(). A body that never outgrew the hold leaves here
// together with its head.
void HttpResponse::finish() {
  if (!headWritten_) writeHead(200, {});
  if (error_) return;
  if (!streaming_) {
    // Must run while held_ still has the whole body, whose size becomes Content-Length.
    completeHead(false);
    std::array<boost::asio::const_buffer, 2> buffers{boost::asio::buffer(head_),
                                                     boost::asio::buffer(held_)};
    // Only the bytes are left out for HEAD; Content-Length still counts what the handler wrote.
    if (options_.headRequest || bodiless_) buffers[1] = boost::asio::const_buffer();
    error_ = channel_.send(buffers);
    return;
  }
  // Without chunks there is no end mark to send: an HTTP/1.0 body ends as the connection closes,
  // which completeHead() has arranged.
  if (options_.headRequest || options_.versionMinor == 0) return;
  static constexpr std::string_view kLastChunk = "0\r\n\r\n";
  const std::array<boost::asio::const_buffer, 1> buffers{boost::asio::buffer(kLastChunk)};
  error_ = channel_.send(buffers);
}

void HttpResponse::completeHead(bool streaming) {
  const bool chunked = options_.versionMinor >= 1;
  closeAfter_ = !options_.keepAlive;
  // Has to come before the Connection field is written, since its result can turn a kept
  // connection into a closing one.
  if (channel_.settleRequestBody()) closeAfter_ = true;
  if (streaming && !chunked && !bodiless_) closeAfter_ = true;  // The body ends at the close.
  head_.append("Date: ").append(formatHttpDate(std::chrono::system_clock::now())).append("\r\n");
  // A bodiless answer gets no framing field at all, whereas an empty body under another status
  // gets "Content-Length: 0".
  if (!bodiless_) {
    if (!streaming)
      head_.append("Content-Length: ").append(std::to_string(held_.size())).append("\r\n");
    else if (chunked)
      head_.append("Transfer-Encoding: chunked\r\n");
  }
  // HTTP/1.1 keeps the connection unless told otherwise, so silence is enough there; HTTP/1.0
  // closes by default and must be told to keep it.
  if (closeAfter_)
    head_.append("Connection: close\r\n");
  else if (options_.versionMinor == 0)
    head_.append("Connection: keep-alive\r\n");
  head_.append("\r\n");
}

// Sends `a` and `b` as one piece of the body, after the head when it has not gone out yet.
boost::system::error_code HttpResponse::sendChunk(std::string_view a, std::string_view b) {
  char size[24];
  // The sum must not be zero, as a chunk of size 0 would end the body; writeBody() returns early
  // on empty input. 2000 held bytes and 100 new ones make one chunk headed "834".
  const int n = std::snprintf(size, sizeof size, "%zx\r\n", a.size() + b.size());
  const bool chunked = options_.versionMinor >= 1;
  // In wire order; parts that don't apply stay as empty buffers.
  std::array<boost::asio::const_buffer, 5> buffers{
      boost::asio::buffer(head_),
      chunked ? boost::asio::buffer(size, static_cast<std::size_t>(n))
              : boost::asio::const_buffer(),
      boost::asio::buffer(a), boost::asio::buffer(b),
      chunked ? boost::asio::buffer(std::string_view("\r\n")) : boost::asio::const_buffer()};
  error_ = channel_.send(buffers);
  // Later chunks then send an empty first buffer instead of repeating the head.
  head_.clear();
  return error_;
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
