// src/http/http_connection.cc
#include "http/http_connection.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <chrono>
#include <cstring>
#include <exception>
#include <limits>
#include <utility>

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>

#include "json/json_decoder.h"
#include "log/stack_trace.h"
#include "metrics/tally_metrics.h"

namespace http {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr bool isJsonBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::string formatEndpoint(const tcp::endpoint& endpoint) {
  const std::string address = endpoint.address().to_string();
  const std::string port = std::to_string(endpoint.port());
  return endpoint.address().is_v6() ? "[" + address + "]:" + port : address + ":" + port;
}

void FramedBody::reset(std::string_view bytes, boost::system::error_code end) {
  bytes_ = bytes;
  end_ = end;
}

std::size_t FramedBody::read(std::span<char> buffer, boost::system::error_code& ec) {
  ec.clear();
  if (buffer.empty()) return 0;
  if (bytes_.empty()) {
    ec = end_;
    return 0;
  }
  const std::size_t n = std::min(buffer.size(), bytes_.size());
  std::memcpy(buffer.data(), bytes_.data(), n);
  bytes_.remove_prefix(n);
  return n;
}

HttpConnection::HttpConnection(EventLoop& loop, tcp::socket socket, RequestHandler& handler,
                               const logs::Console& console,
                               std::function<void(HttpConnection&)> closed)
    : loop_(loop),
      socket_(std::move(socket)),
      handler_(handler),
      console_(console),
      closed_(std::move(closed)) {}

HttpConnection::~HttpConnection() { loop_.memory().budget().give(charged_); }

void HttpConnection::start() {
  guarded([this] {
    boost::system::error_code ec;
    const auto peer = socket_.remote_endpoint(ec);
    if (ec) {
      finish();  // Gone before its first byte.
      return;
    }
    remoteAddress_ = formatEndpoint(peer);
    socket_.non_blocking(true, ec);
    beginRequest();
    readHead();
  });
}

void HttpConnection::abort() { finish(); }

void HttpConnection::guarded(const std::function<void()>& step) {
  // Whatever escapes a step (a parser's exception, an allocation failure) ends this
  // connection alone, never the loop or the process.
  try {
    step();
  } catch (const std::exception& e) {
    reportPanic(e.what());
    finish();
  } catch (...) {
    reportPanic("unknown failure");
    finish();
  }
}

void HttpConnection::beginRequest() {
  parser_.reset();
  // Between requests a connection holds no buffer but the bytes already received.
  head_.release();
  headView_ = {};
  request_.path = std::string();
  plan_ = {};
  headScanned_ = 0;
  versionChecked_ = false;
  continueSent_ = false;
  bodyError_.clear();
  framed_.release();
  if (received().empty()) {
    recv_.release();
    recvStart_ = 0;
  }
  account();
  scannedAt_ = 0;
  quietScanDelay_ = kConnectionOptions.firstQuietScan;
  framedCut_ = false;
  panicked_ = false;
}

std::size_t HttpConnection::held() const {
  // A short path lives inside the string itself.
  const std::size_t path = request_.path.capacity();
  return recv_.capacity() + head_.capacity() + framed_.capacity() + out_.capacity() +
         (path > std::string().capacity() ? path : 0);
}

void HttpConnection::account() {
  MemoryBudget& budget = loop_.memory().budget();
  const std::size_t now = held();
  if (now > charged_)
    budget.take(now - charged_);
  else if (now < charged_)
    budget.give(charged_ - now);
  charged_ = now;
}

void HttpConnection::consume(std::size_t n) {
  recvStart_ += n;
  if (recvStart_ == recv_.size()) {
    recv_.clear();
    recvStart_ = 0;
  }
}

void HttpConnection::receive() {
  // Waiting for readiness rather than reading into a buffer of its own: an idle connection
  // holds no buffer while it waits.
  account();
  const ReadWait::Ticket ticket = readWait_.start();
  socket_.async_wait(
      tcp::socket::wait_read,
      asio::bind_allocator(HandlerAllocator<void>(socketWait_),
                           [this, self = shared_from_this(), ticket](boost::system::error_code ec) {
                             guarded([&] {
                               if (!readWait_.complete(ticket) || ended()) return;
                               readReady(ec);
                             });
                           }));
}

void HttpConnection::readReady(boost::system::error_code ec) {
  if (!ec) {
    const std::span<char> buffer = loop_.readBuffer();
    const std::size_t allowed = loop_.memory().allowance(*this, held(), buffer.size());
    if (allowed == 0) {
      // The peer's bytes stay in the socket, which holds the peer back, until memory frees.
      pausedSelf_ = shared_from_this();
      loop_.memory().wait(*this);
      return;
    }
    const std::size_t n = socket_.read_some(asio::buffer(buffer.data(), allowed), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      receive();
      return;
    }
    if (!ec) {
      if (recvStart_ > 0) {
        recv_.erasePrefix(recvStart_);
        recvStart_ = 0;
      }
      recv_.append(std::string_view(buffer.data(), n));
      account();
      proceed();
      return;
    }
  }
  if (phase_ == Phase::kReadingHead) {
    finish();  // Idle close, or gone mid-head: nobody to answer.
    return;
  }
  // A peer that ends the stream inside the body leaves it short.
  bodyError_ = ec == asio::error::eof ? http::error::partial_message : ec;
  proceed();
}

void HttpConnection::proceed() {
  switch (phase_) {
    case Phase::kReadingHead:
      readHead();
      return;
    case Phase::kReadingBody:
      frameBody();
      return;
    case Phase::kSettling:
      discard();
      return;
    default:
      assert(false && "no read is waited for in this phase");
  }
}

void HttpConnection::memoryFreed() {
  const std::shared_ptr<HttpConnection> self = std::move(pausedSelf_);
  guarded([&] {
    if (ended()) return;
    readReady({});
  });
}

void HttpConnection::readHead() {
  switch (parseHead()) {
    case HeadOutcome::kNeedMore:
      receive();
      return;
    case HeadOutcome::kRefused:
      refuse(refusal_);
      return;
    case HeadOutcome::kRequest:
      break;
  }
  headTime_ = std::chrono::steady_clock::now();
  plan_ = facts_.optionsAsterisk ? ServePlan::onLoop(BodyUse::kNone) : handler_.plan(request_);
  phase_ = Phase::kReadingBody;
  frameBody();
}

HttpConnection::HeadOutcome HttpConnection::parseHead() {
  std::size_t headSize = 0;
  for (;;) {
    const std::string_view data = received();
    if (headScanned_ == 0) {
      if (const std::size_t blank = leadingEmptyLines(data); blank > 0) {
        consume(blank);
        continue;
      }
    }
    if (!versionChecked_) {
      if (const std::size_t eol = data.find('\n'); eol != std::string_view::npos) {
        versionChecked_ = true;
        if (auto refusal = checkVersion(data.substr(0, eol))) {
          refusal_ = std::move(*refusal);
          return HeadOutcome::kRefused;
        }
      }
    }
    const std::string_view window = data.substr(0, kMaxRequestHeadBytes);
    headSize = findHeadEnd(window, headScanned_);
    if (headSize != std::string_view::npos) break;
    if (data.size() >= kMaxRequestHeadBytes) {
      refusal_ = refusalFor(http::error::header_limit);
      return HeadOutcome::kRefused;
    }
    headScanned_ = data.size() >= 2 ? data.size() - 2 : 0;
    return HeadOutcome::kNeedMore;
  }

  // The head moves out of the receive buffer, which later reads of the body may shift, into
  // a buffer of its own that the request's views can point into. When it is most of what was
  // received, the receive buffer itself becomes the head's and the rest is copied instead:
  // a large head is never held twice.
  if (2 * headSize >= recv_.size()) {
    ByteBuffer rest;
    rest.assign(received().substr(headSize));
    const std::size_t start = recvStart_;
    head_ = std::move(recv_);
    head_.truncate(start + headSize);
    headView_ = head_.view().substr(start);
    recv_ = std::move(rest);
    recvStart_ = 0;
  } else {
    head_.assign(received().substr(0, headSize));
    headView_ = head_.view();
    consume(headSize);
  }
  account();
  if (auto refusal = checkRawHead(headView_)) {
    refusal_ = std::move(*refusal);
    return HeadOutcome::kRefused;
  }
  parser_.emplace(headView_, request_);
  // The head is handed over only once it is complete, so the parser's own limit never bites.
  parser_->header_limit(std::numeric_limits<std::uint32_t>::max());
  parser_->body_limit(boost::none);
  boost::system::error_code ec;
  const std::size_t used = parser_->put(asio::buffer(headView_.data(), headView_.size()), ec);
  if (ec || used != headSize || !parser_->is_header_done()) {
    refusal_ = refusalFor(ec);
    return HeadOutcome::kRefused;
  }
  if (auto refusal = buildRequest(request_, facts_)) {
    refusal_ = std::move(*refusal);
    return HeadOutcome::kRefused;
  }
  request_.remoteAddress = remoteAddress_;
  request_.body = &body_;
  return HeadOutcome::kRequest;
}

void HttpConnection::frameBody() {
  if (plan_.body != BodyUse::kNone && facts_.expectContinue && !continueSent_ &&
      !parser_->is_done() && !bodyError_) {
    // The peer waits for our word before it sends the body, which is read now.
    continueSent_ = true;
    out_.assign("HTTP/1.1 100 Continue\r\n\r\n");
    transmit([this] { frameBody(); });
    return;
  }
  while (!bodyFramed()) {
    // Parsed into the loop's buffer and kept at their size, so that a small body costs little.
    const std::span<char> buffer = loop_.readBuffer();
    const std::size_t piece =
        plan_.body == BodyUse::kWhole
            ? std::min(buffer.size(), kMaxWholeBodyBytes + 1 - framed_.size())  // One more tells.
            : buffer.size();
    const BodyRead read = parseBody(buffer.first(piece));
    std::string_view got(buffer.data(), read.got);
    if (plan_.body == BodyUse::kFirstJsonValue && framed_.empty()) {
      // The decoder skips blanks before the value and keeps none: neither does the frame,
      // so that any number of them costs no memory.
      while (!got.empty() && isJsonBlank(got.front())) got.remove_prefix(1);
    }
    framed_.append(got);
    if (read.needMore && !bodyError_) {
      if (plan_.body == BodyUse::kFirstJsonValue && framed_.size() > scannedAt_) scanWhenQuiet();
      receive();
      return;
    }
  }
  serve();
}

void HttpConnection::scanWhenQuiet() {
  if (!quietScanTimer_) quietScanTimer_.emplace(loop_.io());
  quietScanTimer_->expires_after(quietScanDelay_);
  const ReadWait::Ticket ticket = readWait_.upcoming();  // The wait that frameBody starts next.
  quietScanTimer_->async_wait(
      [this, self = shared_from_this(), ticket](boost::system::error_code ec) {
        guarded([&] {
          // Bytes arrived meanwhile (a later wait, which frames and scans by itself), or the
          // connection moved on.
          if (ec || ended() || !readWait_.pending(ticket)) return;
          quietScanDelay_ = std::min(quietScanDelay_ * 2, kConnectionOptions.lastQuietScan);
          scannedAt_ = framed_.size();
          if (!json::firstValueDecided(framed_)) return;
          // The value is whole: the wait for more body bytes is dropped and the request served.
          readWait_.drop();
          boost::system::error_code ignored;
          socket_.cancel(ignored);
          serve();
        });
      });
}

bool HttpConnection::bodyFramed() {
  if (plan_.body == BodyUse::kNone || bodyError_ || parser_->is_done()) return true;
  if (plan_.body == BodyUse::kWhole) {
    if (framed_.size() <= kMaxWholeBodyBytes) return false;
    framed_.truncate(kMaxWholeBodyBytes);
    framedCut_ = true;
    return true;
  }
  // The first value: asked of the decoder's scan again only once the bytes have grown by a
  // fraction of what was scanned, so that a value received a few bytes at a time costs a bounded
  // number of scans.
  const std::size_t growth = scannedAt_ / kConnectionOptions.rescanGrowthDivisor;
  if (framed_.empty() || framed_.size() - scannedAt_ < std::max<std::size_t>(1, growth))
    return false;
  scannedAt_ = framed_.size();
  return json::firstValueDecided(framed_);
}

HttpConnection::BodyRead HttpConnection::parseBody(std::span<char> into) {
  if (bodyError_ || parser_->is_done() || into.empty()) return {};
  parser_->setBodyBuffer(into);
  for (;;) {
    bool needMore = received().empty();
    if (!needMore) {
      boost::system::error_code parsed;
      const std::string_view data = received();
      consume(parser_->put(asio::buffer(data.data(), data.size()), parsed));
      if (parsed == http::error::need_more) {
        needMore = true;
      } else if (parsed && parsed != http::error::need_buffer) {
        bodyError_ = parsed;
        parser_->setBodyBuffer({});
        return {};
      }
      const std::size_t got = into.size() - parser_->bodyBufferLeft();
      if (got > 0 || parser_->is_done()) {
        parser_->setBodyBuffer({});
        return {.got = got};
      }
      needMore = needMore || received().empty();
    }
    if (needMore) {
      parser_->setBodyBuffer({});
      // The parser holds a chunk's size line or the trailer whole before it goes on: bound
      // them as a head is bounded, so that a peer cannot make it buffer without end.
      if (received().size() >= kMaxRequestHeadBytes) {
        bodyError_ = http::error::header_limit;
        return {};
      }
      return {.needMore = true};
    }
  }
}

void HttpConnection::serve() {
  phase_ = Phase::kServing;
  // The request reads no more: another connection of the loop may read past the budget.
  loop_.memory().giveUpTurn(*this);
  account();
  body_.reset(framed_, framedCut_ ? http::error::body_limit : bodyError_);
  if (facts_.optionsAsterisk) {
    answered();
    return;
  }
  auto self = shared_from_this();
  std::function<void()> work = [this, self] {
    try {
      handler_.serve(request_, answer_);
    } catch (const std::exception& e) {
      panicked_ = true;
      reportPanic(e.what());
    } catch (...) {
      panicked_ = true;
      reportPanic("unknown failure");
    }
  };
  if (plan_.runner == nullptr) {
    work();
    answered();
    return;
  }
  // Until it comes back, the connection touches neither the request nor its buffers, which
  // the work reads on the runner's thread.
  const bool write = plan_.kind == WorkKind::kWrite;
  loop_.awaitAnswer(write);
  plan_.runner->run(plan_.kind, headTime_, loop_, std::move(work), [this, self, write] {
    loop_.answerBack(write);
    guarded([this] { answered(); });
  });
}

void HttpConnection::answered() {
  if (phase_ == Phase::kAbandoned) {
    finish();
    return;
  }
  phase_ = Phase::kSettling;
  if (panicked_) {
    closeGracefully();
    return;
  }
  settle();
}

// Deals with the request body before the answer's head is framed: what the handler left
// unread is read and dropped within the allowance, or the connection closes after the answer.
void HttpConnection::settle() {
  // What remains on the wire cannot be told from a request.
  if (bodyError_) return sendAnswer(/*bodyUnsettled=*/true);
  if (parser_->is_done()) return sendAnswer(/*bodyUnsettled=*/false);
  // The peer waits for our word before it sends the body, or sends it after a while of its
  // own: what comes next on the wire cannot be known. Nor may an interim answer follow the
  // final head: the body is given up.
  if (facts_.expectContinue && !continueSent_) {
    bodyError_ = asio::error::operation_aborted;
    return sendAnswer(/*bodyUnsettled=*/true);
  }
  if (const auto left = parser_->content_length_remaining(); left && *left > kMaxDiscardedBodyBytes)
    return sendAnswer(/*bodyUnsettled=*/true);
  discardBudget_ = kMaxDiscardedBodyBytes;
  discard();
}

void HttpConnection::discard() {
  bool unsettled = false;
  for (;;) {
    // Once the allowance is used up, only the body's end may follow.
    const bool pastAllowance = discardBudget_ == 0;
    const std::span<char> scratch = loop_.readBuffer();
    const BodyRead read =
        parseBody(scratch.first(pastAllowance ? 1 : std::min(scratch.size(), discardBudget_)));
    if (bodyError_) {
      unsettled = true;
      break;
    }
    if (read.got == 0 && parser_->is_done()) break;
    if (pastAllowance && read.got > 0) {
      unsettled = true;
      break;
    }
    if (read.needMore) {
      receive();
      return;
    }
    discardBudget_ -= read.got;
  }
  sendAnswer(unsettled);
}

void HttpConnection::sendAnswer(bool bodyUnsettled) {
  phase_ = Phase::kWriting;
  const std::string date = formatHttpDate(std::chrono::system_clock::now());
  std::function<void(boost::system::error_code)> written = answer_.takeWhenWritten();
  const bool closeAfter = frameAnswer(answer_,
                                      {.versionMinor = request_.versionMinor,
                                       .headRequest = request_.method == "HEAD",
                                       .keepAlive = facts_.keepAlive,
                                       .bodyUnsettled = bodyUnsettled,
                                       .date = date},
                                      out_);
  transmit(
      [this, closeAfter] {
        if (request_.rawQuery.find(';') != std::string_view::npos)
          console_.serverLog(
              "http: a request query holds \";\", which does not separate query parameters "
              "here; only \"&\" does");
        if (closeAfter) {
          closeGracefully();
          return;
        }
        phase_ = Phase::kReadingHead;
        beginRequest();
        readHead();
      },
      std::move(written));
}

void HttpConnection::transmit(std::function<void()> next,
                              std::function<void(boost::system::error_code)> written) {
  // An answer that the peer does not read is held, and counted, until it is written.
  loop_.memory().giveUpTurn(*this);
  account();
  // Asio sends with MSG_NOSIGNAL: a peer that has gone yields an error, never SIGPIPE.
  asio::async_write(socket_, asio::buffer(out_.data(), out_.size()),
                    [this, self = shared_from_this(), next = std::move(next),
                     written = std::move(written)](boost::system::error_code ec, std::size_t) {
                      guarded([&] {
                        if (written) written(ec);
                        if (ended() || ec) {
                          finish();
                          return;
                        }
                        out_.release();
                        account();
                        next();
                      });
                    });
}

void HttpConnection::refuse(const Refusal& refusal) {
  metrics::httpFigures().refused(refusal.status);
  phase_ = Phase::kWriting;
  out_.assign("HTTP/1.1 " + std::to_string(refusal.status) + " " +
              std::string(statusReason(refusal.status)) +
              "\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Connection: close\r\n\r\n" +
              refusal.text);
  transmit([this] { closeGracefully(); });
}

void HttpConnection::reportPanic(std::string_view what) {
  console_.serverLog("http: panic serving " + remoteAddress_ + ": " + std::string(what) + "\n" +
                     logs::StackTrace::capture().format());
}

void HttpConnection::closeGracefully() {
  // Nothing more is read for a request: what is drained goes to the loop's buffer.
  recv_.release();
  recvStart_ = 0;
  framed_.release();
  account();
  phase_ = Phase::kDraining;
  boost::system::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) {
    finish();
    return;
  }
  drainTimer_.emplace(loop_.io());
  drainTimer_->expires_after(kConnectionOptions.drainTime);
  drainTimer_->async_wait([this, self = shared_from_this()](boost::system::error_code ec) {
    if (!ec) finish();
  });
  drained_ = 0;
  drain();
}

void HttpConnection::drain() {
  socket_.async_wait(
      tcp::socket::wait_read,
      asio::bind_allocator(HandlerAllocator<void>(socketWait_), [this, self = shared_from_this()](
                                                                    boost::system::error_code ec) {
        guarded([&] {
          if (ended()) return;
          if (ec) {
            finish();
            return;
          }
          const std::span<char> buffer = loop_.readBuffer();
          const std::size_t n = socket_.read_some(asio::buffer(buffer.data(), buffer.size()), ec);
          if (ec == asio::error::would_block || ec == asio::error::try_again) {
            drain();
            return;
          }
          drained_ += n;
          if (ec || n == 0 || drained_ >= kConnectionOptions.maxDrainBytes) {
            finish();
            return;
          }
          drain();
        });
      }));
}

void HttpConnection::finish() {
  // Kept until the end of this call: a connection waiting for memory holds only itself.
  const std::shared_ptr<HttpConnection> self = std::move(pausedSelf_);
  if (phase_ == Phase::kClosed) return;
  if (phase_ != Phase::kAbandoned) {
    boost::system::error_code ec;
    socket_.close(ec);
    if (drainTimer_) drainTimer_->cancel();
    if (quietScanTimer_) quietScanTimer_->cancel();
    loop_.memory().cancel(*this);
  }
  // The work out on a runner still uses this connection: it ends when the work comes back.
  if (phase_ == Phase::kServing) {
    phase_ = Phase::kAbandoned;
    return;
  }
  phase_ = Phase::kClosed;
  // An answer that never left: its request-log line still goes out, with the reason.
  if (auto written = answer_.takeWhenWritten()) written(asio::error::operation_aborted);
  if (closed_) std::exchange(closed_, nullptr)(*this);
}

}  // namespace http
