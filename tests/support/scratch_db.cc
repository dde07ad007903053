// tests/support/scratch_db.cc
#include "support/scratch_db.h"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

#include <sqlite3.h>

namespace support {

// Builds a throwaway SQLite file from SQL text and lets tests change and query it. The constructor
// makes the directory, sets the path and then runs the SQL through exec, which creates the file.
// exec and rows each open and close a connection of their own, so what passes from one call to the
// next is in the file alone.
std::string tallySchema(std::string_view rows) {
  std::string sql =
      "CREATE TABLE users (name TEXT, password TEXT, uid TEXT, role TEXT);\n"
      "CREATE TABLE activities (tid TEXT, name TEXT, points INTEGER);\n"
      "CREATE TABLE history (uid TEXT, taskid TEXT, time TEXT, pointsGained INTEGER);\n";
  sql += rows;
  return sql;
}

ScratchDb::ScratchDb(std::string_view sql) {
  std::string pattern = (std::filesystem::temp_directory_path() / "tally-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so the buffer must be writable and holds the
  // real name afterwards.
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  }
  dir_ = pattern;
  std::filesystem::create_directory(dir_ / "database");
  path_ = (dir_ / "database" / "data.db").string();
  exec(sql);
}

ScratchDb::~ScratchDb() {
  // With an error_code, a failed removal is reported there and not thrown out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

void ScratchDb::exec(std::string_view sql) const {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  char* error = nullptr;
  // sqlite3_exec needs a terminated string, which a string_view does not promise, hence the copy.
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, std::string(sql).c_str(), nullptr, nullptr, &error);
  if (rc != SQLITE_OK) {
    // The text is copied before the calls below release the memory it may point into. A failed
    // open can still leave a handle, so this path closes it too.
    const std::string message =
        error != nullptr ? error : (db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_free(error);
    sqlite3_close(db);
    throw std::runtime_error("scratch database: " + message);
  }
  sqlite3_close(db);
}

std::vector<std::string> ScratchDb::rows(std::string_view sql) const {
  sqlite3* db = nullptr;
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  if (rc == SQLITE_OK)
    rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  std::vector<std::string> out;
  while (rc == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      // A row holding 7 and a null becomes "7|NULL", the same as one holding 7 and the text NULL.
      if (i > 0) row += '|';
      const unsigned char* text = sqlite3_column_text(stmt, i);
      row += text != nullptr ? reinterpret_cast<const char*>(text) : "NULL";
    }
    out.push_back(std::move(row));
  }
  // Copied now because the message belongs to the connection, which is about to close.
  const std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  if (rc != SQLITE_OK) throw std::runtime_error("scratch database: " + message);
  return out;
}

}  // namespace support
