// tests/fuzz/http_connection_fuzz.cc
// The connection code that serves sockets, under arbitrary bytes from the peer. The input is
// written into one end of a socket pair, whose other end is served by HttpConnection with a
// handler that reads the body ("/noread" leaves it unread), answers 200 with a numbered
// "X-Seq" field, and with a long streamed body for "/big". The bytes that come back are then
// taken apart answer by answer. Checked: every answer starts "HTTP/1.1 " and three digits and
// is framed so that it can be read to its end; the handler's answers come in order, one per
// request it saw; the server's own refusals are 400, 431, 501 or 505, carry
// "Connection: close" and end the stream, as does every answer that says "Connection: close".
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/text.h"
#include "fuzz/fuzz_check.h"
#include "http/event_loop.h"
#include "http/http_connection.h"
#include "log/console.h"

namespace {

using fuzz::check;

class FuzzHandler final : public http::RequestHandler {
 public:
  http::ServePlan plan(const http::Request& request) override {
    return http::ServePlan::onLoop(request.path == "/noread" ? http::BodyUse::kNone
                                                             : http::BodyUse::kWhole);
  }

  void serve(http::Request& request, http::ResponseSink& response) override {
    const int seq = served_++;
    std::size_t bodyBytes = 0;
    std::string failure;
    if (request.path != "/noread") {
      char buffer[512];
      boost::system::error_code ec;
      while (const std::size_t n = request.body->read(buffer, ec)) bodyBytes += n;
      if (ec) failure = " failed";
    }
    response.writeHead(
        200, {{"X-Seq", std::to_string(seq)}, {"X-Head", request.method == "HEAD" ? "1" : "0"}});
    if (request.path == "/big") {
      for (int i = 0; i < 5; ++i) (void)response.writeBody(std::string(1000, 'b'));
    } else {
      (void)response.writeBody("read " + std::to_string(bodyBytes) + failure);
    }
  }

  int served() const { return served_; }
  void reset() { served_ = 0; }

 private:
  std::atomic<int> served_{0};  // Written by the serving thread, read after it is joined.
};

const logs::Console& quietConsole() {
  static const logs::Console console({.mode = logs::Mode::kRelease,
                                      .outFd = ::open("/dev/null", O_WRONLY | O_CLOEXEC),
                                      .errFd = ::open("/dev/null", O_WRONLY | O_CLOEXEC)});
  return console;
}

// Writes `input` to `fd` and ends the sending side, reading the answers meanwhile, so that
// neither side can block the other; returns every byte that came back.
std::string exchange(int fd, std::string_view input) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string received;
  bool sending = true;
  if (input.empty()) {
    ::shutdown(fd, SHUT_WR);
    sending = false;
  }
  for (;;) {
    pollfd pfd{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    if (::poll(&pfd, 1, -1) < 0) {
      if (errno == EINTR) continue;
      fuzz::fail("poll failed");
    }
    if (sending && (pfd.revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t n = ::send(fd, input.data(), input.size(), MSG_NOSIGNAL);
      if (n > 0) input.remove_prefix(static_cast<std::size_t>(n));
      if (n < 0 && errno != EAGAIN && errno != EINTR) input = {};  // The server has closed.
      if (input.empty()) {
        ::shutdown(fd, SHUT_WR);
        sending = false;
      }
    }
    if (pfd.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buffer[16384];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        received.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        if (!sending) return received;
      }
    }
  }
}

bool equalsNoCase(std::string_view a, std::string_view b) { return base::equalsIgnoreCase(a, b); }

struct Head {
  int status = 0;
  std::string_view fields;  // Field lines, each ending in CR LF.
  std::optional<std::string_view> field(std::string_view name) const {
    std::string_view rest = fields;
    while (!rest.empty()) {
      const std::size_t eol = rest.find("\r\n");
      const std::string_view line = rest.substr(0, eol);
      rest.remove_prefix(eol + 2);
      const std::size_t colon = line.find(':');
      if (colon != std::string_view::npos && equalsNoCase(line.substr(0, colon), name)) {
        std::string_view value = line.substr(colon + 1);
        while (value.starts_with(' ')) value.remove_prefix(1);
        return value;
      }
    }
    return std::nullopt;
  }
};

// Takes the answers apart; `answers` is every byte that came back.
void checkAnswers(std::string_view answers, int served, std::string_view input) {
  int seq = 0;
  std::string_view rest = answers;
  while (!rest.empty()) {
    check(rest.starts_with("HTTP/1.1 ") && rest.size() >= 12, "answer without a status line",
          input);
    for (int i = 9; i < 12; ++i)
      check(rest[i] >= '0' && rest[i] <= '9', "status is not three digits", input);
    const std::size_t headEnd = rest.find("\r\n\r\n");
    check(headEnd != std::string_view::npos, "answer head does not end", input);
    Head head;
    head.status = std::stoi(std::string(rest.substr(9, 3)));
    const std::size_t lineEnd = rest.find("\r\n");
    head.fields = rest.substr(lineEnd + 2, headEnd + 2 - (lineEnd + 2));
    rest.remove_prefix(headEnd + 4);

    if (head.status == 100) continue;  // Interim: the final answer follows.
    const bool closes = head.field("Connection") == "close";
    if (!head.field("Date")) {
      // The server's own refusal: plain text to the end of the stream.
      check(head.status == 400 || head.status == 431 || head.status == 501 || head.status == 505,
            "refusal with an unexpected status", input);
      check(closes, "refusal without Connection: close", input);
      check(!rest.starts_with("HTTP/"), "answer after a refusal", input);
      break;
    }
    const auto seqField = head.field("X-Seq");
    const bool headRequest = head.field("X-Head") == "1";
    if (seqField) {
      check(*seqField == std::to_string(seq), "handler answers out of order", input);
      ++seq;
    } else {
      // Only OPTIONS * is answered by the server itself with a Date.
      check(head.status == 200 && head.field("Content-Length") == "0",
            "unexpected answer of the server's own", input);
    }
    if (headRequest) {
      // The head of the answer, never its body.
    } else if (const auto length = head.field("Content-Length")) {
      const std::size_t n = std::stoul(std::string(*length));
      check(rest.size() >= n, "body shorter than its length", input);
      rest.remove_prefix(n);
    } else if (head.field("Transfer-Encoding") == "chunked") {
      for (;;) {
        const std::size_t eol = rest.find("\r\n");
        check(eol != std::string_view::npos && eol > 0, "chunk size line", input);
        const std::size_t n = std::stoul(std::string(rest.substr(0, eol)), nullptr, 16);
        rest.remove_prefix(eol + 2);
        check(rest.size() >= n + 2 && rest.substr(n, 2) == "\r\n", "chunk data", input);
        rest.remove_prefix(n + 2);
        if (n == 0) break;
      }
    } else {
      check(closes, "body ended by closing without Connection: close", input);
      rest = {};
    }
    if (closes) check(rest.empty(), "bytes after an answer that closed", input);
  }
  check(seq == served, "handler answers do not match the requests served", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static FuzzHandler handler;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  int fds[2];
  check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
  handler.reset();
  std::thread serving([fd = fds[1]] {
    http::EventLoop loop;
    boost::asio::ip::tcp::socket socket(loop.io());
    boost::system::error_code ec;
    socket.assign(boost::asio::ip::tcp::v4(), fd, ec);
    if (ec) fuzz::fail("assign");
    auto connection = std::make_shared<http::HttpConnection>(
        loop, std::move(socket), handler, quietConsole(), [](http::HttpConnection&) {});
    connection->start();
    loop.io().run();  // Until the connection has ended.
  });
  const std::string answers = exchange(fds[0], input);
  serving.join();
  ::close(fds[0]);
  // TALLY_FUZZ_SHOW=1 prints what came back, for looking at single inputs.
  static const bool show = std::getenv("TALLY_FUZZ_SHOW") != nullptr;
  if (show) std::fprintf(stderr, "served %d, answers:\n%s\n", handler.served(), answers.c_str());
  checkAnswers(answers, handler.served(), input);
  return 0;
}
