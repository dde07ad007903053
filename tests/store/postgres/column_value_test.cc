// tests/store/postgres/column_value_test.cc
// Every type the mapping tells apart, read from a real server and converted by the store's
// own rules: the texts and integers are the ones SQLite's values of the same rows give.
#include "store/postgres/column_value.h"

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "store/postgres/connection.h"
#include "store/postgres/postgres_test.h"
#include "support/postgres_server.h"

namespace store::postgres {
namespace {

using postgres_test::soon;

// Each test gets a session of its own on a server the suite shares. The tests only SELECT
// expressions and SET session options, so nothing one of them does reaches the next.
class ColumnValue : public testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<support::PostgresServer>(); }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    Result<std::unique_ptr<Connection>> opened =
        Connection::open(server_->conninfo(), ConnectOptions{}, soon());
    // A fatal failure in SetUp keeps gtest from running the test body, which is why the tests use
    // connection_ without a null check.
    ASSERT_TRUE(opened.ok()) << opened.status().message();
    connection_ = std::move(*opened);
  }

  // The one value of `SELECT <expression>`.
  Value select(const std::string& expression) {
    // A named string, since the Statement refers to its text and run() needs it alive.
    const std::string sql = "SELECT " + expression;
    const StatementResult result = connection_->run(Statement{sql, {}}, soon());
    EXPECT_TRUE(result.status.ok()) << expression << ": " << result.status.message();
    // row(0)[0] may only be read from a result of one row and one column. After a failed query the
    // Null lets the caller's loop go on, with the failure already recorded above.
    if (!result.status.ok() || result.rows() != 1 || result.columns != 1) return Null{};
    return result.row(0)[0];
  }

  static std::unique_ptr<support::PostgresServer> server_;
  std::unique_ptr<Connection> connection_;
};

std::unique_ptr<support::PostgresServer> ColumnValue::server_;

TEST_F(ColumnValue, EachTypeConvertsAsTheSameValueInSqlite) {
  // In this table an integer is expected exactly where the text reads as a plain decimal integer,
  // whatever the kind: the float 5 gives 5, but 1000000 has the text 1e+06 and gives none. A whole
  // numeric within int64 becomes an integer (5.00 is 5), and one past INT64_MAX becomes a real.
  // Negative zero keeps its sign as a float8 and loses it as a numeric. Infinite times and years
  // outside 1 to 9999 all come out as 0001-01-01T00:00:00Z.
  const struct {
    const char* expression;
    std::string_view kind;
    // The three-byte bytea row gives its length, as its first byte is zero, and splits its literal
    // so that the A is not read as one more hex digit of \xff.
    std::optional<std::string> text;  // nullopt: does not convert into a text field.
    std::optional<std::int64_t> integer;
  } cases[] = {
      {"7::int2", "integer", "7", 7},
      {"(-7)::int4", "integer", "-7", -7},
      {"9223372036854775807::int8", "integer", "9223372036854775807", INT64_MAX},
      {"2.5::float4", "real", "2.5", std::nullopt},
      {"0.1::float4", "real", "0.1", std::nullopt},
      {"5::float8", "real", "5", 5},
      {"'-0'::float8", "real", "-0", 0},
      {"1000000::float8", "real", "1e+06", std::nullopt},
      {"0.00000015::float8", "real", "1.5e-07", std::nullopt},
      {"'NaN'::float8", "real", "NaN", std::nullopt},
      {"'-Infinity'::float8", "real", "-Inf", std::nullopt},
      {"5.00::numeric", "integer", "5", 5},
      {"(-0.0)::numeric", "integer", "0", 0},
      {"2.50::numeric", "real", "2.5", std::nullopt},
      {"9223372036854775807::numeric", "integer", "9223372036854775807", INT64_MAX},
      {"9223372036854775808::numeric", "real", "9.223372036854776e+18", std::nullopt},
      {"'NaN'::numeric", "real", "NaN", std::nullopt},
      {"'plain'::text", "text", "plain", std::nullopt},
      {"'007'::varchar(5)", "text", "007", 7},
      {"'+5'::text", "text", "+5", 5},
      {"' 5'::text", "text", " 5", std::nullopt},
      {"'ab'::char(4)", "text", "ab  ", std::nullopt},
      {"''::text", "text", "", std::nullopt},
      {"'{1,2}'::int[]", "text", "{1,2}", std::nullopt},
      {"'\\x00ff41'::bytea", "blob",
       std::string("\0\xff"
                   "A",
                   3),
       std::nullopt},
      {"'12'::bytea", "blob", "12", 12},
      {"''::bytea", "blob", "", std::nullopt},
      {"true", "boolean", "true", std::nullopt},
      {"false", "boolean", "false", std::nullopt},
      {"'2023-07-14'::date", "time", "2023-07-14T00:00:00Z", std::nullopt},
      {"'2023-07-14 09:05:33'::timestamp", "time", "2023-07-14T09:05:33Z", std::nullopt},
      {"'2023-07-14 09:05:33.25'::timestamp", "time", "2023-07-14T09:05:33.25Z", std::nullopt},
      {"'1969-12-31 23:59:59.5'::timestamp", "time", "1969-12-31T23:59:59.5Z", std::nullopt},
      {"'infinity'::timestamp", "time", "0001-01-01T00:00:00Z", std::nullopt},
      {"'0044-03-15'::date", "time", "0044-03-15T00:00:00Z", std::nullopt},
      {"'10000-01-01'::date", "time", "0001-01-01T00:00:00Z", std::nullopt},
      {"'0044-03-15 BC'::date", "time", "0001-01-01T00:00:00Z", std::nullopt},
      {"NULL::int8", "NULL", std::nullopt, std::nullopt},
      {"NULL::float8", "NULL", std::nullopt, std::nullopt},
      {"NULL::numeric", "NULL", std::nullopt, std::nullopt},
      {"NULL::text", "NULL", std::nullopt, std::nullopt},
      {"NULL::char(2)", "NULL", std::nullopt, std::nullopt},
      {"NULL::bytea", "NULL", std::nullopt, std::nullopt},
      {"NULL::bool", "NULL", std::nullopt, std::nullopt},
      {"NULL::date", "NULL", std::nullopt, std::nullopt},
      {"NULL::timestamptz", "NULL", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const Value value = select(c.expression);
    EXPECT_EQ(kindName(value), c.kind) << c.expression;
    // A converter that returns true without writing would leave this text, which no row expects.
    // An empty start would hide that in the rows that expect "".
    std::string text = "untouched";
    EXPECT_EQ(convertToText(value, &text), c.text.has_value()) << c.expression;
    if (c.text) {
      EXPECT_EQ(text, *c.text) << c.expression;
    }
    // No row expects -1, so a missed write shows even where the expected integer is 0.
    std::int64_t integer = -1;
    EXPECT_EQ(convertToInteger(value, &integer), c.integer.has_value()) << c.expression;
    if (c.integer) {
      EXPECT_EQ(integer, *c.integer) << c.expression;
    }
  }
}

// timestamptz comes in the session's zone, with the offset it has there.
TEST_F(ColumnValue, TimestamptzKeepsTheSessionsOffset) {
  // Each moment is written in UTC and each text is the same moment on the zone's clock: 12:00 in
  // St John's winter is 08:30 at -03:30. In the Amsterdam row the clock time includes the 32
  // seconds of the offset, while the printed offset stops at the minute.
  const struct {
    const char* zone;
    const char* moment;
    const char* text;
  } cases[] = {
      {"UTC", "2023-07-14 09:05:33.5+00", "2023-07-14T09:05:33.5Z"},
      {"Europe/Berlin", "2023-07-14 07:05:33+00", "2023-07-14T09:05:33+02:00"},
      {"Asia/Kolkata", "2023-07-14 00:00:00+00", "2023-07-14T05:30:00+05:30"},
      {"America/St_Johns", "2023-01-14 12:00:00+00", "2023-01-14T08:30:00-03:30"},
      // Local mean time, before zones: an offset with seconds, +00:19:32 in Amsterdam.
      {"Europe/Amsterdam", "1900-01-01 12:00:00+00", "1900-01-01T12:19:32+00:19"},
  };
  for (const auto& c : cases) {
    // The setting belongs to the session, so select() has to use this same connection. It holds
    // until the next row replaces it.
    const std::string set = std::string("SET TimeZone = '") + c.zone + "'";
    ASSERT_TRUE(connection_->run(Statement{set, {}}, soon()).status.ok());
    const Value value = select(std::string("'") + c.moment + "'::timestamptz");
    std::string text;
    ASSERT_TRUE(convertToText(value, &text)) << c.zone;
    EXPECT_EQ(text, c.text) << c.zone;
    if (const auto* time = std::get_if<Time>(&value)) {
      // The expected seconds come from converting the UTC text directly, with no server involved.
      // For Amsterdam this shows that the full offset is subtracted: 12:19:32 less 00:19:32 is
      // 12:00:00, where the printed +00:19 would leave 32 seconds over.
      EXPECT_EQ(time->seconds,
                std::get<Time>(columnValue(type_oid::kTimestamptz, c.moment)).seconds)
          << c.zone << ": the same moment whatever the zone";
    }
  }
}

// The operator's DateStyle and float digits do not reach the mapping: the connection sets
// its own after theirs.
TEST_F(ColumnValue, OperatorsSessionOptionsDoNotChangeTheTexts) {
  // These options take effect as the session starts. Left in force, German would put the day first
  // with dots, and -10 would cut a float8 to five significant digits.
  Result<std::unique_ptr<Connection>> opened = Connection::open(
      server_->conninfo() + " options='-c DateStyle=German -c extra_float_digits=-10'",
      ConnectOptions{}, soon());
  ASSERT_TRUE(opened.ok()) << opened.status().message();
  connection_ = std::move(*opened);
  std::string text;
  ASSERT_TRUE(convertToText(select("'2023-07-14 09:05:33'::timestamp"), &text));
  EXPECT_EQ(text, "2023-07-14T09:05:33Z");
  // This sum needs all 17 digits to be told from 0.3, so any rounding in the session's float
  // output would show here.
  ASSERT_TRUE(convertToText(select("0.1::float8 + 0.2::float8"), &text));
  EXPECT_EQ(text, "0.30000000000000004");
}

TEST_F(ColumnValue, ParametersArriveAsSent) {
  // The literal is split because e is a hex digit and would otherwise join \x9f.
  const std::string utf8 =
      "Gr\xc3\xbc\xc3\x9f"
      "e";
  // A default string_view has a null data pointer, and libpq takes a null parameter pointer for
  // SQL NULL. The third and fourth columns check that an empty text does not turn into one.
  const Param params[] = {std::string_view(utf8), std::int64_t{INT64_MIN}, std::string_view()};
  const StatementResult result = connection_->run(
      Statement{"SELECT $1::text, $2::int8, $3::text IS NULL, length($3)", params}, soon());
  ASSERT_TRUE(result.status.ok()) << result.status.message();
  ASSERT_EQ(result.rows(), 1u);
  EXPECT_EQ(result.row(0)[0], Value(utf8));
  EXPECT_EQ(result.row(0)[1], Value(std::int64_t{INT64_MIN}));
  EXPECT_EQ(result.row(0)[2], Value(false)) << "an empty text is a text, not NULL";
  // length() returns int4, which arrives widened to the same 64-bit integer as an int8.
  EXPECT_EQ(result.row(0)[3], Value(std::int64_t{0}));
}

// libpq would cut a text at its zero byte and store a shorter one.
TEST_F(ColumnValue, TextWithAZeroByteIsRefusedNotCut) {
  // The explicit length keeps all five bytes; without it the string would end at "ab".
  const std::string withZero("ab\0cd", 5);
  const Param params[] = {std::string_view(withZero)};
  const StatementResult result =
      connection_->run(Statement{"SELECT length($1::text)", params}, soon());
  EXPECT_EQ(result.status.kind(), Status::Kind::kRefused);
  // The refusal concerns the one statement: the session stays in step with the server and runs the
  // next one.
  EXPECT_FALSE(connection_->broken());
  EXPECT_TRUE(connection_->run(Statement{"SELECT 1", {}}, soon()).status.ok());
}

}  // namespace
}  // namespace store::postgres
