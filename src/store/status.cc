// src/store/status.cc
#include "store/status.h"

#include <algorithm>
#include <system_error>

#include <sqlite3.h>

#include "base/text.h"

namespace store {

Status Status::fromSqlite(int rc, sqlite3* connection) {
  int code = rc;
  std::string message;
  int systemErrno = 0;
  if (connection != nullptr) {
    // The connection keeps the extended code of its last error; take it when it is the error
    // at hand, since the interfaces we call return only the primary code.
    if ((sqlite3_errcode(connection) & 0xff) == (rc & 0xff)) {
      code = sqlite3_extended_errcode(connection);
    }
    message = sqlite3_errmsg(connection);
    systemErrno = sqlite3_system_errno(connection);
  }
  if (message.empty()) message = sqlite3_errstr(rc);

  const int primary = code & 0xff;
  if ((primary == SQLITE_CANTOPEN || primary == SQLITE_IOERR) && code != SQLITE_IOERR_NOMEM &&
      systemErrno != 0) {
    message += ": ";
    message += base::lowercase(std::system_category().message(systemErrno));
  }
  if (code == SQLITE_OK) code = SQLITE_ERROR;  // A failure is never reported as ok.
  return Status(code, std::move(message));
}

Status::Status(Kind kind, std::string_view sqlstate, std::string message)
    : kind_(kind), message_(std::move(message)) {
  assert(kind != Kind::kOk && "a server's failure that is ok");
  sqlstateSize_ = static_cast<unsigned char>(std::min(sqlstate.size(), sqlstate_.size()));
  std::copy_n(sqlstate.data(), sqlstateSize_, sqlstate_.data());
}

// SQLite's "done" code: stepping ended before any row.
Status Status::noRow() {
  Status status(SQLITE_DONE, "no row in the result");
  status.kind_ = Kind::kNoRow;
  return status;
}

bool Status::isNoRow() const { return kind_ == Kind::kNoRow; }

}  // namespace store
