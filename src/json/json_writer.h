// src/json/json_writer.h
// Indented JSON text (four blanks a level) of records, lists and absent lists. The writer
// never fails: every field is encodable, and bytes that are not valid UTF-8 become \ufffd.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"

namespace json {

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view name);  // Before each member's value.
  void string(std::string_view text);
  void integer(std::int64_t value);
  void null();

  // A record through its field table, every field present, in table order.
  void record(FieldTable fields, const void* record);

 private:
  void beforeValue();
  void newline();

  std::string& out_;
  int depth_ = 0;
  bool first_ = true;      // No element or member yet in the innermost container.
  bool afterKey_ = false;  // The next value completes a member.
  // The table and depth of the last record written, and the lead of each of its members
  // once a second record like it came (see record).
  const FieldDef* lastFields_ = nullptr;
  int lastDepth_ = 0;
  std::vector<std::string> leads_;
};

// Appends `text` as a JSON string: quotes, the escapes for quote, backslash, control
// characters, "<", ">", "&", U+2028 and U+2029, and \ufffd for each byte that is not valid
// UTF-8.
void appendJsonString(std::string& out, std::string_view text);

// Values the handlers render. Records with a kFields table, lists of them, and optional lists
// (absent is null). Further record types add an overload of writeJson in their namespace.
template <class Record>
requires requires { Record::kFields; }
void writeJson(JsonWriter& writer, const Record& value) { writer.record(Record::kFields, &value); }

template <class T>
void writeJson(JsonWriter& writer, const std::vector<T>& list) {
  writer.beginArray();
  for (const T& element : list) writeJson(writer, element);
  writer.endArray();
}

template <class T>
void writeJson(JsonWriter& writer, const std::optional<T>& value) {
  if (value)
    writeJson(writer, *value);
  else
    writer.null();
}

template <class T>
std::string toJson(const T& value) {
  // Room for a typical answer up front (a task list of ten renders to about 1 KB): grown by
  // doubling from nothing, it would be copied half a dozen times on the way.
  constexpr std::size_t kTypicalAnswer = 2048;
  std::string out;
  out.reserve(kTypicalAnswer);
  JsonWriter writer(out);
  writeJson(writer, value);
  return out;
}

}  // namespace json
