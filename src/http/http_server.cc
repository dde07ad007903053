// src/http/http_server.cc
#include "http/http_server.h"

#include <malloc.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <unordered_set>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/text.h"
#include "base/thread_annotations.h"
#include "http/http_connection.h"

namespace http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Workers run the engine and the handlers; under AddressSanitizer frames grow severalfold.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kWorkerStackBytes = 4 * 1024 * 1024;
#else
constexpr std::size_t kWorkerStackBytes = 1024 * 1024;
#endif

// After a flood, the allocator keeps what the flood's workers freed, spread over its
// per-thread arenas, instead of giving it back to the system. Once the workers have fallen to
// an eighth of a peak of at least kTrimPeak, the memory that is free is returned.
constexpr std::size_t kTrimPeak = 64;
constexpr std::size_t kTrimFraction = 8;

constexpr std::chrono::milliseconds kFirstAcceptRetry{5};
constexpr std::chrono::milliseconds kLastAcceptRetry{1000};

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
  Impl(RequestHandler& handler, const logs::Console& console)
      : handler_(handler),
        console_(console),
        acceptor_(io_),
        wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  ~Impl() {
    stop();
    base::MutexLock lock(mutex_);
    // Unblock the workers still reading or writing, and wait for them: they use this object.
    for (const int fd : openSockets_) ::shutdown(fd, SHUT_RDWR);
    lock.wait(idle_, [this]() TALLY_REQUIRES(mutex_) { return workers_ == 0; });
    lock.unlock();
    if (wakeFd_ >= 0) ::close(wakeFd_);
  }

  std::optional<std::string> listen(std::string_view host, std::uint16_t port) {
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

    address_ = formatEndpoint(endpoint);
    const auto failed = [&](std::string_view call, const boost::system::error_code& ec) {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      return "listen tcp " + address_ + ": " + std::string(call) + ": " +
             base::lowercase(ec.message());
    };
    boost::system::error_code ec;
    acceptor_.open(endpoint.protocol(), ec);
    if (ec) return failed("socket", ec);
    acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (ec) return failed("setsockopt", ec);
    acceptor_.bind(endpoint, ec);
    if (ec) return failed("bind", ec);
    acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return failed("listen", ec);
    // Accepting follows a poll; a connection gone meanwhile must not block the loop.
    acceptor_.non_blocking(true, ec);
    if (ec) return failed("fcntl", ec);
    address_ = formatEndpoint(acceptor_.local_endpoint(ec));
    return std::nullopt;
  }

  std::uint16_t port() const {
    boost::system::error_code ec;
    return acceptor_.local_endpoint(ec).port();
  }

  std::string serve() {
    if (!acceptor_.is_open()) return "serve: not listening";
    std::chrono::milliseconds wait{0};
    for (;;) {
      pollfd fds[2] = {{acceptor_.native_handle(), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
      const int ready = ::poll(fds, 2, -1);
      if (stopped_) return "";
      if (ready < 0 && errno != EINTR)
        return acceptText(boost::system::error_code(errno, boost::system::system_category()));
      if (ready <= 0) continue;
      tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (!ec) {
        wait = std::chrono::milliseconds(0);
        socket.set_option(tcp::no_delay(true), ec);  // Answers leave whole; no need to wait.
        startWorker(std::move(socket));
        continue;
      }
      if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
      if (!temporaryAcceptFailure(ec)) return acceptText(ec);
      wait = wait.count() == 0 ? kFirstAcceptRetry : std::min(wait * 2, kLastAcceptRetry);
      console_.serverLog("http: Accept error: " + acceptText(ec) + "; retrying in " +
                         logs::formatDuration(wait));
      pollfd wake{wakeFd_, POLLIN, 0};
      ::poll(&wake, 1, static_cast<int>(wait.count()));
    }
  }

  void stop() {
    stopped_ = true;
    const std::uint64_t one = 1;
    if (wakeFd_ >= 0) (void)!::write(wakeFd_, &one, sizeof one);
  }

 private:
  struct WorkerTask {
    Impl* server;
    tcp::socket socket;
  };

  std::string acceptText(const boost::system::error_code& ec) const {
    return "accept tcp " + address_ + ": accept: " + base::lowercase(ec.message());
  }

  // One thread per connection, with a modest stack of its own and no limit on their number.
  void startWorker(tcp::socket socket) {
    const int fd = socket.native_handle();
    auto task = std::make_unique<WorkerTask>(WorkerTask{this, std::move(socket)});
    {
      const base::MutexLock lock(mutex_);
      openSockets_.insert(fd);
      ++workers_;
      peakWorkers_ = std::max(peakWorkers_, workers_);
    }
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kWorkerStackBytes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attributes, &Impl::workerMain, task.get());
    pthread_attr_destroy(&attributes);
    if (rc == 0) {
      static_cast<void>(task.release());  // The worker owns it now.
      return;
    }
    console_.serverLog("http: cannot start a worker for a connection: " +
                       base::lowercase(std::strerror(rc)));
    const base::MutexLock lock(mutex_);
    openSockets_.erase(fd);
    --workers_;
  }

  static void* workerMain(void* argument) {
    std::unique_ptr<WorkerTask> task(static_cast<WorkerTask*>(argument));
    Impl& server = *task->server;
    {
      const int fd = task->socket.native_handle();
      HttpConnection connection(std::move(task->socket), server.handler_, server.console_);
      connection.run();
      // Leave the registry before the socket closes, so that its number is never shut down
      // after the system has given it to something else.
      const base::MutexLock lock(server.mutex_);
      server.openSockets_.erase(fd);
    }
    task.reset();
    bool trim = false;
    {
      const base::MutexLock lock(server.mutex_);
      --server.workers_;
      if (server.peakWorkers_ >= kTrimPeak &&
          server.workers_ <= server.peakWorkers_ / kTrimFraction) {
        trim = true;
        server.peakWorkers_ = server.workers_;
        server.flooded_ = true;
      } else if (server.workers_ == 0 && server.flooded_) {
        trim = true;
        server.flooded_ = false;
      }
      server.idle_.notify_all();
    }
    // On this exiting worker, outside the lock: it walks every arena, and nobody waits for it.
    if (trim) ::malloc_trim(0);
    return nullptr;
  }

  RequestHandler& handler_;
  const logs::Console& console_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::string address_;  // As listened on, for failure texts.
  const int wakeFd_;     // Readable once stop() was called.
  std::atomic<bool> stopped_{false};

  base::Mutex mutex_;  // Guards the worker registry below.
  std::condition_variable idle_;
  std::unordered_set<int> openSockets_ TALLY_GUARDED_BY(mutex_);
  std::size_t workers_ TALLY_GUARDED_BY(mutex_) = 0;
  std::size_t peakWorkers_ TALLY_GUARDED_BY(mutex_) = 0;  // Since memory was last given back.
  // Given back during a flood's ebb, not since the flood ended.
  bool flooded_ TALLY_GUARDED_BY(mutex_) = false;
};

HttpServer::HttpServer(RequestHandler& handler, const logs::Console& console)
    : impl_(std::make_unique<Impl>(handler, console)) {}

HttpServer::~HttpServer() = default;

std::optional<std::string> HttpServer::listen(std::string_view host, std::uint16_t port) {
  return impl_->listen(host, port);
}

std::uint16_t HttpServer::port() const { return impl_->port(); }

std::string HttpServer::serve() { return impl_->serve(); }

void HttpServer::stop() { impl_->stop(); }

void raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace http
