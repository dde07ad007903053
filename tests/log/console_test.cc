// tests/log/console_test.cc
#include "log/console.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <regex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace logs {
namespace {

using std::chrono::nanoseconds;
using namespace std::string_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A pipe in packet mode: each write(2) arrives as one read, so tests see how the console
// split its output into writes.
class PacketPipe {
 public:
  PacketPipe() {
    int fds[2];
    // Packet mode keeps the boundaries between writes, though a write longer than PIPE_BUF (4096
    // bytes on Linux) is still split into several packets. O_NONBLOCK lets writes() stop at an
    // empty pipe: the write end stays open, so a blocking read would wait there for ever.
    if (pipe2(fds, O_DIRECT | O_NONBLOCK) != 0)
      throw std::system_error(errno, std::generic_category());
    read_ = fds[0];
    write_ = fds[1];
  }
  ~PacketPipe() {
    close(read_);
    close(write_);
  }
  int fd() const { return write_; }

  // Every write made so far, in order.
  std::vector<std::string> writes() {
    // Reading consumes the packets, so a second call returns only what was written since the
    // first. The tests of held lines rely on this to look at each step separately.
    std::vector<std::string> out;
    char buffer[65536];
    for (ssize_t n; (n = read(read_, buffer, sizeof buffer)) > 0;) out.emplace_back(buffer, n);
    return out;
  }

 private:
  int read_;
  int write_;
};

// An in-memory file, read back whole.
class MemoryFile {
 public:
  MemoryFile() : fd_(memfd_create("console_test", 0)) {}
  ~MemoryFile() { close(fd_); }
  int fd() const { return fd_; }
  std::string contents() const {
    std::string out;
    char buffer[65536];
    // pread leaves the file offset alone. The console writes through the same descriptor, so a
    // plain read or a seek here would move the place where its next write lands.
    for (ssize_t n, offset = 0; (n = pread(fd_, buffer, sizeof buffer, offset)) > 0; offset += n)
      out.append(buffer, n);
    return out;
  }

 private:
  int fd_;
};

// The console gets bare descriptor numbers, while the two pipes own and close them. Declare this
// before the console that uses it, so that the pipes close last.
struct ConsoleOutput {
  PacketPipe out, err;
  Console console(Mode mode, bool colour = false) {
    return Console({.mode = mode, .outFd = out.fd(), .errFd = err.fd(), .colour = colour});
  }
};

// The fields are taken in the machine's own time zone, so the expected texts hold wherever the
// tests run.
std::chrono::system_clock::time_point localTime(int year, int month, int day, int hour, int minute,
                                                int second) {
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0: July 2023 becomes 123 and 6.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // A negative value makes mktime work out whether summer time applies. With 0, the July times
  // would come out an hour off in zones that observe it.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

TEST(Console, StartUpMessagesInDebugMode) {
  ConsoleOutput io;
  const Console console = io.console(Mode::kDebug);
  console.engineCreated();
  console.routeRegistered("POST", "/login", "handlers.login", 3);
  console.routeRegistered("GET", "/getTasks", "handlers.getTasks", 3);
  console.listening("localhost:8080");
  // Four calls give six writes. A message of several lines, such as the one about the mode, must
  // still be a single element here. In route lines the method is padded to 6 columns and the path
  // to 25, each followed by a blank, which lines up the arrows.
  EXPECT_THAT(
      io.out.writes(),
      ElementsAre(
          "[tally-debug] [WARNING] Creating the engine instance with the request log and the "
          "failure recovery already attached.\n\n",
          "[tally-debug] [WARNING] Running in \"debug\" mode. Switch to \"release\" mode in "
          "production.\n"
          " - using env:\texport TALLY_MODE=release\n"
          " - using code:\tset TALLY_MODE=release in the service's environment (see README, "
          "\"Modes\")\n\n",
          "[tally-debug] POST   /login                    --> handlers.login (3 handlers)\n",
          "[tally-debug] GET    /getTasks                 --> handlers.getTasks (3 handlers)\n",
          "[tally-debug] [WARNING] You trusted all proxies, this is NOT safe. We recommend you "
          "to set a value.\nPlease check README, section \"Running behind a proxy\" for "
          "details.\n",
          "[tally-debug] Listening and serving HTTP on localhost:8080\n"));
  EXPECT_THAT(io.err.writes(), IsEmpty());
}

TEST(Console, DebugLineAddsLineFeedOnlyWhenMissing) {
  ConsoleOutput io;
  const Console console = io.console(Mode::kDebug);
  console.debug("redirecting request 301: /a --> /a");
  console.debug("two\nlines\n");
  // Only the start of the message gets the prefix: the line after the inner line feed goes out
  // bare, and the line feed already at the end is not doubled.
  EXPECT_THAT(io.out.writes(), ElementsAre("[tally-debug] redirecting request 301: /a --> /a\n",
                                           "[tally-debug] two\nlines\n"));
}

TEST(Console, ReleaseAndTestModesWriteNoDebugLines) {
  for (const Mode mode : {Mode::kRelease, Mode::kTest}) {
    ConsoleOutput io;
    const Console console = io.console(mode);
    console.engineCreated();
    console.routeRegistered("POST", "/login", "handlers.login", 3);
    console.listening("localhost:8080");
    console.debug("anything");
    EXPECT_THAT(io.out.writes(), IsEmpty());
    EXPECT_THAT(io.err.writes(), IsEmpty());
  }
}

TEST(Console, ServingFailedGoesToStandardErrorInEveryMode) {
  const std::string text = "listen tcp 127.0.0.1:8080: bind: Address already in use";
  // The prefix and the "[ERROR]" label belong to debug mode; the other modes print the bare text.
  // The line feed is added in all three.
  const struct {
    Mode mode;
    std::string expected;
  } cases[] = {
      {Mode::kDebug, "[tally-debug] [ERROR] " + text + "\n"},
      {Mode::kRelease, text + "\n"},
      {Mode::kTest, text + "\n"},
  };
  for (const auto& c : cases) {
    ConsoleOutput io;
    io.console(c.mode).servingFailed(text);
    EXPECT_THAT(io.err.writes(), ElementsAre(c.expected));
    EXPECT_THAT(io.out.writes(), IsEmpty());
  }
}

TEST(Console, ServerLogHasDateAndTime) {
  ConsoleOutput io;
  io.console(Mode::kRelease).serverLog("http: Accept error: too many open files; retrying in 5ms");
  const std::vector<std::string> writes = io.err.writes();
  // An assertion rather than an expectation, because writes[0] below does not exist if nothing was
  // written.
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_TRUE(std::regex_match(writes[0], std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )"
                                                     R"(http: Accept error: too many open )"
                                                     R"(files; retrying in 5ms\n)")))
      << writes[0];
}

TEST(FormatDuration, UnitsAndDecimals) {
  using namespace std::chrono_literals;
  // The unit follows the size: ns below 1µs, µs below 1ms, ms below 1s, and from there seconds,
  // with minutes and hours in front once they are reached. Decimals are exact and lose their
  // trailing zeros, so 999'999'999ns stays 999.999999ms instead of rounding up to 1s. Smaller
  // units are kept even when zero, as in 1h0m0s. The last case has a magnitude of 2^63 ns, one
  // more than the type can hold as a positive number, so plain negation would overflow.
  const struct {
    nanoseconds d;
    std::string_view text;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1µs"},
      {1500ns, "1.5µs"},
      {1001ns, "1.001µs"},
      {1'234'567ns, "1.234567ms"},
      {1ms, "1ms"},
      {999'999'999ns, "999.999999ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {1'000'000'001ns, "1.000000001s"},
      {59'500ms, "59.5s"},
      {60s, "1m0s"},
      {61'400ms, "1m1.4s"},
      {123s, "2m3s"},
      {3600s, "1h0m0s"},
      {3605s, "1h0m5s"},
      {-1500ms, "-1.5s"},
      {nanoseconds::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.text) << c.d.count();
}

TEST(FormatLocalTime, TwoDigitFields) {
  EXPECT_EQ(formatLocalTime(localTime(2023, 7, 14, 9, 5, 33)), "2023/07/14 - 09:05:33");
  EXPECT_EQ(formatLocalTime(localTime(1999, 12, 31, 23, 59, 59)), "1999/12/31 - 23:59:59");
}

TEST(QuoteForLog, EscapesWhatIsNotPrintable) {
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"/getTasks", R"("/getTasks")"},
      {"", R"("")"},
      {"/a b", R"("/a b")"},
      {"/\"q\"\\", R"("/\"q\"\\")"},
      {"/x\ny", R"("/x\ny")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x01\x1b\x1f\x7f", 5), R"("\x00\x01\x1b\x1f\x7f")"},
      {"\xff", R"("\xff")"},
      {"/\xc3", R"("/\xc3")"},                        // Truncated sequence.
      {"\xc3\x28", R"("\xc3(")"},                     // Lead byte without continuation.
      {"\xe2\x82", R"("\xe2\x82")"},                  // Truncated three-byte sequence.
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // Overlong "/".
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // Encoded surrogate.
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // Above U+10FFFF.
      {"/caf\xc3\xa9", "\"/caf\xc3\xa9\""},           // é stands.
      {"\xe2\x82\xac", "\"\xe2\x82\xac\""},           // € (a symbol) stands.
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},   // Emoji (a symbol) stands.
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},           // U+FFFD, validly encoded, stands.
      {"\xc2\xa0", R"("\u00a0")"},                    // No-break space.
      {"\xc2\x85", R"("\u0085")"},                    // C1 control.
      {"\xe2\x80\x8b", R"("\u200b")"},                // Zero-width space (format).
      {"\xe2\x80\xa8", R"("\u2028")"},                // Line separator.
      {"\xef\xbb\xbf", R"("\ufeff")"},                // Byte order mark.
      {"\xee\x80\x80", R"("\ue000")"},                // Private use.
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},        // Language tag (format, above U+FFFF).
      {"\xf0\x90\x80\x80", "\"\xf0\x90\x80\x80\""},   // U+10000 Linear B, a letter.
  };
  for (const auto& c : cases) EXPECT_EQ(quoteForLog(c.in), c.out) << c.out;
}

// The common starting point of the request log tests, which change just the fields they are about.
// The expected lines below spell out these values, so a change here breaks them.
RequestLogEntry logEntry() {
  RequestLogEntry entry;
  entry.end = localTime(2023, 7, 14, 9, 5, 33);
  entry.status = 200;
  entry.latency = nanoseconds(1'234'567);
  entry.clientAddress = "127.0.0.1";
  entry.method = "GET";
  entry.path = "/getTasks";
  return entry;
}

TEST(RequestLogLine, PlainLayout) {
  // The latency is right-aligned in 13 columns, the client address in 15, and the method
  // left-aligned in 7.
  EXPECT_EQ(formatRequestLogLine(logEntry(), false),
            "[tally] 2023/07/14 - 09:05:33 | 200 |    1.234567ms |       127.0.0.1 | GET      "
            "\"/getTasks\"\n");
}

TEST(RequestLogLine, ColouredLayout) {
  // The colour codes enclose a cell together with the blanks around its text. With the codes taken
  // out, this is the plain line exactly, so both layouts keep the same columns.
  EXPECT_EQ(formatRequestLogLine(logEntry(), true),
            "[tally] 2023/07/14 - 09:05:33 |\x1b[97;42m 200 \x1b[0m|    1.234567ms |       "
            "127.0.0.1 |\x1b[97;44m GET     \x1b[0m \"/getTasks\"\n");
}

TEST(RequestLogLine, StatusAndMethodColours) {
  // The cases sit at the edges of the ranges: 200 and 299 share a colour, as do 404 and 499.
  // Statuses outside the success, redirect and client error ranges, here 100, 500 and even 0, get
  // the colour of server errors.
  const struct {
    int status;
    std::string_view colour;
  } statuses[] = {{100, "97;41"}, {200, "97;42"}, {299, "97;42"}, {301, "90;47"},
                  {404, "90;43"}, {499, "90;43"}, {500, "97;41"}, {0, "97;41"}};
  for (const auto& c : statuses) {
    RequestLogEntry entry = logEntry();
    entry.status = c.status;
    const std::string line = formatRequestLogLine(entry, true);
    // The method cell also begins with a bar and a colour code. It cannot satisfy this search by
    // accident, because the entry's GET is coloured 97;44, which no status case expects.
    EXPECT_NE(line.find(" |\x1b["s + std::string(c.colour) + "m "), std::string::npos) << line;
  }
  // Names are compared with case: "get" gets code 0, like a method without a colour of its own.
  const struct {
    std::string_view method, colour;
  } methods[] = {{"GET", "97;44"},     {"POST", "97;46"},  {"PUT", "90;43"},
                 {"DELETE", "97;41"},  {"PATCH", "97;42"}, {"HEAD", "97;45"},
                 {"OPTIONS", "90;47"}, {"get", "0"},       {"CONNECT", "0"}};
  for (const auto& c : methods) {
    RequestLogEntry entry = logEntry();
    entry.method = c.method;
    const std::string line = formatRequestLogLine(entry, true);
    // The method name is part of the search because the status cell of a 200 has the same colour,
    // 97;42, as PATCH.
    EXPECT_NE(line.find("|\x1b["s + std::string(c.colour) + "m " + std::string(c.method)),
              std::string::npos)
        << line;
  }
}

TEST(RequestLogLine, FieldWidthsCountCharacters) {
  using namespace std::chrono_literals;
  // "1.5µs" is 5 characters but 6 bytes, so it needs 8 blanks of padding to fill 13 columns;
  // counting bytes would give 7 and shift the rest of the line. Values wider than their column,
  // such as the 21-character address and PROPFIND, are printed whole and push the line to the
  // right.
  const struct {
    nanoseconds latency;
    std::string_view client, method, expected;
  } cases[] = {
      {1500ns, "127.0.0.1", "GET", "|         1.5µs |       127.0.0.1 | GET      \""},
      {1ns, "", "POST", "|           1ns |                 | POST     \""},
      {1h + 2min, "2001:db8:aaaa:bbbb::1", "OPTIONS",
       "|        1h2m0s | 2001:db8:aaaa:bbbb::1 | OPTIONS  \""},
      {1ms, "::1", "PROPFIND", "|           1ms |             ::1 | PROPFIND  \""},
  };
  for (const auto& c : cases) {
    RequestLogEntry entry = logEntry();
    entry.latency = c.latency;
    entry.clientAddress = c.client;
    entry.method = c.method;
    const std::string line = formatRequestLogLine(entry, false);
    EXPECT_NE(line.find(c.expected), std::string::npos) << line;
  }
}

TEST(RequestLogLine, LongLatencyCutToWholeSeconds) {
  using namespace std::chrono_literals;
  // Fractions of a second are dropped once the latency passes a minute, by cutting and not by
  // rounding: 3605.999s shows as 1h0m5s. Below a minute they stay, as in 59.5s. The padding is
  // worked out from the shortened text, so "1m1s" gets 9 blanks to fill its 13 columns.
  const struct {
    nanoseconds latency;
    std::string shown;
  } cases[] = {
      {59'500ms, "| "s + std::string(8, ' ') + "59.5s |"},
      {60s, "| "s + std::string(9, ' ') + "1m0s |"},
      {60s + 1ns, "| "s + std::string(9, ' ') + "1m0s |"},
      {61'400ms, "| "s + std::string(9, ' ') + "1m1s |"},
      {3605'999ms, "| "s + std::string(7, ' ') + "1h0m5s |"},
  };
  for (const auto& c : cases) {
    RequestLogEntry entry = logEntry();
    entry.latency = c.latency;
    const std::string line = formatRequestLogLine(entry, false);
    EXPECT_NE(line.find(c.shown), std::string::npos) << line;
  }
}

TEST(RequestLogLine, QuotedPathWithQueryAndPrintableErrors) {
  RequestLogEntry entry = logEntry();
  entry.status = 404;
  entry.path = "/get\ntasks";
  entry.rawQuery = "a=1&b=\"2\"";
  const RecordedError errors[] = {
      {"write: broken pipe", true}, {"hidden", false}, {"json: unsupported value", true}};
  entry.errors = errors;
  // Path and query are joined with "?" first and then quoted as one string, so a line feed or a
  // quote in either is escaped. Errors marked false are left out before numbering: the third one
  // recorded is shown as #02.
  EXPECT_EQ(formatRequestLogLine(entry, false),
            "[tally] 2023/07/14 - 09:05:33 | 404 |    1.234567ms |       127.0.0.1 | GET      "
            "\"/get\\ntasks?a=1&b=\\\"2\\\"\"\n"
            "Error #01: write: broken pipe\n"
            "Error #02: json: unsupported value\n");
}

TEST(Console, RequestLogIsOneWriteInEveryMode) {
  for (const Mode mode : {Mode::kDebug, Mode::kRelease, Mode::kTest}) {
    ConsoleOutput io;
    RequestLogEntry entry = logEntry();
    const RecordedError errors[] = {{"one", true}, {"two", true}};
    entry.errors = errors;
    io.console(mode, true).requestLog(entry);
    // The error lines must be in the same write as the request line, or those of another request
    // could come between them. Test mode, which silences debug lines, still writes this one.
    EXPECT_THAT(io.out.writes(), ElementsAre(formatRequestLogLine(entry, true)));
    EXPECT_THAT(io.err.writes(), IsEmpty());
  }
}

// A database worker holds the lines of a batch: they leave together, in order and whole, once
// the batch is done; other threads and other consoles write theirs at once meanwhile.
TEST(Console, HeldLinesLeaveInOneWriteInTheirOrder) {
  ConsoleOutput io;
  const Console console = io.console(Mode::kDebug);
  RequestLogEntry first = logEntry();
  RequestLogEntry second = logEntry();
  second.path = "/second";
  console.holdLines();
  console.requestLog(first);
  console.debug("between");
  // Holding applies to the thread that asked for it, so this line goes straight out. Joining at
  // once makes sure it has been written before the check below.
  std::thread([&] { console.requestLog(second); }).join();
  console.requestLog(first);
  const std::string line = formatRequestLogLine(first, false);
  const std::string other = formatRequestLogLine(second, false);
  EXPECT_THAT(io.out.writes(), ElementsAre(other));
  console.writeHeldLines();
  // Debug lines are held along with request lines, so their relative order survives.
  EXPECT_THAT(io.out.writes(), ElementsAre(line + "[tally-debug] between\n" + line));
  // Released, the thread writes each line at once again.
  console.requestLog(first);
  EXPECT_THAT(io.out.writes(), ElementsAre(line));
  // With nothing held, no write is made at all, not even an empty one.
  console.writeHeldLines();
  EXPECT_THAT(io.out.writes(), IsEmpty());
}

TEST(Console, HeldLinesAreBoundedAndTakenOverByAnotherConsole) {
  MemoryFile out;
  const Console console({.mode = Mode::kRelease, .outFd = out.fd(), .errFd = -1});
  RequestLogEntry entry = logEntry();
  const std::string line = formatRequestLogLine(entry, false);
  const std::size_t fit = Console::kHeldBytes / line.size();
  console.holdLines();
  // This logs fit + 1 lines. The last one does not go out with the others but stays held, which
  // the next step depends on.
  for (std::size_t i = 0; i <= fit; ++i) console.requestLog(entry);
  // The line that would pass the bound sends those before it on their way.
  EXPECT_EQ(out.contents().size(), fit * line.size());
  // Another console holding on this thread writes the first one's lines out.
  ConsoleOutput other;
  const Console second = other.console(Mode::kRelease);
  second.holdLines();
  EXPECT_EQ(out.contents().size(), (fit + 1) * line.size());
  second.requestLog(entry);
  // The first console lost its hold when the second took over, so this line is written at once,
  // while the second console's line still waits.
  console.requestLog(entry);
  EXPECT_EQ(out.contents().size(), (fit + 2) * line.size());
  EXPECT_THAT(other.out.writes(), IsEmpty());
  second.writeHeldLines();
  EXPECT_THAT(other.out.writes(), ElementsAre(line));
}

TEST(Console, DecideColourNeedsTerminalThatIsNotDumb) {
  int master = -1;
  int slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0) << std::strerror(errno);
  MemoryFile file;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The descriptor decides first: a file, a pipe or -1 gets no colour whatever the terminal type
  // says. For a terminal only "dumb" refuses it; an unset or empty type does not. The
  // pseudo-terminal makes the result independent of where the tests themselves run.
  const struct {
    int fd;
    const char* term;
    bool colour;
  } cases[] = {
      {slave, "xterm-256color", true},
      {slave, nullptr, true},
      {slave, "", true},
      {slave, "dumb", false},
      {file.fd(), "xterm", false},
      {fds[1], "xterm", false},
      {-1, "xterm", false},
  };
  // A null terminal type is replaced in the failure message, since a null char pointer must not be
  // streamed.
  for (const auto& c : cases)
    EXPECT_EQ(Console::decideColour(c.fd, c.term), c.colour)
        << c.fd << " " << (c.term ? c.term : "(unset)");
  for (const int fd : {master, slave, fds[0], fds[1]}) close(fd);
}

// A request's head as the HTTP layer dumps it for a report.
constexpr std::string_view kDump = "POST /login?x=1 HTTP/1.1\r\nHost: localhost:8080\r\n\r\n";

// The head of a report up to the message: "\n\n", red, the date and time and a blank.
constexpr std::string_view kReportHead = R"(\n\n\x1b\[31m\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";
// Comes right after kReportHead, except in reports of a broken connection, which go straight on to
// their text. Its date and time have a dash between them, unlike those in kReportHead.
constexpr std::string_view kRecoveredHead =
    R"(\[Recovery\] \d{4}/\d\d/\d\d - \d\d:\d\d:\d\d panic recovered:\n)";

// Splits `report` after the prefix that `head` matches; returns the rest, or "<no match>".
std::string afterHead(const std::string& report, std::string_view head) {
  // The match must begin at the first character; otherwise stray output before the head would be
  // skipped unnoticed. The match refers into `report`, so the rest is copied out on return.
  std::smatch match;
  if (!std::regex_search(report, match, std::regex(std::string(head)),
                         std::regex_constants::match_continuous))
    return "<no match>";
  return match.suffix();
}

// A failure raised in raiseFailure, as the recovery stage hands it over.
struct Raised {
  StackTrace trace;
  // The result points at this object's trace, so the object must outlive it. Passing
  // raiseFailure().report() directly to a call is fine, because the temporary lives until the call
  // has returned.
  ReportedFailure report() const {
    return {.text = "no such table: activities", .trace = &trace, .requestDump = kDump};
  }
};

// Kept out of line so that it has a frame of its own: tests look for its name in the formatted
// trace.
__attribute__((noinline)) Raised raiseFailure() { return Raised{StackTrace::capture()}; }

TEST(FailureReport, DebugModeIncludesMaskedDump) {
  MemoryFile err;
  const Console console({.mode = Mode::kDebug, .outFd = -1, .errFd = err.fd()});
  const Raised failure = raiseFailure();
  console.failureReport(failure.report());
  const std::string report = err.contents();
  EXPECT_EQ(
      afterHead(report, std::string(kReportHead) + std::string(kRecoveredHead)),
      std::string(kDump) + "\nno such table: activities\n" + failure.trace.format() + "\x1b[0m\n");
  // The comparison above takes its expected trace from format() itself, so it would also pass with
  // an empty one. This check shows that the trace really names the place of the failure.
  EXPECT_NE(failure.trace.format().find("\traiseFailure: "), std::string::npos);
}

TEST(FailureReport, ReleaseAndTestModesLeaveTheDumpOut) {
  for (const Mode mode : {Mode::kRelease, Mode::kTest}) {
    MemoryFile err;
    const Console console({.mode = mode, .outFd = -1, .errFd = err.fd()});
    const Raised failure = raiseFailure();
    console.failureReport(failure.report());
    // The heading is the same as in debug mode; what goes is the dump and the line feed that
    // follows it.
    EXPECT_EQ(afterHead(err.contents(), std::string(kReportHead) + std::string(kRecoveredHead)),
              "no such table: activities\n" + failure.trace.format() + "\x1b[0m\n");
  }
}

TEST(FailureReport, BrokenConnectionShowsTextAndDumpInEveryMode) {
  for (const Mode mode : {Mode::kDebug, Mode::kRelease}) {
    MemoryFile err;
    const Console console({.mode = mode, .outFd = -1, .errFd = err.fd()});
    const StackTrace trace = StackTrace::capture();
    console.failureReport({.text = "write: Broken pipe",
                           .trace = &trace,
                           .brokenConnection = true,
                           .requestDump = kDump});
    // The trace is handed over but must not appear, nor the "[Recovery]" heading. The dump is
    // shown even in release mode, and here it comes after the text instead of before it.
    EXPECT_EQ(afterHead(err.contents(), kReportHead),
              "write: Broken pipe\n" + std::string(kDump) + "\x1b[0m\n");
  }
}

// Lines of concurrent requests must never mix: each leaves in a single write.
TEST(Console, ConcurrentRequestLogLinesStayWhole) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const Console console({.mode = Mode::kRelease, .outFd = fds[1], .errFd = -1});
  constexpr int kThreads = 16;
  constexpr int kLines = 200;
  std::string collected;
  // The reader has to run alongside the writers. 3200 lines are far more than a pipe holds by
  // default, so without it the writers would block and the joins below would never return.
  std::thread reader([&] {
    char buffer[65536];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) collected.append(buffer, n);
  });
  // Lengths differ from thread to thread, by 0 to 300 extra characters, so that a line mixed from
  // two others matches none of the expected ones. The longest stays well below PIPE_BUF, up to
  // which the kernel keeps a pipe write in one piece.
  std::vector<std::string> paths;
  for (int t = 0; t < kThreads; ++t)
    paths.push_back("/thread/" + std::to_string(t) + std::string(t * 20, 'x'));
  const RequestLogEntry base = logEntry();  // mktime is not for concurrent use.
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      RequestLogEntry entry = base;
      entry.path = paths[t];
      for (int i = 0; i < kLines; ++i) console.requestLog(entry);
    });
  }
  for (std::thread& w : writers) w.join();
  // Closing the only write end is what ends the reader's loop. It must come after the writers are
  // done and before the reader is joined, or that join would wait for ever.
  close(fds[1]);
  reader.join();
  close(fds[0]);

  std::set<std::string> expected;
  for (const std::string& path : paths) {
    RequestLogEntry entry = base;
    entry.path = path;
    expected.insert(formatRequestLogLine(entry, false));
  }
  // Each piece up to and including a line feed must be one of the 16 expected lines. The total
  // then shows that none was lost.
  int lines = 0;
  for (std::size_t start = 0; start < collected.size(); ++lines) {
    const std::size_t end = collected.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string line = collected.substr(start, end + 1 - start);
    ASSERT_TRUE(expected.contains(line)) << line;
    start = end + 1;
  }
  EXPECT_EQ(lines, kThreads * kLines);
}

// Reports of concurrent failures, symbolised at the same time, must not interleave.
TEST(FailureReport, ConcurrentReportsStayWhole) {
  MemoryFile err;
  const Console console({.mode = Mode::kDebug, .outFd = -1, .errFd = err.fd()});
  constexpr int kThreads = 8;
  constexpr int kReports = 5;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kReports; ++i) console.failureReport(raiseFailure().report());
    });
  }
  for (std::thread& t : threads) t.join();
  const std::string all = err.contents();
  // The start of a report doubles as the boundary between reports. A report cut into by another
  // would lack its closing colour reset or its trace.
  const std::string separator = "\n\n\x1b[31m";
  int reports = 0;
  for (std::size_t start = 0; start < all.size(); ++reports) {
    ASSERT_EQ(all.compare(start, separator.size(), separator), 0) << all.substr(start, 200);
    const std::size_t next = all.find(separator, start + separator.size());
    // For the last report `next` is npos; the huge length that results is clamped by substr to the
    // end of the text.
    const std::string report = all.substr(start, next - start);
    EXPECT_TRUE(report.ends_with("\x1b[0m\n")) << report;
    EXPECT_NE(report.find("\traiseFailure: "), std::string::npos) << report;
    start = next == std::string::npos ? all.size() : next;
  }
  EXPECT_EQ(reports, kThreads * kReports);
}

}  // namespace
}  // namespace logs
