// src/http/http_connection.h
// Serves the requests of one accepted connection on its event loop, one after another, until
// the peer leaves or an answer ends the connection. Nothing here blocks: each step waits for
// the socket through the loop, and a request's work may run on a runner meanwhile.
//
// Its lifecycle, one phase at a time (HttpConnection::Phase):
//
//       +--> kReadingHead --head--> kReadingBody --framed--> kServing --work back--> kSettling
//       |        |                  (100 Continue                                       |
//       |        | refused           written here)                   unread body dropped|
//       |        v                                                                      v
//       +---- kWriting <-------------------------------------------------------- sendAnswer
//   kept         |
//                +-- closing answer, refusal --> kDraining --> kClosed
//   kSettling after a panic ------------------> kDraining
//   any phase: peer gone, write failed, abort() --> kClosed (kServing: kAbandoned until the
//   work comes back, then kClosed)
//
// After the chain, only the answer's whenWritten call (the request-log line of a streamed
// answer) outlives the request's work: the answer's write calls it with its outcome, or
// finish() with operation_aborted where the answer never left.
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
#include "http/read_wait.h"
#include "http/request.h"
#include "http/response_sink.h"
#include "log/console.h"

namespace http {

// "ip:port", or "[ipv6]:port": how addresses appear in requests and diagnostics.
std::string formatEndpoint(const boost::asio::ip::tcp::endpoint& endpoint);

// A body already received: its bytes, then its end or the failure that cut it short.
class FramedBody final : public base::BodyReader {
 public:
  void reset(std::string_view bytes, boost::system::error_code end);
  std::size_t read(std::span<char> buffer, boost::system::error_code& ec) override;

 private:
  std::string_view bytes_;
  boost::system::error_code end_;
};

// The tuned numbers of every connection.
struct ConnectionOptions {
  // Closing gracefully, what the peer still sends is read for at most this long (ms) and
  // this many bytes, so that the close does not turn into a reset that would destroy the
  // answer in flight, while a peer that keeps sending cannot hold the connection.
  std::chrono::milliseconds drainTime{500};
  std::size_t maxDrainBytes = 1024 * 1024;
  // A first JSON value whose last bytes arrived too few to be scanned again at once is
  // scanned after the peer has been quiet this long (ms), then twice as long each time the
  // connection is still waiting, up to the last delay: a peer that has sent the whole value
  // and waits gets its answer, and one that trickles bytes costs a bounded number of scans.
  std::chrono::milliseconds firstQuietScan{2};
  std::chrono::milliseconds lastQuietScan{1000};
  // The first value is scanned again as bytes arrive once they have grown by this fraction
  // (1/n) of what was scanned last, so that its cost stays linear in its size.
  std::size_t rescanGrowthDivisor = 8;
};
inline constexpr ConnectionOptions kConnectionOptions{};

// What it holds for its requests is counted in the loop's memory budget; when the budget is
// full it stops reading until memory frees, unless it holds little. The hook lists it among
// its loop's connections, on the loop's thread, with no node of its own in the heap; it is
// taken off the list as it ends, and one destroyed while still listed leaves the list too.
class HttpConnection final : public std::enable_shared_from_this<HttpConnection>,
                             public boost::intrusive::list_base_hook<
                                 boost::intrusive::link_mode<boost::intrusive::auto_unlink>>,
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
  // Exactly one at a time; each step below says in which it may run and which it leaves.
  enum class Phase {
    kReadingHead,  // Waiting for and parsing the next request's head; holds no request.
    kReadingBody,  // Framing the body as far as the plan reads it (after 100 Continue).
    kServing,      // The request's work runs; on a runner, nothing of the request is touched.
    kSettling,     // The answer is in: what the handler left of the body is read and dropped.
    kWriting,      // The framed answer, or a refusal, is being written.
    kDraining,     // Our side is shut: reading and dropping what the peer still sends.
    kAbandoned,    // Ended while the work was on a runner: the socket is closed, and the
                   // connection ends once the work comes back.
    kClosed,       // The socket is closed and `closed_` has run.
  };
  enum class HeadOutcome { kRequest, kNeedMore, kRefused };
  // A step of reading body bytes out of the received bytes.
  struct BodyRead {
    std::size_t got = 0;
    bool needMore = false;  // Nothing could be parsed: the socket must be read.
  };

  bool ended() const { return phase_ == Phase::kAbandoned || phase_ == Phase::kClosed; }

  // Forgets the last request, keeping only the bytes received past it. In kReadingHead.
  void beginRequest();
  // In kReadingHead: parses the head, or waits for more of it; leaves kReadingBody for a
  // request, kWriting for a refusal.
  void readHead();
  // Parses the head from recv_ into head_, request_ and facts_, or into refusal_.
  HeadOutcome parseHead();
  // In kReadingBody: frames the body into framed_ as far as the plan reads it, writing
  // 100 Continue first where the peer waits for it; then serves.
  void frameBody();
  bool bodyFramed();  // Whether framed_ holds all the plan wants.
  // In kReadingBody, before a wait for body bytes: scans the first JSON value once the peer
  // has been quiet a moment, and serves the request when the value is whole although the
  // bytes since the last scan were too few to scan.
  void scanWhenQuiet();
  // From kReadingBody to kServing: runs the request's work on the loop or on the plan's
  // runner; answered() follows on the loop.
  void serve();
  // In kServing or kAbandoned: ends an abandoned connection, closes after a panic, or settles.
  void answered();
  // In kSettling: decides what the rest of the request body allows, reading and dropping it
  // within the allowance (discard), then sends the answer.
  void settle();
  void discard();
  // From kSettling to kWriting: frames the recorded answer and writes it; then reads the
  // next request (kReadingHead) or closes gracefully (kDraining). `bodyUnsettled`: what is
  // left of the request body cannot be told from a request.
  void sendAnswer(bool bodyUnsettled);
  // From kReadingHead to kWriting, then kDraining: answers a malformed request itself.
  void refuse(const Refusal& refusal);
  void reportPanic(std::string_view what);

  // To kDraining: ends our side, then reads what the peer still sends for a while (see
  // ConnectionOptions::drainTime).
  void closeGracefully();
  void drain();
  // Closes the socket and, unless the work is out on a runner (then kAbandoned until it
  // comes back), ends the connection: kClosed, `closed_` called once. Any phase.
  void finish();

  // Reads body bytes of request_ from recv_ into `into`; sets bodyError_ on a failure.
  BodyRead parseBody(std::span<char> into);
  // In kReadingHead, kReadingBody or kSettling: waits until the socket is readable, appends
  // what it holds to recv_, then goes on with the phase's step. When the peer has gone, a
  // head ends the connection; a body notes the failure and goes on.
  void receive();
  // The socket is readable (or failed with `ec`): reads as much as the memory budget allows,
  // or waits for memory first.
  void readReady(boost::system::error_code ec);
  // The step of the phase that waited for bytes: readHead, frameBody or discard.
  void proceed();
  // The memory that the buffers hold; account() brings the budget's count up to date.
  std::size_t held() const;
  void account();
  // Writes out_ and then runs `next`, or ends the connection when writing fails. `written`,
  // if set, hears how the write ended first.
  void transmit(std::function<void()> next,
                std::function<void(boost::system::error_code)> written = nullptr);
  // Runs `step` and turns whatever escapes it into a panic that ends the connection.
  void guarded(const std::function<void()>& step);

  std::string_view received() const { return recv_.view().substr(recvStart_); }
  void consume(std::size_t n);

  // MemoryWaiter:
  void memoryFreed() override;

  EventLoop& loop_;
  boost::asio::ip::tcp::socket socket_;
  HandlerMemory socketWait_;  // For the wait for readiness on socket_.
  RequestHandler& handler_;
  const logs::Console& console_;
  std::function<void(HttpConnection&)> closed_;
  std::string remoteAddress_;
  Phase phase_ = Phase::kReadingHead;

  ByteBuffer recv_;  // Received bytes from recvStart_ on are not parsed yet: pipelined ones too.
  std::size_t recvStart_ = 0;
  ByteBuffer head_;            // Holds the current request's head, headView_.
  std::string_view headView_;  // What request_'s views point into.
  std::optional<RequestParser> parser_;
  Request request_;  // Reused, so that its header vector keeps its capacity.
  HeadFacts facts_;
  Refusal refusal_;
  ServePlan plan_;
  // Facts of the current request, reset by beginRequest().
  std::size_t headScanned_ = 0;
  bool versionChecked_ = false;
  bool continueSent_ = false;
  bool framedCut_ = false;               // The whole body was more than the plan reads.
  bool panicked_ = false;                // The work threw; set on the runner, read once it is back.
  boost::system::error_code bodyError_;  // Sticky: the body cannot be read further.
  ByteBuffer framed_;                    // The body as far as the plan reads it.
  std::size_t scannedAt_ = 0;            // framed_'s size at the last scan.
  std::chrono::steady_clock::time_point headTime_;
  std::size_t discardBudget_ = 0;
  std::size_t drained_ = 0;
  FramedBody body_;
  RecordedAnswer answer_;
  ByteBuffer out_;  // Bytes to write.
  std::optional<boost::asio::steady_timer> drainTimer_;
  std::optional<boost::asio::steady_timer> quietScanTimer_;
  std::chrono::milliseconds quietScanDelay_{0};
  ReadWait readWait_;
  std::size_t charged_ = 0;  // What the budget counts for this connection.
  // While it waits for memory, itself, kept alive meanwhile.
  std::shared_ptr<HttpConnection> pausedSelf_;
};

}  // namespace http
