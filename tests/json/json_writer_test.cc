// tests/json/json_writer_test.cc
// Exact bytes of the indented JSON text.
#include "json/json_writer.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Compares the output of the JSON writer with exact literals, covering layout, lists, string
// escapes and the limits of integers. Row and Pair are written from their kFields tables, while
// Wrapper has its own writeJson that drives the writer by hand: open the object, give the key,
// write the value, close. toJson returns a finished string, whereas a JsonWriter or
// appendJsonString adds to a string owned by the caller.
struct Row {
  std::string TID;
  std::string Name;
  std::int64_t Points = 0;
  static constexpr std::array<json::FieldDef, 3> kFields = {
      json::textField<Row, &Row::TID>("tid"),
      json::textField<Row, &Row::Name>("name"),
      json::integerField<Row, &Row::Points>("points"),
  };
};

struct Wrapper {
  // Absent and empty differ in the output: no value gives null, and an empty vector gives [].
  std::optional<std::vector<Row>> Rows;
};
// json::toJson can find this overload only by argument-dependent lookup, so it has to stay in the
// same namespace as Wrapper.
void writeJson(json::JsonWriter& writer, const Wrapper& value) {
  writer.beginObject();
  writer.key("tasks");
  json::writeJson(writer, value.Rows);
  writer.endObject();
}

// Each level adds four spaces, a single space follows the colon, and no newline comes after the
// last brace.
TEST(JsonWriter, NestedLayout) {
  const Wrapper one{std::vector<Row>{{"7", "read", 5}}};
  EXPECT_EQ(json::toJson(one),
            "{\n"
            "    \"tasks\": [\n"
            "        {\n"
            "            \"tid\": \"7\",\n"
            "            \"name\": \"read\",\n"
            "            \"points\": 5\n"
            "        }\n"
            "    ]\n"
            "}");
  const Wrapper two{std::vector<Row>{{"1", "a", -1}, {"2", "b", 0}}};
  EXPECT_EQ(json::toJson(two),
            "{\n    \"tasks\": [\n"
            "        {\n            \"tid\": \"1\",\n            \"name\": \"a\",\n"
            "            \"points\": -1\n        },\n"
            "        {\n            \"tid\": \"2\",\n            \"name\": \"b\",\n"
            "            \"points\": 0\n        }\n"
            "    ]\n}");
}

struct Pair {
  std::string Key;
  std::int64_t Value = 0;
  static constexpr std::array<json::FieldDef, 2> kFields = {
      json::textField<Pair, &Pair::Key>("k<"),
      json::integerField<Pair, &Pair::Value>("v"),
  };
};

// From a list's second record on, each member's lead is written whole: records of another
// table, or at another depth, in between must not take leads that are not theirs.
TEST(JsonWriter, RecordsOfTwoTablesInOneList) {
  std::string out;
  json::JsonWriter writer(out);
  writer.beginArray();
  json::writeJson(writer, Row{"1", "a", 1});
  json::writeJson(writer, Row{"2", "b", 2});
  json::writeJson(writer, Pair{"x", 3});
  json::writeJson(writer, Pair{"y", 4});
  json::writeJson(writer, Row{"3", "c", 5});
  // Puts the Pair table one level deeper than before, at eight spaces instead of four, so
  // indentation remembered from the earlier pairs would show up here.
  json::writeJson(writer, std::vector<Pair>{{"z", 6}, {"w", 7}});
  writer.endArray();
  // indent is the one for the braces, and the members get four spaces more.
  const auto row = [](std::string_view indent, std::string_view tid, std::string_view name,
                      std::string_view points) {
    const std::string in(indent);
    return in + "{\n" + in + "    \"tid\": \"" + std::string(tid) + "\",\n" + in +
           "    \"name\": \"" + std::string(name) + "\",\n" + in +
           "    \"points\": " + std::string(points) + "\n" + in + "}";
  };
  const auto pair = [](std::string_view indent, std::string_view key, std::string_view value) {
    const std::string in(indent);
    return in + "{\n" + in + "    \"k\\u003c\": \"" + std::string(key) + "\",\n" + in +
           "    \"v\": " + std::string(value) + "\n" + in + "}";
  };
  EXPECT_EQ(out, "[\n" + row("    ", "1", "a", "1") + ",\n" + row("    ", "2", "b", "2") + ",\n" +
                     pair("    ", "x", "3") + ",\n" + pair("    ", "y", "4") + ",\n" +
                     row("    ", "3", "c", "5") + ",\n    [\n" + pair("        ", "z", "6") +
                     ",\n" + pair("        ", "w", "7") + "\n    ]\n]");
}

TEST(JsonWriter, AbsentEmptyAndBareLists) {
  EXPECT_EQ(json::toJson(Wrapper{}), "{\n    \"tasks\": null\n}");
  EXPECT_EQ(json::toJson(Wrapper{std::vector<Row>{}}), "{\n    \"tasks\": []\n}");
  EXPECT_EQ(json::toJson(std::optional<std::vector<Row>>{}), "null");
  EXPECT_EQ(json::toJson(std::vector<Row>{}), "[]");
  EXPECT_EQ(json::toJson(std::vector<Row>{{"", "", 0}}),
            "[\n    {\n        \"tid\": \"\",\n        \"name\": \"\",\n        \"points\": 0\n"
            "    }\n]");
}

TEST(JsonWriter, StringEscapes) {
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"<a>&", "\"\\u003ca\\u003e\\u0026\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\n\r\t", "\"\\n\\r\\t\""},
      {"\b\f", "\"\\u0008\\u000c\""},
      {std::string_view("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"\x7f", "\"\x7f\""},
      {"/", "\"/\""},
      {"\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", "\"\\u2028\\u2029\""},
      {"\xff", "\"\\ufffd\""},
      {"a\xc3", "\"a\\ufffd\""},
      {"\xe2\x82", "\"\\ufffd\\ufffd\""},
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},             // An encoded surrogate.
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},                        // Overlong.
      {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},  // Above U+10FFFF.
  };
  for (const auto& c : cases) {
    std::string out;
    json::appendJsonString(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(JsonWriter, Integers) {
  // INT64_MIN has no positive counterpart in 64 bits, so code that negated the value before
  // writing its digits would overflow.
  EXPECT_TRUE(
      json::toJson(Row{"", "", INT64_MIN}).ends_with("\"points\": -9223372036854775808\n}"));
  EXPECT_TRUE(json::toJson(Row{"", "", INT64_MAX}).ends_with("\"points\": 9223372036854775807\n}"));
}

}  // namespace
