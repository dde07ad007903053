// tests/support/test_store.h
// The same rows on either store: tables described once, by column kinds and cells, and
// written as a scratch SQLite file or into a private PostgreSQL server's database "tally"
// (one server per test program, started at first use), so that a test of the routes can
// expect the same answers from both. Not shared between threads while it loads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/postgres_server.h"
#include "support/scratch_db.h"

namespace support {

enum class StoreKind { kSqlite, kPostgres };

// "Sqlite" or "Postgres", for the names of parameterised tests.
std::string storeName(StoreKind kind);
inline void PrintTo(StoreKind kind, std::ostream* out) { *out << storeName(kind); }

// The stores the tables of cases run on.
std::vector<StoreKind> storesUnderTest();

// One value to be written, as a literal of each store's SQL.
struct Cell {
  std::string sqlite;
  std::string postgres;
};

Cell null();
Cell text(std::string_view value);  // Quoted; any bytes but NUL.
Cell integer(std::int64_t value);
Cell real(double value);            // Written so that it stays a double on both.
Cell blob(std::string_view bytes);  // X'..' and '\x..'::bytea.
Cell boolean(bool value);
// A value that each store writes its own way; say why where it is used.
Cell differs(std::string sqlite, std::string postgres);

// Kinds of column: each is the declared type on SQLite and the column type on PostgreSQL that
// make the store read the same value from the same cell (an INTEGER in a DATETIME column of
// SQLite has no counterpart, and a text that is no time cannot be stored in a timestamp).
enum class ColumnKind {
  kText,      // TEXT; text.
  kInteger,   // INTEGER; bigint.
  kReal,      // REAL; double precision.
  kNumeric,   // NUMERIC; numeric: a whole number is an integer on both, others a double.
  kBlob,      // BLOB; bytea.
  kChar5,     // CHAR(5); char(5), which PostgreSQL pads with blanks and SQLite does not.
  kChar8,     // CHAR(8); char(8), as above.
  kBoolean,   // BOOLEAN; boolean.
  kDatetime,  // DATETIME; timestamp without time zone.
};

struct Column {
  std::string name;
  ColumnKind kind = ColumnKind::kText;
};

using Row = std::vector<Cell>;

struct Table {
  std::string name;
  std::vector<Column> columns;
  std::vector<Row> rows{};
  // Table constraints in both stores' syntax, such as "UNIQUE (uid, taskid)".
  std::vector<std::string> constraints{};
};

// The three tables with the columns, in the order, that the routes read: text but for the
// integer points and pointsGained.
Table usersTable(std::vector<Row> rows = {});
Table activitiesTable(std::vector<Row> rows = {});
Table historyTable();

// The server the PostgreSQL stores of this test program share, started at the first call
// (over its Unix socket only); stopped when the program ends.
PostgresServer& sharedPostgres();

class TestStore {
 public:
  // A fresh SQLite file, or the shared server's database emptied of every table.
  explicit TestStore(StoreKind kind);
  ~TestStore();
  TestStore(const TestStore&) = delete;
  TestStore& operator=(const TestStore&) = delete;

  // Replaces every table by `tables`, with their rows; on PostgreSQL the role tally gets
  // SELECT and INSERT on each, as docs/schema-postgres.sql grants them. Throws
  // std::runtime_error with the store's message when a statement fails.
  void load(std::span<const Table> tables);
  void load(std::initializer_list<Table> tables) { load({tables.begin(), tables.size()}); }

  // Replaces every table by the shipped schema and demo rows of the store's kind
  // (docs/schema.sql or docs/schema-postgres.sql, then docs/demo-data.sql).
  void loadDemo();

  // Runs `sql` in this store's dialect, as the owner of the tables.
  void exec(std::string_view sql) const;
  // The rows of `sql`, each row's columns as text joined by "|", NULL as "NULL".
  std::vector<std::string> rows(std::string_view sql) const;

  StoreKind kind() const { return kind_; }
  bool isPostgres() const { return kind_ == StoreKind::kPostgres; }

  // What the binary is given: TALLY_DATABASE ("" for the SQLite file) and its working
  // directory (for SQLite the one whose database/data.db is this store).
  std::string databaseSetting() const;
  const std::filesystem::path& workDir() const { return sqlite_ ? sqlite_->dir() : dir_; }

  // The SQLite file's path. Requires: !isPostgres().
  const std::string& sqlitePath() const { return sqlite_->path(); }
  // The role tally's connection string. Requires: isPostgres().
  std::string conninfo() const;

 private:
  std::string dropEverything() const;  // SQL that leaves the store without a table.

  StoreKind kind_;
  std::optional<ScratchDb> sqlite_;
  std::filesystem::path dir_;  // PostgreSQL's: a working directory with no database in it.
};

}  // namespace support
