// src/http/http_connection.cc
#include "http/http_connection.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <limits>
#include <stdexcept>

#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>

#include "log/stack_trace.h"

namespace http {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

constexpr std::size_t kReadBytes = 16 * 1024;  // Asked of the socket per read.
constexpr std::size_t kMaxDrainBytes = 1024 * 1024;
constexpr std::chrono::milliseconds kDrainTime{500};

std::string_view viewOf(const boost::beast::flat_buffer& buffer) {
  return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

}  // namespace

std::string formatEndpoint(const asio::ip::tcp::endpoint& endpoint) {
  const std::string address = endpoint.address().to_string();
  const std::string port = std::to_string(endpoint.port());
  return endpoint.address().is_v6() ? "[" + address + "]:" + port : address + ":" + port;
}

HttpConnection::HttpConnection(asio::ip::tcp::socket socket, RequestHandler& handler,
                               const logs::Console& console)
    : socket_(std::move(socket)), handler_(handler), console_(console) {}

void HttpConnection::run() {
  // Whatever escapes the loop (a parser's exception, an allocation failure) ends this
  // connection alone, never the process.
  try {
    serveConnection();
  } catch (const std::exception& e) {
    reportPanic(e.what());
  } catch (...) {
    reportPanic("unknown failure");
  }
}

void HttpConnection::serveConnection() {
  boost::system::error_code ec;
  const auto peer = socket_.remote_endpoint(ec);
  if (ec) return;  // Gone before its first byte.
  remoteAddress_ = formatEndpoint(peer);
  for (;;) {
    switch (readHead()) {
      case HeadOutcome::kGone:
        return;
      case HeadOutcome::kRefused:
        refuse(refusal_);
        return;
      case HeadOutcome::kRequest:
        if (!serveRequest()) {
          closeGracefully();
          return;
        }
    }
  }
}

HttpConnection::HeadOutcome HttpConnection::readHead() {
  continueSent_ = false;
  bodyError_.clear();

  std::size_t scanned = 0;
  bool versionChecked = false;
  std::size_t headSize = 0;
  for (;;) {
    std::string_view data = viewOf(buffer_);
    if (scanned == 0) {
      if (const std::size_t blank = leadingEmptyLines(data); blank > 0) {
        buffer_.consume(blank);
        continue;
      }
    }
    if (!versionChecked) {
      if (const std::size_t eol = data.find('\n'); eol != std::string_view::npos) {
        versionChecked = true;
        if (auto refusal = checkVersion(data.substr(0, eol))) {
          refusal_ = std::move(*refusal);
          return HeadOutcome::kRefused;
        }
      }
    }
    const std::string_view window = data.substr(0, kMaxRequestHeadBytes);
    headSize = findHeadEnd(window, scanned);
    if (headSize != std::string_view::npos) break;
    if (data.size() >= kMaxRequestHeadBytes) {
      refusal_ = refusalFor(http::error::header_limit);
      return HeadOutcome::kRefused;
    }
    scanned = data.size() >= 2 ? data.size() - 2 : 0;
    boost::system::error_code ec;
    const std::size_t n = socket_.read_some(buffer_.prepare(kReadBytes), ec);
    if (ec) return HeadOutcome::kGone;  // Idle close, or gone mid-head: nobody to answer.
    buffer_.commit(n);
  }

  // The head moves out of the receive buffer, which later reads of the body may shift, into
  // a string of its own that the request's views can point into.
  head_.assign(viewOf(buffer_).substr(0, headSize));
  buffer_.consume(headSize);
  if (auto refusal = checkRawHead(head_)) {
    refusal_ = std::move(*refusal);
    return HeadOutcome::kRefused;
  }
  parser_.emplace(head_, request_);
  // The head is handed over only once it is complete, so the parser's own limit never bites.
  parser_->header_limit(std::numeric_limits<std::uint32_t>::max());
  parser_->body_limit(boost::none);
  boost::system::error_code ec;
  const std::size_t used = parser_->put(asio::buffer(head_), ec);
  if (ec || used != headSize || !parser_->is_header_done()) {
    refusal_ = refusalFor(ec);
    return HeadOutcome::kRefused;
  }
  if (auto refusal = buildRequest(request_, facts_)) {
    refusal_ = std::move(*refusal);
    return HeadOutcome::kRefused;
  }
  request_.remoteAddress = remoteAddress_;
  request_.body = this;
  return HeadOutcome::kRequest;
}

bool HttpConnection::serveRequest() {
  HttpResponse response(*this, {.versionMinor = request_.versionMinor,
                                .headRequest = request_.method == "HEAD",
                                .keepAlive = facts_.keepAlive});
  if (!facts_.optionsAsterisk) {
    try {
      handler_.serve(request_, response);
    } catch (const std::exception& e) {
      reportPanic(e.what());
      return false;
    } catch (...) {
      reportPanic("unknown failure");
      return false;
    }
  }
  response.finish();
  if (request_.rawQuery.find(';') != std::string_view::npos)
    console_.serverLog(
        "http: a request query holds \";\", which does not separate query parameters here; "
        "only \"&\" does");
  return !response.closeAfter();
}

void HttpConnection::refuse(const Refusal& refusal) {
  const std::string head = "HTTP/1.1 " + std::to_string(refusal.status) + " " +
                           std::string(statusReason(refusal.status)) +
                           "\r\nContent-Type: text/plain; charset=utf-8\r\n"
                           "Connection: close\r\n\r\n";
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(refusal.text)};
  (void)send(buffers);
  closeGracefully();
}

void HttpConnection::reportPanic(std::string_view what) {
  console_.serverLog("http: panic serving " + remoteAddress_ + ": " + std::string(what) + "\n" +
                     logs::StackTrace::capture().format());
}

void HttpConnection::closeGracefully() {
  boost::system::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  scratch_.resize(kReadBytes);
  const auto deadline = std::chrono::steady_clock::now() + kDrainTime;
  std::size_t drained = 0;
  while (!ec && drained < kMaxDrainBytes) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pfd{socket_.native_handle(), POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::recv(socket_.native_handle(), scratch_.data(), scratch_.size(), 0);
    if (n <= 0) break;
    drained += static_cast<std::size_t>(n);
  }
}

bool HttpConnection::settleRequestBody() {
  if (bodyError_) return true;  // What remains on the wire cannot be told from a request.
  if (parser_->is_done()) return false;
  // The peer waits for our word before it sends the body, or sends it after a while of its
  // own: what comes next on the wire cannot be known.
  if (facts_.expectContinue && !continueSent_) {
    // Nor may an interim answer follow the final head: the body is given up.
    bodyError_ = asio::error::operation_aborted;
    return true;
  }
  if (const auto left = parser_->content_length_remaining(); left && *left > kMaxDiscardedBodyBytes)
    return true;
  scratch_.resize(kReadBytes);
  std::size_t budget = kMaxDiscardedBodyBytes;
  boost::system::error_code ec;
  while (budget > 0) {
    const std::size_t n = read(std::span(scratch_.data(), std::min(scratch_.size(), budget)), ec);
    if (ec) return true;
    if (n == 0) return false;
    budget -= n;
  }
  // The allowance is used up: only the body's end may follow.
  char extra;
  const std::size_t n = read(std::span(&extra, 1), ec);
  return ec || n > 0;
}

boost::system::error_code HttpConnection::send(std::span<const asio::const_buffer> buffers) {
  // Asio sends with MSG_NOSIGNAL: a peer that has gone yields an error, never SIGPIPE.
  boost::system::error_code ec;
  asio::write(socket_, buffers, ec);
  return ec;
}

std::size_t HttpConnection::read(std::span<char> buffer, boost::system::error_code& ec) {
  ec.clear();
  if (bodyError_) {
    ec = bodyError_;
    return 0;
  }
  if (parser_->is_done() || buffer.empty()) return 0;
  if (facts_.expectContinue && !continueSent_) {
    continueSent_ = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    const std::array<asio::const_buffer, 1> buffers{asio::buffer(kContinue)};
    if (const auto failure = send(buffers)) {
      bodyError_ = ec = failure;
      return 0;
    }
  }
  parser_->setBodyBuffer(buffer);
  for (;;) {
    bool needMore = buffer_.size() == 0;
    if (!needMore) {
      boost::system::error_code parsed;
      buffer_.consume(parser_->put(buffer_.data(), parsed));
      if (parsed == http::error::need_more) {
        needMore = true;
      } else if (parsed && parsed != http::error::need_buffer) {
        bodyError_ = ec = parsed;
        return 0;
      }
      const std::size_t got = buffer.size() - parser_->bodyBufferLeft();
      if (got > 0 || parser_->is_done()) {
        parser_->setBodyBuffer({});
        return got;
      }
      needMore = needMore || buffer_.size() == 0;
    }
    if (needMore) {
      // The parser holds a chunk's size line or the trailer whole before it goes on: bound
      // them as a head is bounded, so that a peer cannot make it buffer without end.
      if (buffer_.size() >= kMaxRequestHeadBytes) {
        bodyError_ = ec = http::error::header_limit;
        return 0;
      }
      boost::system::error_code received;
      const std::size_t n = socket_.read_some(buffer_.prepare(kReadBytes), received);
      if (received) {
        // A peer that ends the stream inside the body leaves it short.
        bodyError_ = ec = received == asio::error::eof ? http::error::partial_message : received;
        return 0;
      }
      buffer_.commit(n);
    }
  }
}

}  // namespace http
