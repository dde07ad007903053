// src/json/json_writer.cc
#include "json/json_writer.h"

#include <array>
#include <charconv>

#include "base/utf8.h"

namespace json {

namespace {
constexpr char kHex[] = "0123456789abcdef";

// ASCII bytes that a JSON string carries unchanged: everything from 0x20 to 0x7F except the
// quote, the backslash and the three characters escaped for HTML script blocks. A table: the
// test runs for every byte of every answer.
constexpr std::array<bool, 256> kPlainAscii = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c)
    plain[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return plain;
}();
constexpr bool plainAscii(unsigned char c) { return kPlainAscii[c]; }

// A line feed and the blanks of the deepest indentation that one append serves.
constexpr std::string_view kNewlineAndIndent =
    "\n                                                                ";

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    // Runs of plain bytes, the usual text, go out in one append.
    std::size_t run = i;
    while (run < text.size() && plainAscii(static_cast<unsigned char>(text[run]))) ++run;
    if (run > i) {
      out.append(text.data() + i, run - i);
      i = run;
      if (i == text.size()) break;
    }
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        // Escaped so that the text can sit inside an HTML script block.
        case '<':
          out += "\\u003c";
          break;
        case '>':
          out += "\\u003e";
          break;
        case '&':
          out += "\\u0026";
          break;
        default:  // The other bytes below 0x20.
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      ++i;
      continue;
    }
    const std::size_t n = base::utf8::sequenceLength(text.substr(i));
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript source.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(text.data() + i, n);
    }
    i += n;
  }
  out.push_back('"');
}

void JsonWriter::newline() {
  const std::size_t blanks = static_cast<std::size_t>(depth_) * 4;
  if (blanks < kNewlineAndIndent.size()) {
    out_.append(kNewlineAndIndent.substr(0, blanks + 1));
    return;
  }
  out_.push_back('\n');
  out_.append(blanks, ' ');
}

void JsonWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (depth_ == 0) return;
  if (!first_) out_.push_back(',');
  first_ = false;
  newline();
}

// An answer is rendered into a fresh string; one early reservation replaces the run of
// small regrowths that a typical answer (a few hundred bytes to a few KiB) would take.
constexpr std::size_t kFirstReserve = 1024;

void JsonWriter::beginObject() {
  if (depth_ == 0 && out_.capacity() < kFirstReserve) out_.reserve(kFirstReserve);
  beforeValue();
  out_.push_back('{');
  ++depth_;
  first_ = true;
}

void JsonWriter::endObject() {
  --depth_;
  if (!first_) newline();
  out_.push_back('}');
  first_ = false;
}

void JsonWriter::beginArray() {
  if (depth_ == 0 && out_.capacity() < kFirstReserve) out_.reserve(kFirstReserve);
  beforeValue();
  out_.push_back('[');
  ++depth_;
  first_ = true;
}

void JsonWriter::endArray() {
  --depth_;
  if (!first_) newline();
  out_.push_back(']');
  first_ = false;
}

void JsonWriter::key(std::string_view name) {
  beforeValue();
  appendJsonString(out_, name);
  out_ += ": ";
  afterKey_ = true;
}

void JsonWriter::string(std::string_view text) {
  beforeValue();
  appendJsonString(out_, text);
}

void JsonWriter::integer(std::int64_t value) {
  beforeValue();
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out_.append(digits, result.ptr);
}

void JsonWriter::null() {
  beforeValue();
  out_ += "null";
}

void JsonWriter::record(FieldTable fields, const void* record) {
  // The accessors only read through the pointer here.
  void* target = const_cast<void*>(record);
  beginObject();
  // What leads each member (comma, line break, indentation, quoted key, colon) is the same
  // for every record of a list: from the list's second record on, it is made once and
  // appended whole. A lone record is written member by member.
  const bool again = fields.data() == lastFields_ && depth_ == lastDepth_;
  lastFields_ = fields.data();
  lastDepth_ = depth_;
  if (!again) {
    leads_.clear();
    for (const FieldDef& field : fields) {
      key(field.key);
      if (field.kind == FieldKind::kText)
        string(*field.text(target));
      else
        integer(*field.integer(target));
    }
    endObject();
    return;
  }
  if (leads_.empty()) {
    std::string lead;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      lead.clear();
      if (i > 0) lead.push_back(',');
      lead.push_back('\n');
      lead.append(static_cast<std::size_t>(depth_) * 4, ' ');
      appendJsonString(lead, fields[i].key);
      lead.append(": ");
      leads_.push_back(lead);
    }
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const FieldDef& field = fields[i];
    out_.append(leads_[i]);
    if (field.kind == FieldKind::kText) {
      appendJsonString(out_, *field.text(target));
    } else {
      char digits[24];
      const auto result = std::to_chars(digits, digits + sizeof digits, *field.integer(target));
      out_.append(digits, result.ptr);
    }
  }
  first_ = fields.empty();
  endObject();
}

}  // namespace json
