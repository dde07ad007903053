// src/log/console.h
// Everything tally writes to the console: debug lines (debug mode only), the request-log
// line, the failure report and the HTTP server's own diagnostics. Each line or report leaves
// whole in one write(2), so lines of concurrent requests never interleave (the lines of a
// worker's batch may share one). Built once in main and shared read-only by all workers.
#pragma once

#include <chrono>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "log/mode.h"
#include "log/stack_trace.h"

// The folder is log/, but a namespace `log` would clash with the C library's ::log from
// <cmath> for any file that sees both; hence `logs`.
namespace logs {

// A failure to report: the text raised, where it was raised, and the request's head as
// formatRequestDump writes it.
struct ReportedFailure {
  std::string_view text;
  const StackTrace* trace = nullptr;  // Printed unless the connection broke.
  bool brokenConnection = false;      // Nothing can be answered on the connection.
  std::string_view requestDump;
};

// An error recorded on a request; printable ones are listed below its request-log line.
struct RecordedError {
  std::string text;
  bool printable = true;
};

// What one request-log line says.
struct RequestLogEntry {
  std::chrono::system_clock::time_point end;  // When the rest of the chain finished.
  int status = 200;
  std::chrono::nanoseconds latency{0};
  std::string_view clientAddress;
  std::string_view method;
  std::string_view path;      // Percent-decoded, as noted when the request started.
  std::string_view rawQuery;  // Appended after "?" when not empty.
  std::span<const RecordedError> errors;
};

class Console {
 public:
  struct Options {
    Mode mode = Mode::kDebug;
    int outFd = 1;        // Debug lines and request-log lines.
    int errFd = 2;        // Failure reports, the serving-failure line, server diagnostics.
    bool colour = false;  // Request-log colours; see decideColour.
  };

  explicit Console(Options options) : options_(options) {}

  // Colour request-log lines when `fd` is a terminal and `term` (TERM) is not "dumb".
  static bool decideColour(int fd, const char* term);

  bool debugMode() const { return options_.mode == Mode::kDebug; }

  // Debug mode only: "[tally-debug] " + message, a line feed added unless present.
  void debug(std::string_view message) const;

  // Start-up messages, debug mode only: while the engine is built (the two warnings), for each
  // route registered, and just before listening (the proxies warning and "Listening ...").
  void engineCreated() const;
  void routeRegistered(std::string_view method, std::string_view path, std::string_view handlerName,
                       int stages) const;
  void listening(std::string_view address) const;

  // Serving failed for good: in debug mode the debug tag, "[ERROR] " and `text`; otherwise
  // `text` alone. Either way one line to standard error.
  void servingFailed(std::string_view text) const;

  // The request-log line, in every mode.
  void requestLog(const RequestLogEntry& entry) const;

  // From holdLines() to writeHeldLines() on the calling thread, what goes to standard output
  // (request-log and debug lines) is kept, in order, and then leaves in one write(2): a
  // database worker pays one write for the lines of a batch. Each line stays whole. Past
  // kHeldBytes the lines held so far are written at once. Other threads are not affected.
  void holdLines() const;
  void writeHeldLines() const;
  static constexpr std::size_t kHeldBytes = 64 * 1024;

  // The failure report of a handler failure, under a lock, to standard error. The request
  // dump is included in debug mode, and always for a broken connection.
  void failureReport(const ReportedFailure& failure) const;

  // The HTTP server's own diagnostics: date and time, a blank, `message`, a line feed unless
  // `message` ends with one. Every mode.
  void serverLog(std::string_view message) const;

 private:
  void writeAll(int fd, std::string_view bytes) const;
  // To standard output, or to the lines held on this thread.
  void writeOut(std::string_view bytes) const;

  Options options_;
  mutable std::mutex reportMutex_;  // Serialises failure reports.
};

// Text forms, exposed for tests and benchmarks.
std::string formatDuration(std::chrono::nanoseconds d);  // "1.5µs", "2m3s", "0s".
std::string quoteForLog(std::string_view text);          // The request log's "%#v" form.
std::string formatLocalTime(std::chrono::system_clock::time_point t);  // "2023/07/14 - 09:05:33"
std::string formatRequestLogLine(const RequestLogEntry& entry, bool colour);  // Tag included.

}  // namespace logs
