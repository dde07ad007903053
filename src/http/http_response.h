// src/http/http_response.h
// Frames one answer for the peer: the status line, the engine's fields, "Date", the length or
// the chunked coding and "Connection", then the body, which is held back up to 2048 bytes so
// that a short answer leaves with its length in one write.
#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include "http/response_sink.h"

namespace http {

// What an answer needs of its connection.
class ResponseChannel {
 public:
  virtual ~ResponseChannel() = default;

  // Deals with the request body before the head leaves: reads and drops what the handler left
  // unread, within the connection's allowance. Returns true when the connection must close
  // after this answer.
  virtual bool settleRequestBody() = 0;

  // Writes all of `buffers` to the peer, in one write where the system allows.
  [[nodiscard]] virtual boost::system::error_code send(
      std::span<const boost::asio::const_buffer> buffers) = 0;
};

class HttpResponse final : public ResponseSink {
 public:
  // Bodies up to this size are held back until the handler ends.
  static constexpr std::size_t kHeldBodyBytes = 2048;

  struct Options {
    int versionMinor = 1;      // Of the request: 0 for HTTP/1.0.
    bool headRequest = false;  // HEAD: the head of the answer, never its body.
    bool keepAlive = true;     // The request allows another one on the connection.
  };

  HttpResponse(ResponseChannel& channel, Options options);

  void writeHead(int status, const HeaderList& fields) override;
  [[nodiscard]] boost::system::error_code writeBody(std::string_view bytes) override;

  // Ends the answer: sends the head (200 without fields if none was written) and the held
  // body, or ends a streamed body.
  void finish();

  // After finish(): whether the connection must close (by request, for a body ended by
  // closing, for an unsettled request body, or because writing failed).
  bool closeAfter() const { return closeAfter_ || error_.failed(); }

 private:
  // Settles the request body, then appends the framing fields and the empty line to head_.
  void completeHead(bool streaming);
  boost::system::error_code sendChunk(std::string_view a, std::string_view b);

  ResponseChannel& channel_;
  Options options_;
  bool headWritten_ = false;  // writeHead was called.
  bool streaming_ = false;    // The body outgrew the hold and is sent as it comes.
  bool bodiless_ = false;     // 1xx, 204 or 304.
  bool closeAfter_ = false;
  std::string head_;  // Status line and fields so far.
  std::string held_;  // Body bytes held back.
  boost::system::error_code error_;
};

// The reason phrase of `status` ("Not Found"), or "" for a status without a standard one.
std::string_view statusReason(int status);

// `time` in the HTTP date format: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string formatHttpDate(std::chrono::system_clock::time_point time);

}  // namespace http
