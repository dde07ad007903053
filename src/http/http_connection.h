// src/http/http_connection.h
// Serves the requests of one accepted connection on its event loop, one after another, until
// the peer leaves or an answer ends the connection. Nothing here blocks: each step waits for
// the socket through the loop, and a request's work may run on a runner meanwhile.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/intrusive/list.hpp>

#include "http/byte_buffer.h"
#include "http/connection_memory.h"
#include "http/event_loop.h"
#include "http/handler_memory.h"
#include "http/http_request_head.h"
#include "http/http_request_parser.h"
#include "http/http_response.h"
#include "http/request.h"
#include "http/response_sink.h"
#include "log/console.h"

namespace http {

// "ip:port", or "[ipv6]:port": how addresses appear in requests and diagnostics.
std::string formatEndpoint(const boost::asio::ip::tcp::endpoint& endpoint);

// An answer as the engine gave it, kept until the connection frames it: the head and each
// piece of the body as it was written, so that framing cuts the chunks where it would have.
class RecordedAnswer final : public ResponseSink {
 public:
  void writeHead(int status, const HeaderList& fields) override;
  [[nodiscard]] boost::system::error_code writeBody(std::string_view bytes) override;
  bool rewriteBodiless(int status) override;
  bool streamed() const override;
  void whenWritten(std::function<void(boost::system::error_code)> written) override;

  // Plays the answer into `response`; then forgets it.
  void replay(ResponseSink& response);

  // What whenWritten was given, to be called once the answer has been written; null if none.
  std::function<void(boost::system::error_code)> takeWhenWritten() {
    return std::exchange(written_, nullptr);
  }

 private:
  bool headWritten_ = false;
  int status_ = 200;
  HeaderList fields_;
  std::vector<std::string> pieces_;
  std::size_t bodyBytes_ = 0;
  std::function<void(boost::system::error_code)> written_;
};

// A body already received: its bytes, then its end or the failure that cut it short.
class FramedBody final : public base::BodyReader {
 public:
  void reset(std::string_view bytes, boost::system::error_code end);
  std::size_t read(std::span<char> buffer, boost::system::error_code& ec) override;

 private:
  std::string_view bytes_;
  boost::system::error_code end_;
};

// What it holds for its requests is counted in the loop's memory budget; when the budget is
// full it stops reading until memory frees, unless it holds little. The hook lists it among
// its loop's connections, on the loop's thread, with no node of its own in the heap; it is
// taken off the list as it ends, and one destroyed while still listed leaves the list too.
class HttpConnection final : public std::enable_shared_from_this<HttpConnection>,
                             public boost::intrusive::list_base_hook<
                                 boost::intrusive::link_mode<boost::intrusive::auto_unlink>>,
                             private ResponseChannel,
                             private MemoryWaiter {
 public:
  // Of a request body that the handler left unread, this much is read and dropped so that
  // the connection can go on; with more left, the connection closes after the answer.
  static constexpr std::size_t kMaxDiscardedBodyBytes = 256 * 1024;

  // Requires: `socket` belongs to `loop`, and this is called on the loop's thread. `closed`
  // runs there once the connection has ended and its socket is closed.
  HttpConnection(EventLoop& loop, boost::asio::ip::tcp::socket socket, RequestHandler& handler,
                 const logs::Console& console, std::function<void(HttpConnection&)> closed);
  ~HttpConnection();

  // Starts serving. Never throws: a failure out of the handler or the connection's own code
  // is logged and ends only this connection.
  void start();

  // Ends the connection at once, whatever it is doing; a request at a runner is answered to
  // no one. On the loop's thread.
  void abort();

 private:
  enum class HeadOutcome { kRequest, kNeedMore, kRefused };
  // A step of reading body bytes out of the received bytes.
  struct BodyRead {
    std::size_t got = 0;
    bool needMore = false;  // Nothing could be parsed: the socket must be read.
  };

  void beginRequest();
  void readHead();
  // Parses the head from recv_ into head_, request_ and facts_, or into refusal_.
  HeadOutcome parseHead();
  void frameBody();
  bool bodyFramed();  // Whether framed_ holds all the plan wants.
  // Scans the first JSON value once the peer has been quiet a moment, and serves the request
  // when the value is whole although the bytes since the last scan were too few to scan.
  void scanWhenQuiet();
  void serve();
  void answered();
  void settle();
  void discard();
  void sendAnswer();
  void refuse(const Refusal& refusal);
  void reportPanic(std::string_view what);

  // Ends our side, then reads what the peer still sends for a moment, so that unread bytes
  // do not turn the close into a reset that could destroy the answer in flight.
  void closeGracefully();
  void drain();
  void finish();

  // Reads body bytes of request_ from recv_ into `into`; sets bodyError_ on a failure.
  BodyRead parseBody(std::span<char> into);
  // Waits until the socket is readable, appends what it holds to recv_, then runs `next`;
  // ends the connection when the peer has gone (or, in a body, notes the failure first).
  void receive(void (HttpConnection::*next)(), bool inBody);
  // The socket is readable (or failed with `ec`): reads as much as the memory budget allows,
  // or waits for memory first.
  void readReady(void (HttpConnection::*next)(), bool inBody, boost::system::error_code ec);
  // The memory that the buffers hold; account() brings the budget's count up to date.
  std::size_t held() const;
  void account();
  // Writes out_ and then runs `next`, or ends the connection when writing fails; tells
  // answerWritten_, if set, how the write ended first.
  void transmit(std::function<void()> next);
  // Runs `step` and turns whatever escapes it into a panic that ends the connection.
  void guarded(const std::function<void()>& step);

  std::string_view received() const { return recv_.view().substr(recvStart_); }
  void consume(std::size_t n);

  // ResponseChannel:
  bool settleRequestBody() override { return settledClose_; }
  boost::system::error_code send(std::span<const boost::asio::const_buffer> buffers) override;

  // MemoryWaiter:
  void memoryFreed() override;

  EventLoop& loop_;
  boost::asio::ip::tcp::socket socket_;
  HandlerMemory socketWait_;  // For the wait for readiness on socket_.
  RequestHandler& handler_;
  const logs::Console& console_;
  std::function<void(HttpConnection&)> closed_;
  std::string remoteAddress_;
  bool ended_ = false;     // The socket is closed, or closing for good.
  bool finished_ = false;  // `closed_` has run.
  bool atRunner_ = false;  // The request's work is out on a runner.

  ByteBuffer recv_;  // Received bytes from recvStart_ on are not parsed yet: pipelined ones too.
  std::size_t recvStart_ = 0;
  ByteBuffer head_;            // Holds the current request's head, headView_.
  std::string_view headView_;  // What request_'s views point into.
  std::optional<RequestParser> parser_;
  Request request_;  // Reused, so that its header vector keeps its capacity.
  HeadFacts facts_;
  Refusal refusal_;
  ServePlan plan_;
  std::size_t headScanned_ = 0;
  bool versionChecked_ = false;
  bool continueSent_ = false;
  boost::system::error_code bodyError_;  // Sticky: the body cannot be read further.
  ByteBuffer framed_;                    // The body as far as the plan reads it.
  std::size_t scannedAt_ = 0;            // framed_'s size at the last scan.
  bool framedCut_ = false;               // The whole body was more than the plan reads.
  std::chrono::steady_clock::time_point headTime_;
  std::size_t discardBudget_ = 0;
  std::size_t drained_ = 0;
  FramedBody body_;
  RecordedAnswer answer_;
  std::function<void(boost::system::error_code)> answerWritten_;  // See whenWritten.
  bool panicked_ = false;
  bool settledClose_ = false;
  ByteBuffer out_;  // Bytes to write.
  std::optional<boost::asio::steady_timer> drainTimer_;
  std::optional<boost::asio::steady_timer> quietScanTimer_;
  std::chrono::milliseconds quietScanDelay_{0};
  std::uint64_t waits_ = 0;          // Readiness waits started by receive().
  std::uint64_t cancelledWait_ = 0;  // The wait dropped because the body was framed.
  bool waitPending_ = false;         // The wait numbered waits_ has not completed.
  std::size_t charged_ = 0;          // What the budget counts for this connection.
  // While it waits for memory: the read to go on with, and itself, kept alive meanwhile.
  void (HttpConnection::*pausedNext_)() = nullptr;
  bool pausedInBody_ = false;
  std::shared_ptr<HttpConnection> pausedSelf_;
};

}  // namespace http
