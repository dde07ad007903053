// src/store/status.h
// The outcome of a store operation: ok, or SQLite's result code with the error text.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <utility>

struct sqlite3;

namespace store {

class [[nodiscard]] Status {
 public:
  Status() = default;  // Ok.
  Status(int code, std::string message) : code_(code), message_(std::move(message)) {}

  // The error of result code `rc` on `connection` (may be null): SQLite's message for the
  // connection, or its standard text for `rc` when that is empty; for cannot-open and I/O
  // errors, ": " and the system's reason in lower case follow.
  static Status fromSqlite(int rc, sqlite3* connection);

  // The failure of a one-row read that found no row.
  static Status noRow();
  bool isNoRow() const;

  bool ok() const { return code_ == 0; }
  int code() const { return code_; }  // 0 when ok; SQLite's extended result code otherwise.
  const std::string& message() const { return message_; }

 private:
  int code_ = 0;
  std::string message_;
};

// A value or the error that prevented it.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}          // NOLINT: implicit.
  Result(Status status) : status_(std::move(status)) {}  // NOLINT: implicit.

  bool ok() const { return value_.has_value(); }
  const Status& status() const { return status_; }

  // The value. Requires: ok().
  T& value() & { return checked(); }
  const T& value() const& { return checked(); }
  T&& value() && { return std::move(checked()); }
  T* operator->() { return &checked(); }
  const T* operator->() const { return &checked(); }
  T& operator*() & { return checked(); }
  const T& operator*() const& { return checked(); }

 private:
  T& checked() {
    assert(ok() && "the value of a failed result");
    return *value_;
  }
  const T& checked() const {
    assert(ok() && "the value of a failed result");
    return *value_;
  }

  std::optional<T> value_;
  Status status_;
};

}  // namespace store
