// src/log/stack_trace.cc
// Addresses are collected with gcc's libbacktrace when a failure is raised (cheap: no symbol
// lookup) and turned into files, lines and functions only when the report is formatted.
#include "log/stack_trace.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <backtrace.h>
#include <cxxabi.h>

#include "base/text.h"

namespace logs {
namespace {

constexpr int kMaxFrames = 128;

// A trace is best effort: when debug information is missing, entries simply say less.
void ignoreError(void* /*data*/, const char* /*message*/, int /*errnum*/) {}

// One state for the process, shared by all workers; libbacktrace caches the debug
// information in it and offers no way to free it.
backtrace_state* processState() {
  static backtrace_state* const state =
      backtrace_create_state(nullptr, /*threaded=*/1, ignoreError, nullptr);
  return state;
}

int collectAddress(void* data, std::uintptr_t pc) {
  auto& addresses = *static_cast<std::vector<std::uintptr_t>*>(data);
  if (pc != 0 && pc != static_cast<std::uintptr_t>(-1)) addresses.push_back(pc);
  return addresses.size() >= kMaxFrames ? 1 : 0;
}

std::string demangle(const char* name) {
  int status = 0;
  const std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(name);
}

// Called once for each function at `pc`, the innermost inlined one first.
int collectFrame(void* data, std::uintptr_t pc, const char* file, int line, const char* function) {
  static_cast<std::vector<StackTrace::Frame>*>(data)->push_back(
      {pc, file ? file : "", file ? line : 0, function ? demangle(function) : ""});
  return 0;
}

// The runtime's functions that begin a thread, the main one included: the C library's (named
// only where its debug information is installed) and the sanitizers' thread starts.
bool isThreadStart(std::string_view function) {
  for (const std::string_view name :
       {"start_thread", "clone", "clone3", "__clone", "__clone3", "__libc_start_call_main",
        "__libc_start_main", "__libc_start_main_impl", "_start", "__tsan_thread_start_func",
        "asan_thread_start"})
    if (function == name) return true;
  return false;
}

bool isOpening(char c) { return c == '(' || c == '<' || c == '[' || c == '{'; }
bool isClosing(char c) { return c == ')' || c == '>' || c == ']' || c == '}'; }

// The position of the bracket that opens the one closing at `close`, or npos.
std::size_t matchingOpen(std::string_view name, std::size_t close) {
  int depth = 0;
  for (std::size_t i = close + 1; i-- > 0;) {
    if (isClosing(name[i])) ++depth;
    if (isOpening(name[i]) && --depth == 0) return i;
  }
  return std::string_view::npos;
}

// The start of the last "::"-separated part of `name`, brackets skipped.
std::size_t lastPartStart(std::string_view name) {
  for (std::size_t i = name.size(); i-- > 0;) {
    if (isClosing(name[i])) {
      const std::size_t open = matchingOpen(name, i);
      if (open == std::string_view::npos) return 0;
      i = open;
    } else if (name[i] == ':' && i > 0 && name[i - 1] == ':') {
      return i + 1;
    }
  }
  return 0;
}

// The function's own name, for the second line of an entry: namespaces, classes, parameter
// list, qualifiers and a template's return type are dropped, so that
// "handlers::login(web::RequestContext&)" reads "login". The call operator of a lambda
// keeps the lambda's part ("{lambda()#1}::operator()"). Names that do not parse this way are
// shown whole.
std::string shortName(std::string_view name) {
  for (bool stripped = true; stripped;) {
    stripped = false;
    for (const std::string_view suffix : {" const", " volatile", " &&", " &", " noexcept"}) {
      if (name.ends_with(suffix)) {
        name.remove_suffix(suffix.size());
        stripped = true;
      }
    }
  }
  // A name taken from the debug information may come without its parameter list, so the
  // brackets of a bare "operator()" stay.
  if (name.ends_with(')') && !name.ends_with("operator()")) {
    const std::size_t open = matchingOpen(name, name.size() - 1);
    if (open == std::string_view::npos) return std::string(name);
    name = name.substr(0, open);
  }
  std::size_t start = lastPartStart(name);
  std::string_view part = name.substr(start);
  if (part == "operator()" && start >= 2) {
    const std::string_view outer = name.substr(0, start - 2);
    const std::size_t outerStart = lastPartStart(outer);
    if (outer.substr(outerStart).starts_with("{lambda")) part = name.substr(outerStart);
  }
  // "void fill<int>" names its return type first; its template arguments say little here.
  if (!part.starts_with("operator") && !part.starts_with('{')) {
    const std::size_t blank = part.rfind(' ', part.find('<'));
    if (blank != std::string_view::npos) part.remove_prefix(blank + 1);
    if (part.ends_with('>')) {
      const std::size_t open = matchingOpen(part, part.size() - 1);
      if (open != std::string_view::npos && open > 0) part = part.substr(0, open);
    }
  }
  return part.empty() ? std::string(name) : std::string(part);
}

// Source files read for one report, by path; nullopt for a file that cannot be read.
class SourceCache {
 public:
  const std::vector<std::string>* lines(const std::string& path) {
    auto [it, inserted] = files_.try_emplace(path);
    if (inserted) {
      std::ifstream in(path);
      if (in) {
        it->second.emplace();
        for (std::string line; std::getline(in, line);) it->second->push_back(std::move(line));
      }
    }
    return it->second ? &*it->second : nullptr;
  }

 private:
  std::map<std::string, std::optional<std::vector<std::string>>> files_;
};

}  // namespace

void StackTrace::prepare() {
  // Looking up one address of the program makes libbacktrace open and read it.
  StackTrace here;
  here.addresses_.push_back(reinterpret_cast<std::uintptr_t>(&StackTrace::prepare));
  (void)here.frames();
}

// Not inlined, so that the frames skipped are always this function's and `skip` callers'.
__attribute__((noinline)) StackTrace StackTrace::capture(int skip) {
  StackTrace trace;
  trace.addresses_.reserve(32);
  backtrace_simple(processState(), skip + 1, collectAddress, ignoreError, &trace.addresses_);
  return trace;
}

std::vector<StackTrace::Frame> StackTrace::frames() const {
  std::vector<Frame> frames;
  backtrace_state* const state = processState();
  {
    // The state is made for threads, but the first lookup reads and caches the debug
    // information, and failures are rare: one lookup at a time keeps that simple to trust.
    static std::mutex lookupMutex;
    const std::lock_guard<std::mutex> lock(lookupMutex);
    for (const std::uintptr_t pc : addresses_) {
      const std::size_t before = frames.size();
      if (state != nullptr) backtrace_pcinfo(state, pc, collectFrame, ignoreError, &frames);
      if (frames.size() == before) frames.push_back({pc, "", 0, ""});
    }
  }
  // The trace ends where the thread began: the C runtime's thread start, and what lies
  // outward of it, is dropped, and so are the frames without a source file just inside it
  // (the std::thread trampoline). Where no frame has a file, all are kept.
  const auto start = std::find_if(frames.begin(), frames.end(),
                                  [](const Frame& frame) { return isThreadStart(frame.function); });
  std::size_t end = static_cast<std::size_t>(start - frames.begin());
  while (end > 0 && frames[end - 1].file.empty()) --end;
  if (end > 0) frames.resize(end);
  return frames;
}

std::string StackTrace::format() const {
  std::string out;
  SourceCache sources;
  for (const Frame& frame : frames()) {
    char address[32];
    std::snprintf(address, sizeof address, " (0x%jx)\n",
                  static_cast<std::uintmax_t>(frame.address));
    out.append(frame.file.empty() ? "???" : frame.file)
        .append(":")
        .append(std::to_string(frame.line))
        .append(address);
    const std::vector<std::string>* lines =
        frame.file.empty() ? nullptr : sources.lines(frame.file);
    if (lines == nullptr) continue;
    const bool inFile = frame.line >= 1 && static_cast<std::size_t>(frame.line) <= lines->size();
    out.append("\t")
        .append(frame.function.empty() ? "???" : shortName(frame.function))
        .append(": ")
        .append(inFile ? base::trimBlanks((*lines)[frame.line - 1]) : "???")
        .append("\n");
  }
  return out;
}

}  // namespace logs
