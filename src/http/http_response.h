// src/http/http_response.h
// An answer as the engine gave it, and its framing for the peer: the status line, the
// engine's fields, "Date", the length or the chunked coding and "Connection", then the body.
// A body of up to kHeldBodyBytes leaves with its length; a longer one in chunks cut where
// the engine's writes took it past that size and after each write from then on.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/system/error_code.hpp>

#include "http/byte_buffer.h"
#include "http/response_sink.h"

namespace http {

// Bodies up to this size leave with "Content-Length"; longer ones are chunked for HTTP/1.1
// and ended by closing for HTTP/1.0.
inline constexpr std::size_t kHeldBodyBytes = 2048;

// What framing needs of the request and of its connection.
struct FramingOptions {
  int versionMinor = 1;        // Of the request: 0 for HTTP/1.0.
  bool headRequest = false;    // HEAD: the head of the answer, never its body.
  bool keepAlive = true;       // The request allows another one on the connection.
  bool bodyUnsettled = false;  // What is left of the request body cannot be told from a
                               // request: the connection closes after this answer.
  std::string_view date{};     // The "Date" value (formatHttpDate).
};

class RecordedAnswer;

// Appends `answer`, framed for `options`, to `out`: a 200 with no fields where no head was
// written; no body for 1xx, 204 or 304, no "Content-Type" for 304; the head alone for HEAD.
// Returns whether the connection must close after it (by request, for an unsettled request
// body, or for a body that ends at the close). Gives each piece back as it is framed and
// leaves `answer` empty but for what whenWritten was given.
[[nodiscard]] bool frameAnswer(RecordedAnswer& answer, const FramingOptions& options,
                               ByteBuffer& out);

// The engine's answer to one request, kept whole until the connection frames it: the head
// and each piece of the body as it was written, so that framing cuts the chunks where the
// writes fell. Written by one thread at a time; framed on the connection's loop.
class RecordedAnswer final : public ResponseSink {
 public:
  void writeHead(int status, const HeaderList& fields) override;
  [[nodiscard]] boost::system::error_code writeBody(std::string_view bytes) override;
  bool rewriteBodiless(int status) override;
  bool streamed() const override;
  void whenWritten(std::function<void(boost::system::error_code)> written) override;

  // What whenWritten was given, for the connection to call once the answer has been written
  // or given up; null if none.
  std::function<void(boost::system::error_code)> takeWhenWritten() {
    return std::exchange(written_, nullptr);
  }

 private:
  friend bool frameAnswer(RecordedAnswer& answer, const FramingOptions& options, ByteBuffer& out);

  std::optional<int> status_;  // Set once the head has been written.
  HeaderList fields_;
  std::vector<std::string> pieces_;
  std::size_t bodyBytes_ = 0;
  std::function<void(boost::system::error_code)> written_;
};

// The reason phrase of `status` ("Not Found"), or "" for a status without a standard one.
std::string_view statusReason(int status);

// `time` in the HTTP date format: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string formatHttpDate(std::chrono::system_clock::time_point time);

}  // namespace http
