// tests/fuzz/http_connection_fuzz.cc
// The connection code that serves sockets, under arbitrary bytes from the peer. The input is
// written into one end of a socket pair, whose other end is served by HttpConnection with a
// handler that reads the body ("/noread..." leaves it unread), answers 200 with a numbered
// "X-Seq" field, and with a long streamed body for "/big". The bytes that come back are then
// taken apart answer by answer. Checked: every answer starts "HTTP/1.1 " and three digits and
// is framed so that it can be read to its end; the handler's answers come in order, one per
// request it saw; the server's own refusals are 400, 431, 501 or 505, carry
// "Connection: close" and end the stream, as does every answer that says "Connection: close".
//
// An input that starts with a zero byte is a recipe instead (see Recipe): the target builds
// well-formed pipelined requests from it, with bodies framed by length, by chunks or not at
// all, read or left unread by the handler, and knows where each one ends. Its framing oracle
// checks that the handler sees exactly those requests, in order, each starting where the one
// before ended, with every body it reads exactly as sent; that the server refuses none of
// them; and that it stops before the last only by saying "Connection: close".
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
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/text.h"
#include "fuzz/fuzz_check.h"
#include "http/event_loop.h"
#include "http/http_connection.h"
#include "log/console.h"

namespace {

using fuzz::check;

// What the handler saw of one request: its path and the body bytes it read.
struct Seen {
  std::string path;
  std::string body;
  bool bodyFailed = false;
};

class FuzzHandler final : public http::RequestHandler {
 public:
  http::ServePlan plan(const http::Request& request) override {
    return http::ServePlan::onLoop(request.path == "/noread" ? http::BodyUse::kNone
                                                             : http::BodyUse::kWhole);
  }

  void serve(http::Request& request, http::ResponseSink& response) override {
    const int seq = served_++;
    Seen& seen = seen_.emplace_back();
    seen.path = std::string(request.path);
    std::string failure;
    if (!request.path.starts_with("/noread")) {
      char buffer[512];
      boost::system::error_code ec;
      while (const std::size_t n = request.body->read(buffer, ec)) seen.body.append(buffer, n);
      if (ec) failure = " failed";
      seen.bodyFailed = static_cast<bool>(ec);
    }
    const std::size_t bodyBytes = seen.body.size();
    response.writeHead(
        200, {{"X-Seq", std::to_string(seq)}, {"X-Head", request.method == "HEAD" ? "1" : "0"}});
    if (request.path == "/big") {
      for (int i = 0; i < 5; ++i) (void)response.writeBody(std::string(1000, 'b'));
    } else {
      (void)response.writeBody("read " + std::to_string(bodyBytes) + failure);
    }
  }

  int served() const { return served_; }
  // Written by the serving thread, read after it is joined.
  const std::vector<Seen>& seen() const { return seen_; }
  void reset() {
    served_ = 0;
    seen_.clear();
  }

 private:
  std::atomic<int> served_{0};  // Written by the serving thread, read after it is joined.
  std::vector<Seen> seen_;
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

// One request built from a recipe, and where it ends on the wire.
struct Planned {
  std::string path;
  std::string body;  // As the handler must read it, the chunked coding removed.
  bool reads = true;
  std::string wire;  // Head and framed body, exactly as sent.
};

// Reads a recipe byte by byte; past its end every byte is zero.
class Recipe {
 public:
  explicit Recipe(std::string_view bytes) : bytes_(bytes) {}
  unsigned byte() {
    if (bytes_.empty()) return 0;
    const auto b = static_cast<unsigned char>(bytes_.front());
    bytes_.remove_prefix(1);
    return b;
  }
  std::string take(std::size_t n) {
    std::string out(bytes_.substr(0, n));
    bytes_.remove_prefix(out.size());
    return out;
  }

 private:
  std::string_view bytes_;
};

// Per request: a flags byte (bit 0 leaves the body unread; bits 1-2 frame it: none, by
// length, chunked, by length with a GET; bit 3 adds an extension to each chunk size line; bit
// 4 sends HTTP/1.0 with keep-alive, where chunks are not allowed), a length byte, that many
// body bytes taken from the recipe (anything, a request head included), and for chunked
// bodies one byte per chunk for its size.
std::vector<Planned> planRequests(std::string_view bytes) {
  Recipe recipe(bytes);
  std::vector<Planned> planned(1 + recipe.byte() % 6);
  for (std::size_t i = 0; i < planned.size(); ++i) {
    Planned& p = planned[i];
    const unsigned flags = recipe.byte();
    p.reads = (flags & 1) == 0;
    p.path = (p.reads ? "/r" : "/noread") + std::to_string(i);
    unsigned framing = (flags >> 1) & 3;
    const bool http10 = (flags & 16) != 0;
    if (http10 && framing == 2) framing = 1;
    if (framing != 0) p.body = recipe.take(recipe.byte());
    const char* method = framing == 3 ? "GET" : "POST";
    p.wire = std::string(method) + " " + p.path + (http10 ? " HTTP/1.0" : " HTTP/1.1") +
             "\r\nHost: fuzz\r\n" + (http10 ? "Connection: keep-alive\r\n" : "");
    if (framing == 2) {
      p.wire += "Transfer-Encoding: chunked\r\n\r\n";
      std::string_view rest = p.body;
      while (!rest.empty()) {
        const std::size_t n = std::min<std::size_t>(rest.size(), 1 + recipe.byte() % 64);
        char size[16];
        std::snprintf(size, sizeof size, "%zx", n);
        p.wire += size;
        if (flags & 8) p.wire += ";ext=1";
        p.wire += "\r\n" + std::string(rest.substr(0, n)) + "\r\n";
        rest.remove_prefix(n);
      }
      p.wire += "0\r\n\r\n";
    } else if (framing != 0) {
      p.wire += "Content-Length: " + std::to_string(p.body.size()) + "\r\n\r\n" + p.body;
    } else {
      p.wire += "\r\n";
    }
  }
  return planned;
}

// The handler's answers of `answers`, in order: whether each says "Connection: close". A
// refusal of the server's own fails: every planned request is well-formed.
std::vector<bool> handlerAnswersClosing(std::string_view answers, std::string_view input) {
  std::vector<bool> closing;
  std::string_view rest = answers;
  while (!rest.empty()) {
    const std::size_t headEnd = rest.find("\r\n\r\n");
    const std::size_t lineEnd = rest.find("\r\n");
    Head head;
    head.status = std::stoi(std::string(rest.substr(9, 3)));
    head.fields = rest.substr(lineEnd + 2, headEnd + 2 - (lineEnd + 2));
    rest.remove_prefix(headEnd + 4);
    if (head.status == 100) continue;
    check(head.field("X-Seq").has_value(), "a well-formed request was refused", input);
    closing.push_back(head.field("Connection") == "close");
    if (const auto length = head.field("Content-Length")) {
      rest.remove_prefix(std::stoul(std::string(*length)));
    } else {
      rest = {};  // Framed otherwise only for /big, which no recipe asks for.
    }
  }
  return closing;
}

void checkFraming(const std::vector<Planned>& planned, const std::vector<Seen>& seen,
                  std::string_view answers, std::string_view input) {
  check(seen.size() <= planned.size(), "more requests seen than were sent", input);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    check(seen[i].path == planned[i].path, "a request did not start where the one before it ended",
          input);
    if (planned[i].reads) {
      check(!seen[i].bodyFailed, "a well-framed body failed to read", input);
      check(seen[i].body == planned[i].body, "a body was not read exactly as sent", input);
    }
  }
  const std::vector<bool> closing = handlerAnswersClosing(answers, input);
  check(closing.size() == seen.size(), "answers do not match the requests seen", input);
  if (seen.size() < planned.size()) {
    check(!closing.empty() && closing.back(),
          "the connection stopped before the last request without saying so", input);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static FuzzHandler handler;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<Planned> planned;
  std::string built;
  if (input.starts_with('\0')) {
    planned = planRequests(input.substr(1));
    for (const Planned& p : planned) built += p.wire;
    input = built;
  }
  int fds[2];
  check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
  handler.reset();
  std::thread serving([fd = fds[1]] {
    http::MemoryBudget budget(http::kDefaultConnectionMemory);
    http::EventLoop loop(budget);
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
  if (!planned.empty()) checkFraming(planned, handler.seen(), answers, input);
  return 0;
}
