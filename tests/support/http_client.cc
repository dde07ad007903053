// tests/support/http_client.cc
#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/text.h"

namespace support {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

// The pointer refers into headers, so it holds only while the answer lives and its headers stay
// unchanged.
const std::string* HttpAnswer::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (base::equalsIgnoreCase(key, name)) return &value;
  return nullptr;
}

int HttpAnswer::count(std::string_view name) const {
  int n = 0;
  for (const auto& field : headers) n += base::equalsIgnoreCase(field.first, name) ? 1 : 0;
  return n;
}

HttpClient::HttpClient(std::uint16_t port, std::chrono::milliseconds timeout)
    : HttpClient(timeout) {
  // If no socket could be made, connect() returns early and the socket error stays in error_.
  connect(port);
}

HttpClient::HttpClient(std::chrono::milliseconds timeout) : timeout_(timeout) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    error_ = std::string("socket: ") + std::strerror(errno);
    return;
  }
  // Without TCP_NODELAY, a small piece sent after another could be held back until the earlier one
  // is acknowledged.
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool HttpClient::connect(std::uint16_t port) {
  if (fd_ < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    error_ = std::string("connect: ") + std::strerror(errno);
    return false;
  }
  connected_ = true;
  return true;
}

HttpClient::~HttpClient() {
  if (fd_ >= 0) ::close(fd_);
}

// The timeout bounds each wait for room in the socket, not the whole call, so a long send that
// keeps moving may take longer.
bool HttpClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    pollfd pfd{fd_, POLLOUT, 0};
    if (::poll(&pfd, 1, static_cast<int>(timeout_.count())) <= 0) {
      error_ = "send: timed out";
      return false;
    }
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE
    // that would kill the test. MSG_DONTWAIT makes a large send take what fits and return, so that
    // waiting happens only in the bounded poll.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      error_ = std::string("send: ") + std::strerror(errno);
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void HttpClient::shutdownSend() { ::shutdown(fd_, SHUT_WR); }

long HttpClient::fill() {
  pollfd pfd{fd_, POLLIN, 0};
  const int ready = ::poll(&pfd, 1, static_cast<int>(timeout_.count()));
  if (ready <= 0) {
    error_ = ready == 0 ? "read: timed out" : std::string("poll: ") + std::strerror(errno);
    return -1;
  }
  char chunk[16384];
  const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n < 0) {
    error_ = std::string("recv: ") + std::strerror(errno);
    return -1;
  }
  // The end of the stream sets error_ too, for callers to whom it is a failure; readUntilClose()
  // takes it as success, so error_ may be set after a good read.
  if (n == 0) error_ = "closed by the server";
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return n;
}

bool HttpClient::readExact(std::size_t n) {
  while (buffer_.size() < n)
    if (fill() <= 0) return false;
  return true;
}

std::size_t HttpClient::readLine() {
  for (std::size_t from = 0;;) {
    const std::size_t eol = buffer_.find("\r\n", from);
    if (eol != std::string::npos) return eol + 2;
    // Steps back one byte, as a "\r" may end one read and its "\n" start the next: with "1a\r"
    // buffered, the search resumes at 2.
    from = buffer_.empty() ? 0 : buffer_.size() - 1;
    // Zero is free to mean failure, since even an empty line has length 2.
    if (fill() <= 0) return 0;
  }
}

std::optional<HttpAnswer> HttpClient::readAnswer(bool headRequest) {
  HttpAnswer answer;
  std::size_t end = 0;
  for (std::size_t from = 0;;) {
    end = buffer_.find("\r\n\r\n", from);
    if (end != std::string::npos) break;
    // Up to three bytes of the four-byte terminator may already be buffered, so the search resumes
    // that far back.
    from = buffer_.size() >= 3 ? buffer_.size() - 3 : 0;
    if (fill() <= 0) return std::nullopt;
  }
  answer.head = buffer_.substr(0, end + 4);
  // What followed the head stays in buffer_: the start of the body, or the next answer on the same
  // connection.
  buffer_.erase(0, end + 4);

  std::string_view rest = answer.head;
  const std::size_t lineEnd = rest.find("\r\n");
  const std::string_view statusLine = rest.substr(0, lineEnd);
  rest.remove_prefix(lineEnd + 2);
  // For "HTTP/1.1 200 OK" the spaces are at 8 and 12, so the status is the three characters from
  // 9. The second space is required even when the reason is empty.
  const std::size_t first = statusLine.find(' ');
  const std::size_t second = statusLine.find(' ', first + 1);
  if (first == std::string_view::npos || second == std::string_view::npos) {
    error_ = "malformed status line: " + std::string(statusLine);
    return std::nullopt;
  }
  answer.version = statusLine.substr(0, first);
  answer.status = std::atoi(std::string(statusLine.substr(first + 1, second - first - 1)).c_str());
  answer.reason = statusLine.substr(second + 1);
  // The head ends with an empty line, so two bytes left over mean that the fields are done.
  while (rest.size() > 2) {
    const std::size_t eol = rest.find("\r\n");
    const std::string_view line = rest.substr(0, eol);
    rest.remove_prefix(eol + 2);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      error_ = "malformed header line: " + std::string(line);
      return std::nullopt;
    }
    answer.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
  }
  answer.raw = answer.head;

  const bool bodiless = headRequest || (answer.status >= 100 && answer.status < 200) ||
                        answer.status == 204 || answer.status == 304;
  const std::string* coding = answer.header("Transfer-Encoding");
  const std::string* length = answer.header("Content-Length");
  // Must come before the framing fields are used: an answer to HEAD may carry a Content-Length
  // with no body behind it, and waiting for one would time out.
  if (bodiless) return answer;
  if (coding != nullptr && base::equalsIgnoreCase(*coding, "chunked")) {
    answer.chunked = true;
    for (;;) {
      const std::size_t line = readLine();
      if (line == 0) return std::nullopt;
      // strtoul stops at the first character that is not a hex digit, so the line end or a chunk
      // extension is ignored: "1a;x=1\r\n" gives 26.
      const std::size_t size = std::strtoul(buffer_.substr(0, line).c_str(), nullptr, 16);
      answer.raw += buffer_.substr(0, line);
      buffer_.erase(0, line);
      if (size == 0) {
        // Trailer fields, then the empty line.
        for (;;) {
          const std::size_t trailer = readLine();
          if (trailer == 0) return std::nullopt;
          answer.raw += buffer_.substr(0, trailer);
          buffer_.erase(0, trailer);
          if (trailer == 2) return answer;
        }
      }
      // The two extra bytes are the "\r\n" after the chunk data. For a chunk of 5, seven bytes are
      // awaited and go to raw, but only five to body.
      if (!readExact(size + 2)) return std::nullopt;
      answer.body += buffer_.substr(0, size);
      answer.raw += buffer_.substr(0, size + 2);
      buffer_.erase(0, size + 2);
    }
  }
  // Reached only when the answer is not chunked, so chunked coding wins over a Content-Length.
  if (length != nullptr) {
    const std::size_t size = std::strtoul(length->c_str(), nullptr, 10);
    if (!readExact(size)) return std::nullopt;
    answer.body = buffer_.substr(0, size);
    buffer_.erase(0, size);
    answer.raw += answer.body;
    return answer;
  }
  answer.closeDelimited = true;
  // Body bytes that came in along with the head are included, as readUntilClose() returns the
  // whole buffer.
  auto rest_of_body = readUntilClose();
  if (!rest_of_body) return std::nullopt;
  answer.body = std::move(*rest_of_body);
  answer.raw += answer.body;
  return answer;
}

std::optional<std::string> HttpClient::readUntilClose() {
  for (;;) {
    const long n = fill();
    // What arrived before the failure stays in buffer_, where pending() still shows it.
    if (n < 0) return std::nullopt;
    if (n == 0) break;
  }
  std::string out = std::move(buffer_);
  // A moved-from string has an unspecified value, so it is emptied explicitly.
  buffer_.clear();
  return out;
}

bool HttpClient::closedByPeer() {
  if (!buffer_.empty()) {
    error_ = "unread bytes before the close: " + buffer_;
    return false;
  }
  const auto rest = readUntilClose();
  if (!rest) return false;
  if (!rest->empty()) {
    error_ = "bytes before the close: " + *rest;
    return false;
  }
  return true;
}

std::string withoutDate(const std::string& raw) {
  // The match is 8 characters long, "\r\n" included, so at + 8 is where the value starts. The
  // search for its end begins at at + 2 to pass over the line break in front of the field.
  const std::size_t at = raw.find("\r\nDate: ");
  if (at == std::string::npos) return raw;
  const std::size_t end = raw.find("\r\n", at + 2);
  return raw.substr(0, at + 8) + "*" + raw.substr(end);
}

}  // namespace support
