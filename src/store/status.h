// src/store/status.h
// The outcome of a store operation: ok, or what kind of failure it was, with SQLite's result
// code or the server's SQLSTATE, and the error text.
#pragma once

#include <array>
#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace store {

class [[nodiscard]] Status {
 public:
  // What a failure means to its caller, whichever store reported it. SQLite's failures are all
  // kOther, but the one-row read that found no row; a database server's are classed by their
  // SQLSTATE.
  enum class Kind : unsigned char {
    kOk,
    kOther,
    kNoRow,
    kUnavailable,       // The server cannot be reached or takes no more connections.
    kLostPrimary,       // The server can no longer write: drop the connection, find the primary.
    kPrepare,           // The statement does not compile: no such table or column, no grant.
    kRefused,           // The row breaks a constraint or does not fit its column's type.
    kStatementTimeout,  // The server cancelled the statement when its time ran out.
    kLockTimeout,       // The server gave up waiting for a lock.
    kOutcomeUnknown,    // A commit may or may not have been stored: nobody can say.
  };

  Status() = default;  // Ok.
  Status(int code, std::string message)
      : kind_(code == 0 ? Kind::kOk : Kind::kOther), code_(code), message_(std::move(message)) {}
  // A database server's failure. Requires: kind != kOk.
  Status(Kind kind, std::string_view sqlstate, std::string message);

  // The failure of a one-row read that found no row.
  static Status noRow();
  bool isNoRow() const;

  bool ok() const { return kind_ == Kind::kOk; }
  Kind kind() const { return kind_; }
  // 0 when ok or for a server's failure; SQLite's extended result code otherwise.
  int code() const { return code_; }
  // The server's five-character SQLSTATE; empty for SQLite's failures and for a failure found
  // on this side of the connection.
  std::string_view sqlstate() const { return {sqlstate_.data(), sqlstateSize_}; }
  const std::string& message() const { return message_; }

 private:
  Kind kind_ = Kind::kOk;
  unsigned char sqlstateSize_ = 0;
  std::array<char, 5> sqlstate_{};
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
