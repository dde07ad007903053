// src/http/http_connection.h
// Serves the requests of one accepted connection, one after another, with blocking I/O on
// the calling thread, until the peer leaves or an answer ends the connection.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "http/http_request_head.h"
#include "http/http_request_parser.h"
#include "http/http_response.h"
#include "http/request.h"
#include "http/response_sink.h"
#include "log/console.h"

namespace http {

// "ip:port", or "[ipv6]:port": how addresses appear in requests and diagnostics.
std::string formatEndpoint(const boost::asio::ip::tcp::endpoint& endpoint);

class HttpConnection final : private ResponseChannel, private base::BodyReader {
 public:
  // Of a request body that the handler left unread, this much is read and dropped so that
  // the connection can go on; with more left, the connection closes after the answer.
  static constexpr std::size_t kMaxDiscardedBodyBytes = 256 * 1024;

  HttpConnection(boost::asio::ip::tcp::socket socket, RequestHandler& handler,
                 const logs::Console& console);

  // Serves requests until the connection ends; the socket is closed when this object goes.
  // Never throws: a failure out of the handler or the loop is logged and ends only this
  // connection.
  void run();

 private:
  enum class HeadOutcome { kRequest, kGone, kRefused };

  // The request loop behind run().
  void serveConnection();

  // Reads and checks the next request head into request_ and facts_, or the refusal_.
  HeadOutcome readHead();
  // Serves request_; false when the connection must close.
  bool serveRequest();
  void refuse(const Refusal& refusal);
  void reportPanic(std::string_view what);
  // Ends our side, then reads what the peer still sends for a moment, so that unread bytes
  // do not turn the close into a reset that could destroy the answer in flight.
  void closeGracefully();

  // ResponseChannel:
  bool settleRequestBody() override;
  boost::system::error_code send(std::span<const boost::asio::const_buffer> buffers) override;

  // BodyReader: the body of request_, parsed from buffer_ and the socket as asked for.
  std::size_t read(std::span<char> buffer, boost::system::error_code& ec) override;

  boost::asio::ip::tcp::socket socket_;
  RequestHandler& handler_;
  const logs::Console& console_;
  std::string remoteAddress_;
  boost::beast::flat_buffer buffer_;  // Received bytes not parsed yet: pipelined requests too.
  std::string head_;  // The current request's head, which request_'s views point into.
  std::optional<RequestParser> parser_;
  Request request_;  // Reused, so that its header vector keeps its capacity.
  HeadFacts facts_;
  Refusal refusal_;
  bool continueSent_ = false;
  boost::system::error_code bodyError_;  // Sticky: the body cannot be read further.
  std::vector<char> scratch_;            // Drained and discarded bytes.
};

}  // namespace http
