// src/http/byte_buffer.cc
#include "http/byte_buffer.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace http {
namespace {

// Small buffers grow in steps of this much at least, so that a head read a few bytes at a
// time costs a bounded number of moves.
constexpr std::size_t kMinGrowth = 512;

}  // namespace

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : bytes_(std::move(other.bytes_)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  bytes_ = std::move(other.bytes_);
  size_ = std::exchange(other.size_, 0);
  capacity_ = std::exchange(other.capacity_, 0);
  return *this;
}

void ByteBuffer::append(std::string_view bytes) {
  if (bytes.empty()) return;
  const std::size_t needed = size_ + bytes.size();
  if (needed > capacity_) {
    // An eighth more than needed: the moves of a growing buffer stay bounded (each byte moves
    // about eight times in all), and so does what it takes beyond its bytes.
    const std::size_t capacity = needed + std::max(kMinGrowth, needed / 8);
    auto grown = std::make_unique_for_overwrite<char[]>(capacity);
    if (size_ > 0) std::memcpy(grown.get(), bytes_.get(), size_);
    bytes_ = std::move(grown);
    capacity_ = capacity;
  }
  std::memcpy(bytes_.get() + size_, bytes.data(), bytes.size());
  size_ = needed;
}

void ByteBuffer::assign(std::string_view bytes) {
  clear();
  append(bytes);
}

void ByteBuffer::erasePrefix(std::size_t n) {
  n = std::min(n, size_);
  if (n == 0) return;
  std::memmove(bytes_.get(), bytes_.get() + n, size_ - n);
  size_ -= n;
}

void ByteBuffer::release() {
  bytes_.reset();
  size_ = 0;
  capacity_ = 0;
}

}  // namespace http
