// tests/support/test_store.cc
#include "support/test_store.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace support {

namespace {

// Turns tables described once into SQL for SQLite or PostgreSQL and runs it. The cell builders
// write each value as a literal for both stores, and tableSql picks the one that fits. A TestStore
// on SQLite owns its scratch file, while those on PostgreSQL share one server and database, so
// loading one replaces the tables of another. Both load and loadDemo start from dropEverything, so
// nothing from an earlier test remains.
std::string quoted(std::string_view value) {
  std::string out = "'";
  for (const char c : value) {
    out += c;
    // A quote inside the value is doubled: it's becomes 'it''s'.
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    // The cast matters where char is signed: a byte such as 0xAB would be negative and index
    // before the table. As unsigned it gives 10 and 11, hence "ab".
    out += kDigits[static_cast<unsigned char>(c) >> 4];
    out += kDigits[static_cast<unsigned char>(c) & 15];
  }
  return out;
}

std::string typeName(ColumnKind kind, StoreKind store) {
  const bool pg = store == StoreKind::kPostgres;
  switch (kind) {
    case ColumnKind::kText:
      return pg ? "text" : "TEXT";
    case ColumnKind::kInteger:
      return pg ? "bigint" : "INTEGER";
    case ColumnKind::kReal:
      return pg ? "double precision" : "REAL";
    case ColumnKind::kNumeric:
      return pg ? "numeric" : "NUMERIC";
    case ColumnKind::kBlob:
      return pg ? "bytea" : "BLOB";
    case ColumnKind::kChar5:
      return pg ? "char(5)" : "CHAR(5)";
    case ColumnKind::kChar8:
      return pg ? "char(8)" : "CHAR(8)";
    case ColumnKind::kBoolean:
      return pg ? "boolean" : "BOOLEAN";
    case ColumnKind::kDatetime:
      return pg ? "timestamp" : "DATETIME";
  }
  // Reached only by a value outside the enum; the switch has no default, so compilers can warn
  // about a kind it lacks.
  return {};
}

// CREATE TABLE and INSERT statements for `table` in the dialect of `store`.
std::string tableSql(const Table& table, StoreKind store) {
  const bool pg = store == StoreKind::kPostgres;
  std::string sql = "CREATE TABLE " + table.name + " (";
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += table.columns[i].name + " " + typeName(table.columns[i].kind, store);
  }
  for (const std::string& constraint : table.constraints) sql += ", " + constraint;
  sql += ");\n";
  for (const Row& row : table.rows) {
    // The INSERT names no columns, so a row's cells must stand in the order of table.columns.
    sql += "INSERT INTO " + table.name + " VALUES (";
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i > 0) sql += ", ";
      sql += pg ? row[i].postgres : row[i].sqlite;
    }
    sql += ");\n";
  }
  // Statements run as the owner, and a new table gives other roles no access, so the role tally
  // needs this grant each time a table is created.
  if (pg) sql += "GRANT SELECT, INSERT ON " + table.name + " TO tally;\n";
  return sql;
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing schema or data file throws here; otherwise it would pass as empty SQL and leave a
  // store without tables.
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::filesystem::path makeTempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tally-store-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  }
  return pattern;
}

}  // namespace

std::string storeName(StoreKind kind) {
  return kind == StoreKind::kPostgres ? "Postgres" : "Sqlite";
}

std::vector<StoreKind> storesUnderTest() { return {StoreKind::kSqlite, StoreKind::kPostgres}; }

Cell null() { return {"NULL", "NULL"}; }

Cell text(std::string_view value) { return {quoted(value), quoted(value)}; }

Cell integer(std::int64_t value) { return {std::to_string(value), std::to_string(value)}; }

Cell real(double value) {
  char digits[32];
  // Seventeen significant digits are enough to read back the same double: 0.1 is written
  // 0.10000000000000001. 3 gives "3" and gets ".0" below, while 1e20 gives "1e+20" and stays as it
  // is.
  std::snprintf(digits, sizeof digits, "%.17g", value);
  std::string literal = digits;
  // A literal without a point or an exponent would be an integer on SQLite.
  if (literal.find_first_of(".e") == std::string::npos) literal += ".0";
  if (std::signbit(value) && value == 0) literal = "-0.0";
  // In PostgreSQL the cast binds tighter than the minus sign, so -0.0 negates a double zero and
  // keeps its sign, which numeric would lose.
  return {literal, literal + "::double precision"};
}

Cell blob(std::string_view bytes) {
  // The bytes 01 and 41 become X'0141' for SQLite and '\x0141'::bytea for PostgreSQL.
  return {"X'" + hex(bytes) + "'", "'\\x" + hex(bytes) + "'::bytea"};
}

Cell boolean(bool value) { return {value ? "1" : "0", value ? "true" : "false"}; }

Cell differs(std::string sqlite, std::string postgres) {
  return {std::move(sqlite), std::move(postgres)};
}

Table usersTable(std::vector<Row> rows) {
  // Columns given by name alone take the default kind, kText.
  return {"users", {{"name"}, {"password"}, {"uid"}, {"role"}}, std::move(rows), {}};
}

Table activitiesTable(std::vector<Row> rows) {
  return {"activities", {{"tid"}, {"name"}, {"points", ColumnKind::kInteger}}, std::move(rows), {}};
}

Table historyTable() {
  return {
      "history", {{"uid"}, {"taskid"}, {"time"}, {"pointsGained", ColumnKind::kInteger}}, {}, {}};
}

PostgresServer& sharedPostgres() {
  static PostgresServer server;
  return server;
}

TestStore::TestStore(StoreKind kind) : kind_(kind) {
  if (isPostgres()) {
    dir_ = makeTempDir();
    // With no tables, load only runs dropEverything, which clears what an earlier store left in
    // the shared database.
    load({});
  } else {
    sqlite_.emplace();
  }
}

TestStore::~TestStore() {
  // dir_ is set only for PostgreSQL; on SQLite, ScratchDb removes its own directory.
  if (dir_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

void TestStore::load(std::span<const Table> tables) {
  // The drops come first in the same SQL text, so a table may reuse the name of one already there.
  std::string sql = dropEverything();
  for (const Table& table : tables) sql += tableSql(table, kind_);
  exec(sql);
}

void TestStore::loadDemo() {
  const std::filesystem::path docs = sourceDir() / "docs";
  // The schema differs by store and must run before the demo rows, which come from one file for
  // both.
  exec(dropEverything() + readFile(docs / (isPostgres() ? "schema-postgres.sql" : "schema.sql")));
  exec(readFile(docs / "demo-data.sql"));
}

std::string TestStore::dropEverything() const {
  std::string sql;
  if (isPostgres()) {
    // Views, functions, indexes and grants a test added go with the schema.
    // Without a notice for each table dropped.
    sql =
        "SET client_min_messages = warning;\n"
        "DROP SCHEMA IF EXISTS public CASCADE; CREATE SCHEMA public;\n"
        "GRANT USAGE ON SCHEMA public TO tally;\n";
  } else {
    // Names starting with sqlite_ are left out because SQLite refuses to drop its internal tables.
    // Indexes and triggers need no statement, as they go with their table.
    for (const std::string& name :
         sqlite_->rows("SELECT type, name FROM sqlite_schema WHERE type IN ('table', 'view')"
                       " AND name NOT LIKE 'sqlite_%'")) {
      // A row reads "table|users" and becomes DROP table "users". The type holds no bar, so
      // cutting at the first one keeps a bar within the name.
      const std::size_t bar = name.find('|');
      sql += "DROP " + name.substr(0, bar) + " \"" + name.substr(bar + 1) + "\";\n";
    }
  }
  return sql;
}

void TestStore::exec(std::string_view sql) const {
  if (isPostgres()) {
    sharedPostgres().exec(sql);
  } else {
    sqlite_->exec(sql);
  }
}

std::vector<std::string> TestStore::rows(std::string_view sql) const {
  return isPostgres() ? sharedPostgres().rows(sql) : sqlite_->rows(sql);
}

std::string TestStore::databaseSetting() const { return isPostgres() ? conninfo() : ""; }

std::string TestStore::conninfo() const { return sharedPostgres().conninfo(); }

}  // namespace support
