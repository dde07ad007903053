// src/http/byte_buffer.h
// A connection's bytes, received or to be sent. It grows by an eighth of what it holds rather
// than doubling, so that what it takes stays near what it uses, and it gives its memory back
// when released.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace http {

class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(ByteBuffer&& other) noexcept;  // Leaves `other` empty, holding no memory.
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;

  std::string_view view() const { return {bytes_.get(), size_}; }
  operator std::string_view() const { return view(); }  // NOLINT: read as the text it holds.
  const char* data() const { return bytes_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The bytes taken from the allocator.
  std::size_t capacity() const { return capacity_; }

  void append(std::string_view bytes);
  void assign(std::string_view bytes);
  // Drops the first `n` bytes.
  void erasePrefix(std::size_t n);
  // Requires: n <= size().
  void truncate(std::size_t n) { size_ = n; }
  void clear() { size_ = 0; }
  // Empties the buffer and gives its memory back.
  void release();

 private:
  std::unique_ptr<char[]> bytes_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace http
