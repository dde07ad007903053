// src/store/sqlite/failure.cc
#include "store/sqlite/failure.h"

#include <string>
#include <system_error>
#include <utility>

#include <sqlite3.h>

#include "base/text.h"

namespace store::sqlite {

Status sqliteStatus(int rc, sqlite3* connection) {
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

}  // namespace store::sqlite
