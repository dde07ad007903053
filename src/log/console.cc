// src/log/console.cc
#include "log/console.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <utility>

#include <unicode/uchar.h>

#include "base/second_text.h"
#include "base/text.h"
#include "base/utf8.h"

namespace logs {
namespace {

using base::concat;

constexpr std::string_view kDebugTag = "[tally-debug] ";
constexpr std::string_view kRequestLogTag = "[tally] ";
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kRed = "\x1b[31m";

// Local time as "2023/07/14<separator>09:05:33".
std::string formatClock(std::chrono::system_clock::time_point t, std::string_view separator) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&seconds, &local);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d/%02d/%02d%.*s%02d:%02d:%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, static_cast<int>(separator.size()),
                separator.data(), local.tm_hour, local.tm_min, local.tm_sec);
  return buffer;
}

// The prefix of server diagnostics and failure reports: "2023/07/14 09:05:33 ".
std::string logPrefix(std::chrono::system_clock::time_point t) { return formatClock(t, " ") + " "; }

// The standard-output lines this thread holds, and for which console.
struct HeldLines {
  const Console* console = nullptr;
  std::string bytes;
};
thread_local HeldLines held;

// Field widths of the request log count code points; a byte that is not part of valid UTF-8
// counts as one.
std::size_t codePoints(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count)
    i += std::max<std::size_t>(1, base::utf8::sequenceLength(text.substr(i)));
  return count;
}

std::string padLeft(std::string_view text, std::size_t width) {
  const std::size_t n = codePoints(text);
  std::string out(n < width ? width - n : 0, ' ');
  out.append(text);
  return out;
}

std::string padRight(std::string_view text, std::size_t width) {
  const std::size_t n = codePoints(text);
  std::string out(text);
  out.append(n < width ? width - n : 0, ' ');
  return out;
}

std::string_view statusColour(int status) {
  if (status >= 200 && status < 300) return "\x1b[97;42m";
  if (status >= 300 && status < 400) return "\x1b[90;47m";
  if (status >= 400 && status < 500) return "\x1b[90;43m";
  return "\x1b[97;41m";
}

std::string_view methodColour(std::string_view method) {
  if (method == "GET") return "\x1b[97;44m";
  if (method == "POST") return "\x1b[97;46m";
  if (method == "PUT") return "\x1b[90;43m";
  if (method == "DELETE") return "\x1b[97;41m";
  if (method == "PATCH") return "\x1b[97;42m";
  if (method == "HEAD") return "\x1b[97;45m";
  if (method == "OPTIONS") return "\x1b[90;47m";
  return kReset;
}

// Writes `value / 10^digits` in decimal with the remainder as up to `digits` decimals,
// trailing zeros (and a bare point) dropped.
std::string withDecimals(std::uint64_t value, int digits) {
  std::uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  std::string out = std::to_string(value / scale);
  std::uint64_t fraction = value % scale;
  if (fraction == 0) return out;
  std::string decimals(static_cast<std::size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i, fraction /= 10)
    decimals[static_cast<std::size_t>(i)] = static_cast<char>('0' + fraction % 10);
  decimals.erase(decimals.find_last_not_of('0') + 1);
  return out + "." + decimals;
}

bool isPrintable(char32_t c) {
  constexpr std::uint32_t kPrintable =
      U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  return c == U' ' || (U_GET_GC_MASK(static_cast<UChar32>(c)) & kPrintable) != 0;
}

void appendHex(std::string& out, std::string_view prefix, std::uint32_t value, int digits) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%0*x", digits, value);
  out.append(prefix);
  out.append(buffer);
}

}  // namespace

bool Console::decideColour(int fd, const char* term) {
  return isatty(fd) == 1 && (term == nullptr || std::string_view(term) != "dumb");
}

void Console::debug(std::string_view message) const {
  if (!debugMode()) return;
  std::string line(kDebugTag);
  line.append(message);
  if (!message.ends_with('\n')) line.push_back('\n');
  writeOut(line);
}

void Console::engineCreated() const {
  debug(
      "[WARNING] Creating the engine instance with the request log and the failure recovery "
      "already attached.\n\n");
  // One text in pieces with the variable's name between, not a list missing a comma.
  // NOLINTBEGIN(bugprone-suspicious-missing-comma)
  debug(
      concat({"[WARNING] Running in \"debug\" mode. Switch to \"release\" mode in "
              "production.\n - using env:\texport ",
              kModeVariable, "=release\n - using code:\tset ", kModeVariable,
              "=release in the service's environment (see README, \"Modes\")\n\n"}));
  // NOLINTEND(bugprone-suspicious-missing-comma)
}

void Console::routeRegistered(std::string_view method, std::string_view path,
                              std::string_view handlerName, int stages) const {
  if (!debugMode()) return;
  debug(concat({padRight(method, 6), " ", padRight(path, 25), " --> ", handlerName, " (",
                std::to_string(stages), " handlers)"}));
}

void Console::listening(std::string_view address) const {
  debug(
      "[WARNING] You trusted all proxies, this is NOT safe. We recommend you to set a value.\n"
      "Please check README, section \"Running behind a proxy\" for details.");
  debug(concat({"Listening and serving HTTP on ", address}));
}

// Unlike the other debug lines this one is written in every mode (without the tag outside
// debug mode): a supervisor that restarts the service must be able to see why it stopped.
void Console::servingFailed(std::string_view text) const {
  std::string line = debugMode() ? std::string(kDebugTag) + "[ERROR] " : std::string();
  line.append(text);
  line.push_back('\n');
  writeAll(options_.errFd, line);
}

void Console::requestLog(const RequestLogEntry& entry) const {
  writeOut(formatRequestLogLine(entry, options_.colour));
}

void Console::holdLines() const {
  if (held.console != this) writeHeldLines();
  held.console = this;
}

void Console::writeHeldLines() const {
  if (held.console == nullptr) return;
  const Console* const holder = std::exchange(held.console, nullptr);
  holder->writeAll(holder->options_.outFd, held.bytes);
  held.bytes.clear();
  // A batch that logged far more than usual gives its buffer back.
  if (held.bytes.capacity() > kHeldBytes) std::string().swap(held.bytes);
}

void Console::writeOut(std::string_view bytes) const {
  if (held.console != this) {
    writeAll(options_.outFd, bytes);
    return;
  }
  if (held.bytes.size() + bytes.size() > kHeldBytes) {
    writeAll(options_.outFd, held.bytes);
    held.bytes.clear();
  }
  if (bytes.size() > kHeldBytes) {
    writeAll(options_.outFd, bytes);
    return;
  }
  held.bytes.append(bytes);
}

void Console::failureReport(const ReportedFailure& failure) const {
  const auto now = std::chrono::system_clock::now();
  std::string report = "\n\n";
  report.append(kRed);
  report.append(logPrefix(now));
  if (failure.brokenConnection) {
    report.append(concat({failure.text, "\n", failure.requestDump}));
  } else {
    report.append(concat({"[Recovery] ", formatLocalTime(now), " panic recovered:\n"}));
    if (debugMode()) report.append(failure.requestDump).append("\n");
    report.append(concat({failure.text, "\n", failure.trace ? failure.trace->format() : ""}));
  }
  report.append(kReset);
  report.push_back('\n');
  // The trace is symbolised above, outside the lock; only the write is serialised.
  const std::lock_guard<std::mutex> lock(reportMutex_);
  writeAll(options_.errFd, report);
}

void Console::serverLog(std::string_view message) const {
  std::string line = logPrefix(std::chrono::system_clock::now());
  line.append(message);
  if (!message.ends_with('\n')) line.push_back('\n');
  writeAll(options_.errFd, line);
}

// One write(2) for the whole text; only a partial write (a signal, a full pipe) continues it.
// Console output that cannot be written is dropped: there is nowhere left to report it.
void Console::writeAll(int fd, std::string_view bytes) const {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string formatDuration(std::chrono::nanoseconds d) {
  const std::int64_t count = d.count();
  if (count == 0) return "0s";
  // Negated in unsigned arithmetic, so that the most negative value has a magnitude too.
  const std::uint64_t u =
      count < 0 ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
  std::string out = count < 0 ? "-" : "";
  if (u < 1'000) return out + std::to_string(u) + "ns";
  if (u < 1'000'000) return out + withDecimals(u, 3) + "µs";
  if (u < 1'000'000'000) return out + withDecimals(u, 6) + "ms";
  const std::uint64_t seconds = u / 1'000'000'000;
  const std::uint64_t minutes = seconds / 60;
  const std::uint64_t hours = minutes / 60;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (minutes > 0) out += std::to_string(minutes % 60) + "m";
  return out + withDecimals(u % 60'000'000'000, 9) + "s";
}

std::string quoteForLog(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      ++i;
      switch (byte) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (byte < 0x20 || byte == 0x7F)
            appendHex(out, "\\x", byte, 2);
          else
            out.push_back(static_cast<char>(byte));
      }
      continue;
    }
    const std::size_t length = base::utf8::sequenceLength(text.substr(i));
    if (length == 0) {
      appendHex(out, "\\x", byte, 2);
      ++i;
      continue;
    }
    const char32_t c = base::utf8::decode(text.substr(i), length);
    if (isPrintable(c))
      out.append(text.substr(i, length));
    else if (c <= 0xFFFF)
      appendHex(out, "\\u", c, 4);
    else
      appendHex(out, "\\U", c, 8);
    i += length;
  }
  out.push_back('"');
  return out;
}

std::string formatLocalTime(std::chrono::system_clock::time_point t) {
  // Every request-log line carries one; within a second they are all the same, and the
  // conversion to local time takes a lock that the C library shares among all threads. The
  // zone is read once, at start, so the last second's text stays right for that second.
  thread_local base::SecondText last;
  return last.of(std::chrono::system_clock::to_time_t(t), [t] { return formatClock(t, " - "); });
}

std::string formatRequestLogLine(const RequestLogEntry& entry, bool colour) {
  // Long latencies are shown in whole seconds; sub-second digits tell nothing there.
  std::chrono::nanoseconds latency = entry.latency;
  if (latency > std::chrono::minutes(1))
    latency = std::chrono::duration_cast<std::chrono::seconds>(latency);
  const std::string_view reset = colour ? kReset : "";
  char status[16];
  std::snprintf(status, sizeof status, "%3d", entry.status);

  std::string line(kRequestLogTag);
  line += formatLocalTime(entry.end);
  line += " |";
  line += colour ? statusColour(entry.status) : "";
  line += " ";
  line += status;
  line += " ";
  line += reset;
  line += "| ";
  line += padLeft(formatDuration(latency), 13);
  line += " | ";
  line += padLeft(entry.clientAddress, 15);
  line += " |";
  line += colour ? methodColour(entry.method) : "";
  line += " ";
  line += padRight(entry.method, 7);
  line += " ";
  line += reset;
  line += " ";
  std::string target(entry.path);
  if (!entry.rawQuery.empty()) target.append("?").append(entry.rawQuery);
  line += quoteForLog(target);
  line += "\n";
  int number = 0;
  for (const RecordedError& error : entry.errors) {
    if (!error.printable) continue;
    char label[32];
    std::snprintf(label, sizeof label, "Error #%02d: ", ++number);
    line.append(label).append(error.text).append("\n");
  }
  return line;
}

}  // namespace logs
