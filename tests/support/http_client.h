// tests/support/http_client.h
// A raw-socket HTTP/1 client over loopback for tests: sends bytes exactly as given and reads
// answers back byte for byte, every wait bounded by a timeout.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace support {

// One answer as it arrived.
struct HttpAnswer {
  std::string raw;      // Every byte of the answer: head and body as framed on the wire.
  std::string head;     // The status line and header fields, up to and with the empty line.
  std::string version;  // "HTTP/1.1".
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // In order, values trimmed.
  std::string body;                                          // With the chunked coding removed.
  bool chunked = false;
  bool closeDelimited = false;  // No length: the body ended when the server closed.

  // The value of the first field named `name` (letter case ignored), or nullptr.
  const std::string* header(std::string_view name) const;
  // How many fields are named `name`.
  int count(std::string_view name) const;
};

class HttpClient {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{30'000};

  // Connects to 127.0.0.1:`port`; check connected().
  explicit HttpClient(std::uint16_t port, std::chrono::milliseconds timeout = kDefaultTimeout);
  // Only makes the socket; connect() follows. For tests that must hold descriptors early.
  explicit HttpClient(std::chrono::milliseconds timeout = kDefaultTimeout);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Connects the socket to 127.0.0.1:`port`; false (see error()) on failure.
  bool connect(std::uint16_t port);
  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  // What went wrong last: a system error, a timeout or a malformed answer.
  const std::string& error() const { return error_; }

  // Sends all of `bytes`; false on failure.
  bool send(std::string_view bytes);
  // Ends the sending side (the server then reads the end of the stream).
  void shutdownSend();

  // Reads one answer: head, then a body by its length, by the chunked coding, or until the
  // server closes. `headRequest` (or a 1xx, 204 or 304 status) means no body. An interim 1xx
  // answer is returned on its own. nullopt on a timeout, a close before the end, or garbage.
  std::optional<HttpAnswer> readAnswer(bool headRequest = false);

  // Reads until the server closes, returning what arrived; nullopt on a timeout or an error.
  std::optional<std::string> readUntilClose();

  // True when the server closes the connection within the timeout with nothing more sent.
  bool closedByPeer();

  // Bytes received and not consumed by readAnswer yet.
  const std::string& pending() const { return buffer_; }

 private:
  // Reads more into buffer_; 0 at the end of the stream, -1 on an error or timeout.
  long fill();
  bool readExact(std::size_t n);  // Until buffer_ holds at least n bytes.
  std::size_t readLine();         // Until buffer_ holds a line; returns its length with "\r\n".

  int fd_ = -1;
  bool connected_ = false;
  std::chrono::milliseconds timeout_;
  std::string buffer_;
  std::string error_;
};

// `answer.raw` with the value of its Date field replaced by "*", for comparing answers.
std::string withoutDate(const std::string& raw);

}  // namespace support
