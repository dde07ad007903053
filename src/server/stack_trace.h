// src/server/stack_trace.h
// A captured call stack, printed in the failure report as "file:line (0xaddr)" entries, each
// with the source line below it when the file can be read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace server {

class StackTrace {
 public:
  struct Frame {
    std::uintptr_t address = 0;
    std::string file;      // Source path, empty when unknown.
    int line = 0;          // 0 when unknown.
    std::string function;  // Demangled name, empty when unknown.
  };

  StackTrace() = default;

  // Captures the caller's stack, dropping `skip` innermost frames beyond this function's own,
  // and ending at the start of the thread (no frames of the C runtime beyond it).
  static StackTrace capture(int skip = 0);

  const std::vector<Frame>& frames() const { return frames_; }

  // The report text: one "%s:%d (0x%x)\n" entry a frame, then "\t%s: %s\n" with the
  // function's short name and the trimmed source line when the file can be read.
  std::string format() const;

 private:
  std::vector<Frame> frames_;
};

}  // namespace server
