// src/base/second_text.h
// A text that stays the same for a whole second, such as a clock's reading in a log line or a
// Date field, kept for the second it was made in: each thread keeps its own.
#pragma once

#include <ctime>
#include <string>

namespace base {

class SecondText {
 public:
  // The text of `second`, made by `make()` only when the second has changed since the last.
  template <class Make>
  const std::string& of(std::time_t second, Make make) {
    if (second != second_) {
      text_ = make();
      second_ = second;
    }
    return text_;
  }

 private:
  std::time_t second_ = -1;
  std::string text_;
};

}  // namespace base
