// tests/support/scratch_db.h
// A database file in a fresh temporary directory, at <dir>/database/data.db so that the
// directory can serve as a working directory; built from SQL text and removed, directory
// and all, on destruction.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace support {

// The three tables with the columns, in the order, that the routes read, loosely typed as the
// tests want them, followed by `rows` (more SQL: inserts, usually).
std::string tallySchema(std::string_view rows = {});

class ScratchDb {
 public:
  // Creates the directory and the file and runs `sql` on it; throws std::runtime_error with
  // SQLite's message when that fails.
  explicit ScratchDb(std::string_view sql = "");
  ~ScratchDb();
  ScratchDb(const ScratchDb&) = delete;
  ScratchDb& operator=(const ScratchDb&) = delete;

  // Runs more SQL on a connection of its own; throws std::runtime_error on failure.
  void exec(std::string_view sql) const;

  // The rows of the query `sql`, read on a connection of its own, each row's columns as text
  // joined by "|" (NULL as "NULL"); throws std::runtime_error on failure.
  std::vector<std::string> rows(std::string_view sql) const;

  const std::filesystem::path& dir() const { return dir_; }  // The temporary directory.
  const std::string& path() const { return path_; }          // The database file.

 private:
  std::filesystem::path dir_;
  std::string path_;
};

}  // namespace support
