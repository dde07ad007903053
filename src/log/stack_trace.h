// src/log/stack_trace.h
// A captured call stack, printed in the failure report as "file:line (0xaddr)" entries, each
// with the source line below it when the file can be read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace logs {

class StackTrace {
 public:
  struct Frame {
    std::uintptr_t address = 0;
    std::string file;      // Source path, empty when unknown.
    int line = 0;          // 0 when unknown.
    std::string function;  // As the debug information names it, demangled; may be unqualified.
  };

  StackTrace() = default;

  // Reads the program's debug information now rather than at the first trace, which may come
  // when no descriptor is left to open the program with: a failed first read is never tried
  // again, and every later trace would name no file. Call once at start.
  static void prepare();

  // Captures the caller's code addresses only (cheap), dropping `skip` innermost frames
  // beyond this function's own. At most 128 frames are kept.
  static StackTrace capture(int skip = 0);

  // The frames, innermost first, looked up in the debug information on each call; an
  // inlined call adds a frame of its own at the same address. They end where the thread
  // began: the runtime's thread start, what lies outward of it and the frames without a
  // source file just inside it are dropped. Safe to call from several threads at once.
  std::vector<Frame> frames() const;

  // The report text: one "%s:%d (0x%x)\n" entry a frame ("???:0" when the file is unknown),
  // then "\t%s: %s\n" with the function's short name and the trimmed source line when the
  // file can be read ("???" for a function without a name or a line outside the file).
  std::string format() const;

 private:
  std::vector<std::uintptr_t> addresses_;  // Code addresses, innermost first.
};

}  // namespace logs
