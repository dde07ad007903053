// src/http/http_server.h
// The HTTP/1.0 and 1.1 server under the engine: it listens on one address, serves the accepted
// connections on a few event loops, each run by one thread, parses requests, refuses malformed
// ones itself and frames every answer for the peer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/connection_memory.h"
#include "http/response_sink.h"
#include "log/console.h"

namespace http {

class HttpServer {
 public:
  // Starts `loops` event loops (0: defaultLoops()), whose connections hold at most about
  // `connectionMemory` bytes for their requests (see connection_memory.h).
  HttpServer(RequestHandler& handler, const logs::Console& console, std::size_t loops = 0,
             std::size_t connectionMemory = kDefaultConnectionMemory);
  // Stops accepting, ends every connection, waits for the requests out on runners to come
  // back, then stops the loops.
  ~HttpServer();

  // (cores + 5) / 4 loops (one on 2 cores, two on 3 to 6, five on 15), and no more than one for
  // every 64 descriptors the open-file limit allows; at least one.
  static std::size_t defaultLoops();

  // Resolves `host` once and listens on its first IPv4 address (the first address when it
  // has none) at `port` (0 picks a free one). Returns the failure text, such as
  // "listen tcp 127.0.0.1:8080: bind: address already in use", or nullopt when listening.
  std::optional<std::string> listen(std::string_view host, std::uint16_t port);

  // The port listened on, after a successful listen.
  std::uint16_t port() const;

  // Listens as listen() does on a second address, whose requests go to `handler` instead;
  // its connections are served by the same loops, within the same memory budget and
  // descriptor reserve. From then on every loop also notes each quarter second that it turns
  // (see loopsTurnedWithin). Requires: before serve(); `handler` outlives the server.
  std::optional<std::string> listenAdmin(std::string_view host, std::uint16_t port,
                                         RequestHandler& handler);
  std::uint16_t adminPort() const;

  // Whether every loop has run its work within `span` of now. Requires: listenAdmin()
  // succeeded. Safe from any thread.
  bool loopsTurnedWithin(std::chrono::steady_clock::duration span) const;

  // Connections accepted on either address and not yet ended. Safe from any thread.
  std::size_t openConnections() const;

  // Accepts and serves connections until accepting fails for good or stop() is called;
  // returns the failure's text (empty after stop()). While one more connection would leave
  // fewer than 64 descriptors free (half the room under a small limit), clients wait in the
  // listen backlog, as they do when accepting fails for lack of descriptors.
  std::string serve();

  // Ends serve(): stops accepting. Connections in progress carry on. For tests.
  void stop();

  // What the connections hold now, and how many wait for memory.
  const MemoryBudget& connectionMemory() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// Raises the soft limit on open files to the hard limit, so that many connections can be
// served at once. Failures leave the limit as it was. Called once from main.
void raiseOpenFileLimit();

}  // namespace http
