// tests/store/handle_test.cc
#include "store/handle.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "store/sqlite/backend.h"
#include "support/scratch_db.h"

namespace store {
namespace {

using namespace std::string_literals;
using support::ScratchDb;

constexpr const char* kSchema = R"sql(
  CREATE TABLE users (name TEXT, password TEXT, uid TEXT, role TEXT);
  CREATE TABLE activities (tid TEXT, name TEXT, points INTEGER);
  CREATE TABLE history (id INTEGER PRIMARY KEY, uid TEXT, taskid TEXT, time TEXT,
                        pointsGained INTEGER CHECK (pointsGained >= 0));
  INSERT INTO users VALUES ('alice', 'wonderland', '1', 'admin'), ('bob', 'builder', '2', 'user');
  INSERT INTO activities VALUES ('1', 'read', 5), ('2', 'run', 10), ('3', 'cook', 8);
)sql";

// SELECT * makes the number of columns follow the table, so with this schema a caller has to pass
// four destinations.
constexpr const char* kLookup = "SELECT * FROM users WHERE name=?";
// Leaves out id, an INTEGER PRIMARY KEY, so SQLite assigns it: 1 and then 2 in an empty table. A
// negative last parameter breaks the table's CHECK, which gives the tests a failure at execution
// rather than at compiling.
constexpr const char* kInsert =
    "INSERT INTO history (uid, taskid, time, pointsGained) VALUES (?, ?, ?, ?)";

// The first column of the first row of `sql`, read as text.
std::string firstText(Handle& db, std::string_view sql) {
  Result<ResultSet> rows = db.query(sql);
  // Errors come back as text so that a failed comparison prints the reason in place of the value.
  if (!rows.ok()) return "error: " + rows.status().message();
  std::string text;
  if (!rows->next()) return "no row";
  const Dest dests[] = {&text};
  const Status status = rows->scan(dests);
  return status.ok() ? text : "error: " + status.message();
}

class HandleTest : public ::testing::Test {
 protected:
  // Must stay above db_: the path is needed to build the backend, and members are destroyed in
  // reverse, so the handle goes before the database it uses.
  ScratchDb scratch_{kSchema};
  Handle db_{sqlite::makeBackend(scratch_.path())};
};

// Connecting is left to the first use, which is also why HandleErrors can build a Handle on a
// directory that does not exist yet.
TEST_F(HandleTest, OpensNoConnectionUntilUsed) {
  EXPECT_EQ(db_.openConnections(), 0u);
  EXPECT_EQ(db_.connectionsOpened(), 0u);
}

TEST_F(HandleTest, EveryConnectionGetsTheFixedSettings) {
  // A use waits for other processes' locks only for what its 5 s have left: the first use
  // opens the connection, which takes a few milliseconds in a slow build on a busy machine.
  const std::string busyTimeout = firstText(db_, "PRAGMA busy_timeout");
  EXPECT_GT(std::stoi(busyTimeout), 4000) << busyTimeout;
  EXPECT_LE(std::stoi(busyTimeout), 5000) << busyTimeout;
  // Settings such as synchronous and foreign_keys belong to a connection and not to the file, so
  // they have to be asked through db_; another connection would answer with its own.
  EXPECT_EQ(firstText(db_, "PRAGMA locking_mode"), "normal");
  EXPECT_EQ(firstText(db_, "PRAGMA synchronous"), "1");  // NORMAL.
  EXPECT_EQ(firstText(db_, "PRAGMA journal_mode"), "delete");
  EXPECT_EQ(firstText(db_, "PRAGMA foreign_keys"), "0");
}

TEST_F(HandleTest, LooksUpOneRowByParameter) {
  Result<PreparedStatement> lookup = db_.prepare(kLookup);
  ASSERT_TRUE(lookup.ok()) << lookup.status().message();
  EXPECT_EQ(db_.openConnections(), 1u);
  EXPECT_EQ(db_.idleConnections(), 1u);  // Returned at once after compiling.

  std::string name, password, uid, role;
  // Columns are matched to destinations by position, not by name.
  const Dest dests[] = {&name, &password, &uid, &role};
  const Param params[] = {std::string_view("bob")};
  ASSERT_TRUE(lookup->queryRow(params, dests).ok());
  EXPECT_EQ(name + "/" + password + "/" + uid + "/" + role, "bob/builder/2/user");

  // Text compares by its bytes in SQLite unless a collation says otherwise, so "Bob" does not
  // match 'bob'. The outcome is the separate no-row status, which callers can tell from a real
  // error.
  const Param nobody[] = {std::string_view("Bob")};
  EXPECT_TRUE(lookup->queryRow(nobody, dests).isNoRow());
  EXPECT_EQ(db_.idleConnections(), 1u);
  EXPECT_EQ(db_.connectionsOpened(), 1u);
  lookup->close();
  lookup->close();
  EXPECT_EQ(lookup->queryRow(params, dests).code(), 21);  // Misuse: closed.
}

TEST_F(HandleTest, ColumnCountMismatchTouchesNoField) {
  Result<PreparedStatement> lookup = db_.prepare(kLookup);
  ASSERT_TRUE(lookup.ok());
  const Param params[] = {std::string_view("alice")};
  std::string a = "a", b = "b", c = "c";
  // The lookup yields four columns for three destinations. The count has to be checked before the
  // first field is written, or a, b and c would end up as "alice", "wonderland" and "1".
  const Dest three[] = {&a, &b, &c};
  EXPECT_FALSE(lookup->queryRow(params, three).ok());
  EXPECT_EQ(a + b + c, "abc");
  EXPECT_EQ(db_.idleConnections(), 1u);
}

TEST_F(HandleTest, FailedConversionKeepsTheFieldsBeforeIt) {
  scratch_.exec("INSERT INTO activities VALUES ('4', 'swim', NULL)");
  Result<PreparedStatement> row =
      db_.prepare("SELECT tid, name, points, 'x' FROM activities WHERE tid=?");
  ASSERT_TRUE(row.ok());
  const Param params[] = {std::string_view("4")};
  std::string tid, name, x = "untouched";
  std::int64_t points = -1;
  // Fields are filled from left to right until one fails. The NULL cannot become an integer, so
  // tid and name already hold the new row while points and x keep their old values; after an error
  // the destinations may be a mix of both.
  const Dest dests[] = {&tid, &name, &points, &x};
  const Status status = row->queryRow(params, dests);
  EXPECT_FALSE(status.ok());
  EXPECT_NE(status.message().find("points"), std::string::npos) << status.message();
  EXPECT_EQ(tid, "4");
  EXPECT_EQ(name, "swim");
  EXPECT_EQ(points, -1);
  EXPECT_EQ(x, "untouched");
}

TEST_F(HandleTest, DirectQueryStepsEveryRowThenReleasesItself) {
  Result<ResultSet> rows = db_.query("SELECT * FROM activities");
  ASSERT_TRUE(rows.ok()) << rows.status().message();
  std::string tid, name;
  std::int64_t points = 0;
  const Dest dests[] = {&tid, &name, &points};
  // A result set starts before its first row, so scan() needs a successful next() first.
  EXPECT_FALSE(rows->scan(dests).ok());  // No step yet.
  std::string seen;
  while (rows->next()) {
    ASSERT_TRUE(rows->scan(dests).ok());
    seen += tid + ":" + name + ":" + std::to_string(points) + " ";
  }
  EXPECT_EQ(seen, "1:read:5 2:run:10 3:cook:8 ");
  // next() returns false both at the end and on failure, so a loop has to ask err() afterwards to
  // know whether it saw all the rows.
  EXPECT_TRUE(rows->err().ok());
  EXPECT_EQ(db_.idleConnections(), 1u);  // Released at the end, before release().
  EXPECT_FALSE(rows->scan(dests).ok());
  EXPECT_FALSE(rows->next());
  rows->release();
  rows->release();
  EXPECT_EQ(db_.openConnections(), 1u);
}

// abs() of the smallest integer fails while stepping, here on the second row.
TEST_F(HandleTest, SteppingErrorIsStickyAndReleases) {
  // The CASE keeps abs() away from the first row, which has 5 points and comes through as it is;
  // the second has 10 and takes the failing branch.
  Result<ResultSet> rows = db_.query(
      "SELECT CASE WHEN points > 5 THEN abs(-9223372036854775807 - 1) ELSE points END "
      "FROM activities");
  ASSERT_TRUE(rows.ok());
  std::int64_t points = 0;
  const Dest dests[] = {&points};
  ASSERT_TRUE(rows->next());
  EXPECT_TRUE(rows->scan(dests).ok());
  EXPECT_FALSE(rows->next());
  EXPECT_EQ(rows->err().message(), "integer overflow");
  // After a failed step scan() repeats the stepping error instead of a general complaint that
  // there is no current row.
  EXPECT_EQ(rows->scan(dests).message(), "integer overflow");
  EXPECT_EQ(db_.idleConnections(), 1u);
  EXPECT_EQ(db_.openConnections(), 1u);

  // Far down a long list, past the rows SQLite is stepped through at a time: every row before
  // the failing one comes, in order, and then the error.
  rows = db_.query(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
      "SELECT CASE WHEN i = 200 THEN abs(-9223372036854775807 - 1) ELSE i END FROM n");
  ASSERT_TRUE(rows.ok());
  std::int64_t expected = 1;
  while (rows->next()) {
    ASSERT_TRUE(rows->scan(dests).ok());
    EXPECT_EQ(points, expected++);
  }
  // It starts at 1 and rows 1 to 199 raise it by one each, so it stops at 200, the row that failed
  // and was not delivered.
  EXPECT_EQ(expected, 200);
  EXPECT_EQ(rows->err().message(), "integer overflow");
  EXPECT_EQ(db_.idleConnections(), 1u);

  // A one-row read whose only step fails gives that error, not "no row".
  Result<PreparedStatement> one =
      db_.prepare("SELECT abs(-9223372036854775807 - 1) FROM activities WHERE tid=?");
  // The failing expression is accepted at compile time; the overflow shows up when the statement
  // runs. Activity '1' exists, so a no-row status here would mean that the error was lost.
  ASSERT_TRUE(one.ok());
  const Param params[] = {std::string_view("1")};
  const Status status = one->queryRow(params, dests);
  EXPECT_EQ(status.message(), "integer overflow");
  EXPECT_FALSE(status.isNoRow());
}

TEST_F(HandleTest, ExecuteInsertsAndReportsTheRow) {
  Result<PreparedStatement> insert = db_.prepare(kInsert);
  ASSERT_TRUE(insert.ok()) << insert.status().message();
  const Param params[] = {std::string_view("1"), std::string_view("2"),
                          std::string_view("2023-07-14 09:05:33"), std::int64_t{10}};
  Result<ExecResult> first = insert->execute(params);
  ASSERT_TRUE(first.ok()) << first.status().message();
  EXPECT_EQ(first->lastInsertId, 1);
  EXPECT_EQ(first->rowsAffected, 1);
  Result<ExecResult> second = insert->execute(params);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->lastInsertId, 2);
  EXPECT_EQ(db_.openConnections(), 1u);
  // Each row is uid 1, taskid 2, the time and 10 points run together, hence "12", the time, then
  // "10", with a semicolon between the two rows.
  EXPECT_EQ(firstText(db_,
                      "SELECT group_concat(uid || taskid || time || pointsGained, ';') "
                      "FROM history"),
            "122023-07-14 09:05:3310;122023-07-14 09:05:3310");
}

TEST_F(HandleTest, ExecuteErrorLeavesTheStatementUsable) {
  Result<PreparedStatement> insert = db_.prepare(kInsert);
  ASSERT_TRUE(insert.ok());
  const Param negative[] = {std::string_view("1"), std::string_view("2"), std::string_view("t"),
                            std::int64_t{-1}};
  Result<ExecResult> failed = insert->execute(negative);
  ASSERT_FALSE(failed.ok());
  // This is the extended code: SQLITE_CONSTRAINT is 19, and the CHECK variant adds 1 in the next
  // byte, so 19 + 256 = 275. Comparing it with 19 would not match.
  EXPECT_EQ(failed.status().code(), 275);  // SQLITE_CONSTRAINT_CHECK.
  EXPECT_NE(failed.status().message().find("CHECK constraint failed"), std::string::npos)
      << failed.status().message();
  EXPECT_EQ(db_.idleConnections(), 1u);

  const Param good[] = {std::string_view("1"), std::string_view("2"), std::string_view("t"),
                        std::int64_t{3}};
  EXPECT_TRUE(insert->execute(good).ok());

  // SQLite reads an unbound placeholder as NULL, and a NULL passes the CHECK, so without a count
  // of the parameters this would insert a second row. The count of 1 below shows that it did not.
  const Param tooFew[] = {std::string_view("1"), std::string_view("2"), std::string_view("t")};
  Result<ExecResult> mismatch = insert->execute(tooFew);
  EXPECT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.status().code(), 25);  // SQLITE_RANGE.
  EXPECT_EQ(firstText(db_, "SELECT count(*) FROM history"), "1");
  EXPECT_EQ(db_.idleConnections(), 1u);
}

TEST_F(HandleTest, EmptyTextIsBoundAsTextNotNull) {
  Result<PreparedStatement> insert = db_.prepare(kInsert);
  ASSERT_TRUE(insert.ok());
  // A default view has no data pointer at all; both must arrive as empty TEXT.
  const Param params[] = {std::string_view(), std::string_view(""),
                          std::string_view("", 0),  // NOLINT(bugprone-string-constructor)
                          std::int64_t{0}};
  ASSERT_TRUE(insert->execute(params).ok());
  // Binding a null pointer as text gives NULL in SQLite. typeof() would then say "null", and a
  // NULL length() would turn the whole concatenation into NULL.
  EXPECT_EQ(firstText(db_,
                      "SELECT typeof(uid) || typeof(taskid) || typeof(time) || "
                      "length(uid) || length(taskid) || length(time) FROM history"),
            "texttexttext000");
}

TEST_F(HandleTest, TextKeepsEmbeddedZeroBytesBothWays) {
  Result<PreparedStatement> insert = db_.prepare(kInsert);
  ASSERT_TRUE(insert.ok());
  // The s suffix keeps all three bytes; built from a plain literal, the string would end at the
  // zero byte. Both binding and reading must therefore go by length and not by terminator.
  const std::string withZero = "a\0b"s;
  const Param params[] = {std::string_view(withZero), std::string_view("2"), std::string_view("t"),
                          std::int64_t{1}};
  ASSERT_TRUE(insert->execute(params).ok());
  EXPECT_EQ(firstText(db_, "SELECT uid FROM history"), withZero);
}

TEST(HandleAffinity, TextIntoAnIntegerColumnIsStoredAsInteger) {
  // Here uid is INTEGER, unlike in kSchema, while taskid stays TEXT. Both get the same text "12",
  // so the different types read back come from the column's affinity and not from the binding.
  ScratchDb scratch(
      "CREATE TABLE history (uid INTEGER, taskid TEXT, time TEXT, pointsGained INTEGER)");
  Handle db(sqlite::makeBackend(scratch.path()));
  Result<PreparedStatement> insert = db.prepare(kInsert);
  ASSERT_TRUE(insert.ok());
  const Param params[] = {std::string_view("12"), std::string_view("12"), std::string_view("x"),
                          std::int64_t{7}};
  ASSERT_TRUE(insert->execute(params).ok());
  EXPECT_EQ(firstText(db,
                      "SELECT typeof(uid) || ':' || uid || ':' || typeof(taskid) || ':' || "
                      "typeof(pointsGained) || ':' || pointsGained FROM history"),
            "integer:12:text:integer:7");
}

// Each stored value through SQLite into a text field and into an integer field.
TEST_F(HandleTest, StoredValuesConvertByStorageClass) {
  // An empty optional means that the read must fail. The integer result goes with the text one: it
  // works where that text is wholly a whole number, with or without a sign or leading zeros. So
  // 100000.0 reads as "100000" and converts, while 1000000.0 reads as "1e+06" and does not; a
  // leading space or a decimal point in stored text fails too.
  const struct {
    const char* expression;
    std::optional<std::string> text;
    std::optional<std::int64_t> integer;
  } cases[] = {
      {"7", "7", 7},
      {"-7", "-7", -7},
      {"5.0", "5", 5},
      {"2.5", "2.5", std::nullopt},
      {"1000000.0", "1e+06", std::nullopt},
      {"100000.0", "100000", 100000},
      {"-0.0", "-0", 0},
      {"'+5'", "+5", 5},
      {"'007'", "007", 7},
      {"' 5'", " 5", std::nullopt},
      {"'5.0'", "5.0", std::nullopt},
      {"''", "", std::nullopt},
      {"'a' || char(0) || 'b'", "a\0b"s, std::nullopt},
      {"x'3132'", "12", 12},
      {"x''", "", std::nullopt},
      {"NULL", std::nullopt, std::nullopt},
  };
  // v has no declared type, so SQLite keeps the storage class of each value; a typed column could
  // turn '007' into 7 before it is read.
  scratch_.exec("CREATE TABLE samples (id INTEGER PRIMARY KEY, v)");
  for (const auto& c : cases) {
    scratch_.exec("DELETE FROM samples; INSERT INTO samples (v) VALUES (" +
                  std::string(c.expression) + ")");
    Result<PreparedStatement> read = db_.prepare("SELECT v FROM samples WHERE id > ?");
    ASSERT_TRUE(read.ok());
    // The sole row gets a positive id, so this matches it whatever the id is.
    const Param params[] = {std::int64_t{0}};
    std::string text = "untouched";
    std::int64_t integer = -99;
    const Dest intoText[] = {&text};
    const Dest intoInteger[] = {&integer};
    const bool textOk = read->queryRow(params, intoText).ok();
    const bool integerOk = read->queryRow(params, intoInteger).ok();
    // Folding the status and the value into one optional checks both at once, and a failed read is
    // not compared by its leftover value.
    EXPECT_EQ(textOk ? std::optional(text) : std::nullopt, c.text) << c.expression;
    EXPECT_EQ(integerOk ? std::optional(integer) : std::nullopt, c.integer) << c.expression;
  }
}

TEST_F(HandleTest, DeclaredTypesTurnValuesIntoTimesAndBooleans) {
  // The declared type picks the conversion, in either letter case: DATETIME and timestamp give
  // times and BOOLEAN gives true or false, while "DATE TIME" and BOOL are not among the recognised
  // names and pass their values through.
  scratch_.exec(R"sql(
    CREATE TABLE typed (d DATETIME, t timestamp, b BOOLEAN, dt "DATE TIME", bo BOOL);
    INSERT INTO typed VALUES ('2023-07-14 09:05:33', 1689325533, 1, '2023-07-14 09:05:33', 1);
    INSERT INTO typed VALUES ('14.07.2023', 1689325533123, 0, 'x', 0);
    INSERT INTO typed VALUES ('2023-07-14T11:05:33.5+02:00', -1, -3, '', -3);
  )sql");
  Result<ResultSet> rows = db_.query("SELECT * FROM typed");
  ASSERT_TRUE(rows.ok());
  std::string d, t, b, dt, bo;
  const Dest dests[] = {&d, &t, &b, &dt, &bo};
  std::string seen;
  while (rows->next()) {
    ASSERT_TRUE(rows->scan(dests).ok());
    seen += d + "|" + t + "|" + b + "|" + dt + "|" + bo + "\n";
  }
  // A date text in an unknown format becomes the year 1 instead of an error. Integers in t count
  // seconds from 1970, so -1 is one second before it, but 1689325533123 is taken as milliseconds
  // and keeps .123. A boolean of -3 reads as false, so this is not a plain test for nonzero, and a
  // time's own offset is kept.
  EXPECT_EQ(seen,
            "2023-07-14T09:05:33Z|2023-07-14T09:05:33Z|true|2023-07-14 09:05:33|1\n"
            "0001-01-01T00:00:00Z|2023-07-14T09:05:33.123Z|false|x|0\n"
            "2023-07-14T11:05:33.5+02:00|1969-12-31T23:59:59Z|false||-3\n");

  // Neither a time nor a boolean goes into an integer field.
  Result<PreparedStatement> read = db_.prepare("SELECT d FROM typed WHERE b = ?");
  ASSERT_TRUE(read.ok());
  std::int64_t integer = 0;
  const Dest intoInteger[] = {&integer};
  // The first row has b = 1, so a row is found and the failure comes from the conversion. For b
  // this holds although the stored 1 would fit an integer, because the declared type is applied
  // first.
  const Param one[] = {std::int64_t{1}};
  EXPECT_FALSE(read->queryRow(one, intoInteger).ok());
  Result<PreparedStatement> readBool = db_.prepare("SELECT b FROM typed WHERE b = ?");
  ASSERT_TRUE(readBool.ok());
  EXPECT_FALSE(readBool->queryRow(one, intoInteger).ok());
}

TEST_F(HandleTest, MissingTableFailsAtPrepareAndQuery) {
  scratch_.exec("DROP TABLE users; DROP TABLE activities");
  Result<PreparedStatement> lookup = db_.prepare(kLookup);
  ASSERT_FALSE(lookup.ok());
  EXPECT_EQ(lookup.status().message(), "no such table: users");
  EXPECT_EQ(lookup.status().code(), 1);
  // A direct query also reports a compile error at once, so the caller need not step to find it.
  Result<ResultSet> rows = db_.query("SELECT * FROM activities");
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.status().message(), "no such table: activities");
  Result<PreparedStatement> column = db_.prepare("SELECT * FROM history WHERE name=?");
  EXPECT_EQ(column.status().message(), "no such column: name");
  // Three failed compilations leave the same connection open and idle: a bad statement is no
  // reason to drop it.
  EXPECT_EQ(db_.openConnections(), 1u);
  EXPECT_EQ(db_.idleConnections(), 1u);
}

TEST(HandleErrors, MissingDirectoryFailsWithTheSystemReasonAndHealsLater) {
  ScratchDb scratch;
  const std::filesystem::path dir = scratch.dir() / "later";
  Handle db(sqlite::makeBackend((dir / "data.db").string()));
  // The second round shows that a failed open leaves the handle able to try again, with the same
  // reason reported.
  for (int attempt = 0; attempt < 2; ++attempt) {
    Result<PreparedStatement> lookup = db.prepare(kLookup);
    ASSERT_FALSE(lookup.ok());
    EXPECT_EQ(lookup.status().message(), "unable to open database file: no such file or directory");
    // The low byte holds the primary code, SQLITE_CANTOPEN (14), whichever extended code comes
    // with it.
    EXPECT_EQ(lookup.status().code() & 0xff, 14);
    Result<ResultSet> rows = db.query("SELECT * FROM activities");
    ASSERT_FALSE(rows.ok());
    EXPECT_EQ(rows.status().message(), "unable to open database file: no such file or directory");
  }
  EXPECT_EQ(db.openConnections(), 0u);
  // A failed open does not count as an opened connection.
  EXPECT_EQ(db.connectionsOpened(), 0u);

  std::filesystem::create_directory(dir);
  Result<PreparedStatement> lookup = db.prepare(kLookup);
  ASSERT_FALSE(lookup.ok());
  EXPECT_EQ(lookup.status().message(), "no such table: users");  // The file is created empty.
  EXPECT_TRUE(std::filesystem::exists(dir / "data.db"));

  Result<ResultSet> create = db.query(kSchema);  // Runs the first statement only.
  ASSERT_TRUE(create.ok());
  // CREATE TABLE yields no rows, so false is the normal end here and err() tells that it worked.
  EXPECT_FALSE(create->next());
  EXPECT_TRUE(create->err().ok());
  EXPECT_TRUE(db.prepare(kLookup).ok());
  // The connection that first reported the missing table also ran the CREATE and compiled the
  // lookup, so the new schema is seen without reconnecting.
  EXPECT_EQ(db.connectionsOpened(), 1u);
}

TEST(HandleErrors, NotADatabase) {
  ScratchDb scratch;
  std::filesystem::remove(scratch.path());
  // SQLite takes an empty file for a new database, so the file is filled with bytes that do not
  // start with its header.
  std::ofstream(scratch.path()) << std::string(4096, 'x');
  Handle db(sqlite::makeBackend(scratch.path()));
  Result<PreparedStatement> lookup = db.prepare(kLookup);
  ASSERT_FALSE(lookup.ok());
  EXPECT_EQ(lookup.status().message(), "file is not a database");
  EXPECT_EQ(lookup.status().code(), 26);
  Result<ResultSet> rows = db.query("SELECT * FROM activities");
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.status().message(), "file is not a database");
}

TEST(HandleErrors, DefaultSourceIsResolvedAgainstTheWorkingDirectory) {
  ScratchDb scratch(kSchema);
  ScratchDb elsewhere;
  const std::filesystem::path previous = std::filesystem::current_path();
  Handle db(sqlite::makeBackend("./database/data.db"));
  // The directory changes after the handle is built and still decides which file is opened: the
  // relative path is resolved when a connection opens. This one has no schema, hence the missing
  // table.
  std::filesystem::current_path(elsewhere.dir());
  EXPECT_EQ(db.prepare(kLookup).status().message(), "no such table: users");
  std::filesystem::current_path(scratch.dir());
  // A new connection is needed to see the other file: hold the idle one.
  Result<ResultSet> hold = db.query("SELECT 1");
  ASSERT_TRUE(hold.ok());
  // `hold` must still be alive here. Otherwise prepare() would take the idle connection, which
  // stays on the first file, and report the missing table again.
  EXPECT_TRUE(db.prepare(kLookup).ok());
  // The working directory belongs to the whole process, so later tests would inherit the change.
  std::filesystem::current_path(previous);
}

}  // namespace
}  // namespace store
