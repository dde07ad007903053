// src/http/http_server.cc
#include "http/http_server.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/intrusive/list.hpp>

#include "base/cpu_count.h"
#include "base/heap.h"
#include "base/text.h"
#include "base/thread_annotations.h"
#include "base/thread_counts.h"
#include "http/block_pool.h"
#include "http/event_loop.h"
#include "http/http_connection.h"

namespace http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// After a flood, the allocator keeps what the flood's connections freed instead of giving it
// back to the system. From a peak of at least kTrimPeak connections, the free memory is
// returned each time the open connections have halved, the last time as the last one ends.
constexpr std::size_t kTrimPeak = 64;

// A connection and what std::allocate_shared keeps beside it (the counts and the allocator,
// at most 32 bytes before an object aligned to 16) take one block of their loop's pool, which
// gives the memory back to the system as the connections end.
constexpr std::size_t kConnectionBlockBytes = sizeof(HttpConnection) + 32;

constexpr std::chrono::milliseconds kFirstAcceptRetry{5};
// How often each loop notes that it turns, while there is an admin address to ask it.
constexpr std::chrono::milliseconds kHeartbeat{250};
constexpr std::chrono::milliseconds kLastAcceptRetry{1000};

// Descriptors that connections must leave free for the database and the event loops: each
// SQLite connection holds its file, a commit opens the rollback journal beside it, and the
// writer and every reader hold a connection under load. Without them a flood of idle
// connections would turn the completions of clients already connected into 304s. Where the
// limit leaves less than twice as much room, half of it is kept, so that a small limit still
// serves.
constexpr std::size_t kDescriptorReserve = 64;

// The descriptors open in this process: the entries of /proc/self/fd less the listing's own.
// Without /proc, the lowest free number, below which every descriptor is open.
std::size_t openDescriptors() {
  std::error_code ec;
  std::size_t entries = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec))
    ++entries;
  if (!ec && entries > 0) return entries - 1;
  const int lowestFree = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
  if (lowestFree < 0) return 0;
  ::close(lowestFree);
  return static_cast<std::size_t>(lowestFree);
}

// Accept failures that pass: interruptions, exhausted descriptors or memory, and the network
// errors that Linux reports on accept for a connection that failed while it waited.
bool temporaryAcceptFailure(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EINTR:
    case EAGAIN:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case ETIMEDOUT:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

}  // namespace

class HttpServer::Impl {
 public:
  Impl(RequestHandler& handler, const logs::Console& console, std::size_t loops,
       std::size_t connectionMemory)
      : handler_(handler),
        console_(console),
        acceptor_(io_),
        wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        budget_(connectionMemory) {
    for (std::size_t i = 0; i < std::max<std::size_t>(loops, 1); ++i) {
      auto loop = std::make_unique<Loop>(budget_);
      loop->thread = std::thread([&loop = *loop] { loop.loop.run(); });
      loops_.push_back(std::move(loop));
    }
  }

  ~Impl() {
    stop();
    // End every connection, and wait for them: a request out on a runner comes back to its
    // loop first, so the loops run until the last connection is gone.
    for (const std::unique_ptr<Loop>& loop : loops_) {
      std::vector<std::function<void()>> abortAll;
      abortAll.emplace_back([&loop = *loop] {
        std::vector<std::weak_ptr<HttpConnection>> open;
        for (HttpConnection& connection : loop.connections)
          open.push_back(connection.weak_from_this());
        for (const std::weak_ptr<HttpConnection>& connection : open)
          if (const auto alive = connection.lock()) alive->abort();
      });
      // The heartbeat ends with stopped_ set: cancelled now, it is not rearmed.
      abortAll.emplace_back([&loop = *loop] { loop.heartbeat.cancel(); });
      loop->loop.post(std::move(abortAll));
    }
    {
      base::MutexLock lock(mutex_);
      lock.wait(idle_, [this]() TALLY_REQUIRES(mutex_) { return live_ == 0; });
    }
    // With no connection left, each loop runs out of work and its thread ends.
    for (const std::unique_ptr<Loop>& loop : loops_) {
      loop->guard.reset();
      loop->thread.join();
    }
    if (wakeFd_ >= 0) ::close(wakeFd_);
  }

  std::optional<std::string> listen(std::string_view host, std::uint16_t port) {
    return listenOn(acceptor_, address_, host, port);
  }

  std::uint16_t port() const {
    boost::system::error_code ec;
    return acceptor_.local_endpoint(ec).port();
  }

  std::optional<std::string> listenAdmin(std::string_view host, std::uint16_t port,
                                         RequestHandler& handler) {
    if (std::optional<std::string> failure = listenOn(adminAcceptor_, adminAddress_, host, port))
      return failure;
    adminHandler_ = &handler;
    for (const std::unique_ptr<Loop>& loop : loops_) {
      loop->lastTurn = nowNanos();
      asio::post(loop->loop.io(), [this, &loop = *loop] { beat(loop); });
    }
    return std::nullopt;
  }

  std::uint16_t adminPort() const {
    boost::system::error_code ec;
    return adminAcceptor_.local_endpoint(ec).port();
  }

  bool loopsTurnedWithin(std::chrono::steady_clock::duration span) const {
    const std::int64_t now = nowNanos();
    const std::int64_t bound = std::chrono::duration_cast<std::chrono::nanoseconds>(span).count();
    for (const std::unique_ptr<Loop>& loop : loops_)
      if (now - loop->lastTurn.load(std::memory_order_relaxed) > bound) return false;
    return true;
  }

  std::size_t openConnections() const {
    const base::MutexLock lock(mutex_);
    return live_;
  }

  std::string serve() {
    if (!acceptor_.is_open()) return "serve: not listening";
    const std::size_t openAtStart = openDescriptors();
    std::chrono::milliseconds wait{0};
    // The admin address, when there is one, is accepted from beside the public one; poll
    // passes over a negative descriptor.
    const int adminFd = adminAcceptor_.is_open() ? adminAcceptor_.native_handle() : -1;
    for (;;) {
      pollfd fds[3] = {
          {acceptor_.native_handle(), POLLIN, 0}, {adminFd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
      const int ready = ::poll(fds, 3, -1);
      if (stopped_) return "";
      if (ready < 0 && errno != EINTR)
        return acceptText(boost::system::error_code(errno, boost::system::system_category()));
      if (ready <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if ((fds[i].revents & POLLIN) == 0) continue;
        const bool admin = i == 1;
        if (std::optional<std::string> failure =
                acceptOne(admin ? adminAcceptor_ : acceptor_, admin ? *adminHandler_ : handler_,
                          openAtStart, wait))
          return *failure;
      }
    }
  }

  const MemoryBudget& budget() const { return budget_; }

  void stop() {
    stopped_ = true;
    const std::uint64_t one = 1;
    if (wakeFd_ >= 0) (void)!::write(wakeFd_, &one, sizeof one);
  }

 private:
  struct Loop {
    explicit Loop(MemoryBudget& budget) : loop(budget) {}
    // First, so that it outlives whatever still holds a connection as the loop goes.
    BlockPool connectionBlocks{kConnectionBlockBytes};
    EventLoop loop;
    // With an admin address: when the loop last turned, in steady-clock nanoseconds, and the
    // timer that has it note so.
    std::atomic<std::int64_t> lastTurn{0};
    asio::steady_timer heartbeat{loop.io()};
    asio::executor_work_guard<asio::io_context::executor_type> guard =
        asio::make_work_guard(loop.io());
    std::thread thread;
    // On the loop's thread only: the connections it serves, from start until they end.
    boost::intrusive::list<HttpConnection, boost::intrusive::constant_time_size<false>> connections;
  };

  // Resolves `host` and listens with `acceptor` as listen() describes; `address` is the
  // address listened on, for failure texts.
  static std::optional<std::string> listenOn(tcp::acceptor& acceptor, std::string& address,
                                             std::string_view host, std::uint16_t port) {
    const std::string hostText(host);
    const std::string portText = std::to_string(port);
    const std::string given = "listen tcp " + hostText + ":" + portText + ": ";
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | AI_PASSIVE;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(hostText.empty() ? nullptr : hostText.c_str(), portText.c_str(),
                                 &hints, &found);
    if (rc != 0) {
      const std::string reason = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
      return given + "lookup " + hostText + ": " + base::lowercase(reason);
    }
    const addrinfo* chosen = found;
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
      if (a->ai_family == AF_INET) {
        chosen = a;
        break;
      }
    }
    tcp::endpoint endpoint;
    std::memcpy(endpoint.data(), chosen->ai_addr, chosen->ai_addrlen);
    endpoint.resize(chosen->ai_addrlen);
    ::freeaddrinfo(found);

    address = formatEndpoint(endpoint);
    const auto failed = [&](std::string_view call, const boost::system::error_code& ec) {
      boost::system::error_code ignored;
      acceptor.close(ignored);
      return "listen tcp " + address + ": " + std::string(call) + ": " +
             base::lowercase(ec.message());
    };
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return failed("socket", ec);
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (ec) return failed("setsockopt", ec);
    acceptor.bind(endpoint, ec);
    if (ec) return failed("bind", ec);
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return failed("listen", ec);
    // Accepting follows a poll; a connection gone meanwhile must not block the loop.
    acceptor.non_blocking(true, ec);
    if (ec) return failed("fcntl", ec);
    address = formatEndpoint(acceptor.local_endpoint(ec));
    return std::nullopt;
  }

  // Accepts one connection of `acceptor` for `handler`, or waits while descriptors are short;
  // returns the failure's text when accepting failed for good.
  std::optional<std::string> acceptOne(tcp::acceptor& acceptor, RequestHandler& handler,
                                       std::size_t openAtStart, std::chrono::milliseconds& wait) {
    if (!roomForConnection(openAtStart)) {
      // The client stays in the listen backlog, its connect complete, until a connection
      // ends; the operator sees the same line as for a failed accept.
      backOff(wait, boost::system::error_code(EMFILE, boost::system::system_category()));
      return std::nullopt;
    }
    // Round the loops: each accepted socket belongs to the loop that will serve it.
    Loop& loop = *loops_[nextLoop_++ % loops_.size()];
    tcp::socket socket(loop.loop.io());
    boost::system::error_code ec;
    acceptor.accept(socket, ec);
    if (!ec) {
      wait = std::chrono::milliseconds(0);
      socket.set_option(tcp::no_delay(true), ec);  // Answers leave whole; no need to wait.
      startConnection(loop, std::move(socket), handler);
      return std::nullopt;
    }
    if (ec == asio::error::would_block || ec == asio::error::try_again) return std::nullopt;
    if (!temporaryAcceptFailure(ec)) return acceptText(ec);
    backOff(wait, ec);
    return std::nullopt;
  }

  static std::int64_t nowNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  // On `loop`'s thread: notes that it turned, and comes back a beat later until stopped.
  void beat(Loop& loop) {
    loop.lastTurn.store(nowNanos(), std::memory_order_relaxed);
    if (stopped_) return;
    loop.heartbeat.expires_after(kHeartbeat);
    loop.heartbeat.async_wait([this, &loop](boost::system::error_code ec) {
      if (!ec) beat(loop);
    });
  }

  std::string acceptText(const boost::system::error_code& ec) const {
    return "accept tcp " + address_ + ": accept: " + base::lowercase(ec.message());
  }

  // Logs the accept failure `ec` and waits, each time twice as long as the last, up to
  // kLastAcceptRetry; `wait` is the last wait (0 after an accept that worked).
  void backOff(std::chrono::milliseconds& wait, const boost::system::error_code& ec) {
    wait = wait.count() == 0 ? kFirstAcceptRetry : std::min(wait * 2, kLastAcceptRetry);
    console_.serverLog("http: Accept error: " + acceptText(ec) + "; retrying in " +
                       logs::formatDuration(wait));
    pollfd wake{wakeFd_, POLLIN, 0};
    ::poll(&wake, 1, static_cast<int>(wait.count()));
  }

  // Whether one more connection leaves the reserve free under the soft limit as it stands
  // now (an operator may lower it on the running process). The descriptors in use are
  // counted as those open when serving began, the listener and the loops among them, plus
  // one for each connection held; what else opens later, SQLite's files above all, is what
  // the reserve is for. Counting lets a client wait in the backlog instead of being
  // accepted and dropped: the number of an accepted descriptor would only tell once the
  // socket is in hand, and, new descriptors taking the lowest free number, it bounds the
  // count from below only.
  bool roomForConnection(std::size_t openAtStart) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
    const std::size_t soft = limit.rlim_cur;
    if (soft <= openAtStart) return false;
    const std::size_t room = soft - openAtStart;
    const std::size_t reserve = std::min(kDescriptorReserve, room / 2);
    const base::MutexLock lock(mutex_);
    return live_ + 1 + reserve <= room;
  }

  // Hands the socket to its loop, which serves it from then on; the server counts it until
  // it has ended.
  void startConnection(Loop& loop, tcp::socket socket, RequestHandler& handler) {
    {
      const base::MutexLock lock(mutex_);
      peakLive_ = std::max(peakLive_, ++live_);
    }
    asio::post(loop.loop.io(), [this, &loop, &handler, socket = std::move(socket)]() mutable {
      auto connection = std::allocate_shared<HttpConnection>(
          BlockAllocator<HttpConnection>(loop.connectionBlocks), loop.loop, std::move(socket),
          handler, console_, [this, &loop](HttpConnection& ended) {
            loop.connections.erase(loop.connections.iterator_to(ended));
            connectionEnded(loop);
          });
      loop.connections.push_back(*connection);
      connection->start();
    });
  }

  // Runs on `loop`'s thread as a connection of it ends.
  void connectionEnded(Loop& loop) {
    bool trim = false;
    {
      const base::MutexLock lock(mutex_);
      --live_;
      idle_.notify_all();
      // Each time a flood of connections has halved, the memory they held goes back to the
      // system: the allocator would otherwise keep it for connections that may never come.
      if (peakLive_ >= kTrimPeak) flood_ = true;
      if (flood_ && live_ <= peakLive_ / 2) {
        peakLive_ = live_;
        flood_ = live_ > 0;
        trim = true;
      }
    }
    if (!trim) return;
    // Once the ending connection has let its block go, after this call: the loops' pools
    // give back the empty chunks they keep as well.
    asio::post(loop.loop.io(), [this] {
      for (const std::unique_ptr<Loop>& each : loops_) each->connectionBlocks.releaseEmpty();
      base::trimHeaps();
    });
  }

  RequestHandler& handler_;
  const logs::Console& console_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::string address_;  // As listened on, for failure texts.
  tcp::acceptor adminAcceptor_{io_};
  std::string adminAddress_;
  RequestHandler* adminHandler_ = nullptr;
  const int wakeFd_;  // Readable once stop() was called.
  std::atomic<bool> stopped_{false};

  MemoryBudget budget_;  // Before the loops, which count in it to the end.
  std::vector<std::unique_ptr<Loop>> loops_;
  std::size_t nextLoop_ = 0;  // On the accepting thread only.

  mutable base::Mutex mutex_;
  std::condition_variable idle_;
  std::size_t live_ TALLY_GUARDED_BY(mutex_) = 0;      // Connections accepted and not yet ended.
  std::size_t peakLive_ TALLY_GUARDED_BY(mutex_) = 0;  // Since memory was last given back.
  bool flood_ TALLY_GUARDED_BY(mutex_) = false;        // Until it has been given back.
};

HttpServer::HttpServer(RequestHandler& handler, const logs::Console& console, std::size_t loops,
                       std::size_t connectionMemory)
    : impl_(std::make_unique<Impl>(handler, console, loops == 0 ? defaultLoops() : loops,
                                   connectionMemory)) {}

std::size_t HttpServer::defaultLoops() {
  // Each loop's reactor holds three descriptors: under a small limit they go to connections.
  rlimit limit{};
  const std::size_t byLimit =
      ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
          ? limit.rlim_cur / 64
          : std::numeric_limits<std::size_t>::max();
  // Few loops, kept busy, so that an answer handed back seldom finds its loop asleep; enough
  // of them that the loops do not set the pace of small requests beside the readers.
  const std::size_t byCores = base::threadCounts(base::usableCpus()).loops;
  return std::max<std::size_t>(1, std::min<std::size_t>(byCores, byLimit));
}

HttpServer::~HttpServer() = default;

std::optional<std::string> HttpServer::listen(std::string_view host, std::uint16_t port) {
  return impl_->listen(host, port);
}

std::uint16_t HttpServer::port() const { return impl_->port(); }

std::optional<std::string> HttpServer::listenAdmin(std::string_view host, std::uint16_t port,
                                                   RequestHandler& handler) {
  return impl_->listenAdmin(host, port, handler);
}

std::uint16_t HttpServer::adminPort() const { return impl_->adminPort(); }

bool HttpServer::loopsTurnedWithin(std::chrono::steady_clock::duration span) const {
  return impl_->loopsTurnedWithin(span);
}

std::size_t HttpServer::openConnections() const { return impl_->openConnections(); }

std::string HttpServer::serve() { return impl_->serve(); }

void HttpServer::stop() { impl_->stop(); }

const MemoryBudget& HttpServer::connectionMemory() const { return impl_->budget(); }

void raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace http
