// src/store/status.cc
#include "store/status.h"

#include <algorithm>

namespace store {

Status::Status(Kind kind, std::string_view sqlstate, std::string message)
    : kind_(kind), message_(std::move(message)) {
  assert(kind != Kind::kOk && "a server's failure that is ok");
  sqlstateSize_ = static_cast<unsigned char>(std::min(sqlstate.size(), sqlstate_.size()));
  std::copy_n(sqlstate.data(), sqlstateSize_, sqlstate_.data());
}

// SQLite's "done" code, 101: stepping ended before any row. A server's store reports it the
// same way, so that callers test kind() alone.
Status Status::noRow() {
  constexpr int kDone = 101;
  Status status(kDone, "no row in the result");
  status.kind_ = Kind::kNoRow;
  return status;
}

bool Status::isNoRow() const { return kind_ == Kind::kNoRow; }

}  // namespace store
