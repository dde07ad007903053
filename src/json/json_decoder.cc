// src/json/json_decoder.cc
// Phase one scans the first value with an explicit stack (worker stacks are small and nesting
// may go 10000 deep), pulling body bytes only while the value needs them. Phase two walks the
// checked bytes again and stores members straight into the record, building no tree.
#include "json/json_decoder.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/error_code.hpp>

#include "base/number.h"
#include "base/utf8.h"

namespace json {
namespace {

constexpr std::size_t kFirstReadBytes = 4096;

// What Input::at yields past the bytes it holds, besides a byte value 0 to 255.
constexpr int kEnd = -1;   // The body ended.
constexpr int kFail = -2;  // Reading failed, or the value went past kMaxJsonValueBytes.

constexpr bool isBlank(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
constexpr bool isDigit(int c) { return c >= '0' && c <= '9'; }
constexpr bool isHex(int c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The bytes that may follow a backslash, besides u.
constexpr bool isEscapeLetter(int c) {
  return c == '"' || c == '\\' || c == '/' || c == 'b' || c == 'f' || c == 'n' || c == 'r' ||
         c == 't';
}
// The bytes of numbers and of true, false and null.
constexpr bool isScalarByte(int c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || c == '-' || c == '+' || c == '.' || c == 'E';
}

// The failure for meeting `c` where the grammar wants something else.
DecodeStatus failureAt(int c) {
  if (c == kEnd) return DecodeStatus::kCutOff;
  if (c == kFail) return DecodeStatus::kUnreadable;
  return DecodeStatus::kMalformed;
}

// The body bytes from the first byte of the value on, read in growing pieces on demand. The
// buffer never grows past kMaxJsonValueBytes: the one byte after that is read aside, because a
// top-level number of exactly that size is only known to end when the next byte is seen.
class Input {
 public:
  explicit Input(base::BodyReader& body) : body_(body) {}

  // The byte at `pos`, reading more of the body when needed; kEnd or kFail when there is none.
  // Requires: `pos` is at most one past the last position asked for.
  int at(std::size_t pos) {
    if (pos < filled_) return static_cast<unsigned char>(buffer_[pos]);
    return fetch(pos);
  }

  // Drops the blanks before the value, so that its first byte is at position 0, and returns
  // that byte (or kEnd, kFail). Blanks are not kept, so any number of them costs no memory.
  int dropLeadingBlanks() {
    std::size_t pos = 0;
    int c = at(pos);
    while (isBlank(c)) {
      if (++pos == filled_) pos = filled_ = 0;
      c = at(pos);
    }
    if (pos > 0) {
      std::memmove(buffer_.data(), buffer_.data() + pos, filled_ - pos);
      filled_ -= pos;
    }
    return c;
  }

  // The bytes held, from the value's first byte up to `end`. Requires: end <= held bytes.
  std::string_view bytes(std::size_t end) const { return {buffer_.data(), end}; }

 private:
  int fetch(std::size_t pos) {
    while (pos >= filled_) {
      if (end_ != 0) return end_;
      if (filled_ == kMaxJsonValueBytes) return pastCap(pos);
      if (filled_ == buffer_.size()) {
        buffer_.resize(std::min(kMaxJsonValueBytes, std::max(kFirstReadBytes, 2 * filled_)));
      }
      const std::size_t n = pull(std::span<char>(buffer_).subspan(filled_));
      if (n == 0) return end_;
      filled_ += n;
    }
    return static_cast<unsigned char>(buffer_[pos]);
  }

  int pastCap(std::size_t pos) {
    if (pos > kMaxJsonValueBytes) return kFail;  // The byte after the cap was part of the value.
    if (pastCapByte_ < 0) {
      char byte = 0;
      if (pull(std::span<char>(&byte, 1)) == 0) return end_;
      pastCapByte_ = static_cast<unsigned char>(byte);
    }
    return pastCapByte_;
  }

  // One read; on the end of the body or a failure returns 0 and remembers which it was.
  std::size_t pull(std::span<char> into) {
    boost::system::error_code ec;
    const std::size_t n = body_.read(into, ec);
    if (ec) {
      end_ = kFail;
      return 0;
    }
    if (n == 0) end_ = kEnd;
    return n;
  }

  base::BodyReader& body_;
  std::string buffer_;  // Body bytes in [0, filled_).
  std::size_t filled_ = 0;
  int end_ = 0;           // kEnd or kFail once the body can give no more.
  int pastCapByte_ = -1;  // The byte at position kMaxJsonValueBytes, once read.
};

// Phase one: checks that the input starts with one well-formed value and finds its end.
class Scanner {
 public:
  explicit Scanner(Input& input) : in_(input) {}

  // kOk with end() just past the value, or the failure.
  DecodeStatus scan() {
    const int first = in_.dropLeadingBlanks();
    if (first == kEnd) return DecodeStatus::kNoValue;
    if (first == kFail) return DecodeStatus::kUnreadable;
    const DecodeStatus status = scanValue();
    if (status != DecodeStatus::kOk) return status;
    // A string or container whose last byte is the one read past the cap.
    return pos_ > kMaxJsonValueBytes ? DecodeStatus::kUnreadable : DecodeStatus::kOk;
  }

  std::size_t end() const { return pos_; }

 private:
  int peek() { return in_.at(pos_); }

  int skipBlanks() {
    int c = peek();
    while (isBlank(c)) {
      ++pos_;
      c = peek();
    }
    return c;
  }

  static char closerOf(char opener) { return opener == '{' ? '}' : ']'; }

  DecodeStatus scanValue() {
    for (;;) {
      // A value starts at pos_.
      const int c = peek();
      DecodeStatus status = DecodeStatus::kOk;
      if (c == '{' || c == '[') {
        if (open_.size() == kMaxJsonDepth) return DecodeStatus::kMalformed;
        open_.push_back(static_cast<char>(c));
        ++pos_;
        const int next = skipBlanks();
        if (next != closerOf(open_.back())) {
          if (c == '{' && (status = memberHead(next)) != DecodeStatus::kOk) return status;
          continue;
        }
        ++pos_;
        open_.pop_back();
      } else if (c == '"') {
        status = scanString();
      } else if (c == '-' || isDigit(c)) {
        status = scanNumber();
      } else if (c == 't') {
        status = scanLiteral("true");
      } else if (c == 'f') {
        status = scanLiteral("false");
      } else if (c == 'n') {
        status = scanLiteral("null");
      } else {
        return failureAt(c);
      }
      if (status != DecodeStatus::kOk) return status;

      // A value ended just before pos_: close the containers it completes, then go on to
      // the next value, or stop when the outermost one is done.
      for (;;) {
        if (open_.empty()) return DecodeStatus::kOk;
        const int next = skipBlanks();
        if (next == ',') {
          ++pos_;
          const int after = skipBlanks();
          if (open_.back() == '{' && (status = memberHead(after)) != DecodeStatus::kOk) {
            return status;
          }
          break;
        }
        if (next != closerOf(open_.back())) return failureAt(next);
        ++pos_;
        open_.pop_back();
      }
    }
  }

  // A key and its colon, with `c` the byte at pos_; leaves pos_ at the member's value.
  DecodeStatus memberHead(int c) {
    if (c != '"') return failureAt(c);
    if (const DecodeStatus status = scanString(); status != DecodeStatus::kOk) return status;
    c = skipBlanks();
    if (c != ':') return failureAt(c);
    ++pos_;
    skipBlanks();
    return DecodeStatus::kOk;
  }

  DecodeStatus scanString() {
    ++pos_;  // The opening quote.
    for (;;) {
      int c = peek();
      if (c == '"') {
        ++pos_;
        return DecodeStatus::kOk;
      }
      if (c == '\\') {
        ++pos_;
        c = peek();
        if (c == 'u') {
          for (int i = 0; i < 4; ++i) {
            ++pos_;
            c = peek();
            if (!isHex(c)) return failureAt(c);
          }
        } else if (!isEscapeLetter(c)) {
          return failureAt(c);
        }
      } else if (c < 0x20) {  // Also kEnd and kFail.
        return failureAt(c);
      }
      ++pos_;
    }
  }

  // Consumes digits from pos_ and returns the byte after them.
  int digits() {
    int c = peek();
    while (isDigit(c)) {
      ++pos_;
      c = peek();
    }
    return c;
  }

  DecodeStatus scanNumber() {
    int c = peek();
    if (c == '-') {
      ++pos_;
      c = peek();
    }
    if (c == '0') {
      ++pos_;
      c = peek();
    } else if (isDigit(c)) {
      c = digits();
    } else {
      return failureAt(c);
    }
    if (c == '.') {
      ++pos_;
      c = peek();
      if (!isDigit(c)) return failureAt(c);
      c = digits();
    }
    if (c == 'e' || c == 'E') {
      ++pos_;
      c = peek();
      if (c == '+' || c == '-') {
        ++pos_;
        c = peek();
      }
      if (!isDigit(c)) return failureAt(c);
      c = digits();
    }
    // A number ends only at the byte after it; failing to read that byte leaves it unfinished.
    return c == kFail ? DecodeStatus::kUnreadable : DecodeStatus::kOk;
  }

  DecodeStatus scanLiteral(std::string_view word) {
    for (const char expected : word) {
      const int c = peek();
      if (c != expected) return failureAt(c);
      ++pos_;
    }
    return DecodeStatus::kOk;
  }

  Input& in_;
  std::size_t pos_ = 0;
  std::vector<char> open_;  // The opening bracket of each container entered, outermost first.
};

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Copies raw string bytes, replacing each byte that is not part of a well-formed UTF-8
// sequence with its own U+FFFD.
void appendRepaired(std::string& out, std::string_view raw) {
  std::size_t i = 0;
  while (i < raw.size()) {
    std::size_t valid = i;
    while (valid < raw.size()) {
      const std::size_t length = base::utf8::sequenceLength(raw.substr(valid));
      if (length == 0) break;
      valid += length;
    }
    out.append(raw, i, valid - i);
    if (valid < raw.size()) {
      out += kReplacement;
      ++valid;
    }
    i = valid;
  }
}

// Folds ASCII letters to lower case; other bytes stay.
constexpr unsigned char asciiLower(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

// Whether `text` (valid UTF-8) equals `key` under simple case folding. Beyond ASCII letters,
// the only code points that fold to an ASCII letter are U+017F (to s) and U+212A (to k); bytes
// of `key` above ASCII are compared exactly.
bool equalsFolded(std::string_view text, std::string_view key) {
  std::size_t i = 0;
  for (const char k : key) {
    if (i == text.size()) return false;
    const auto t = static_cast<unsigned char>(text[i]);
    const auto kc = static_cast<unsigned char>(k);
    if (t == kc || (t < 0x80 && kc < 0x80 && asciiLower(t) == asciiLower(kc))) {
      ++i;
    } else if (asciiLower(kc) == 's' && text.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else if (asciiLower(kc) == 'k' && text.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else {
      return false;
    }
  }
  return i == text.size();
}

const FieldDef* findField(FieldTable fields, std::string_view key) {
  for (const FieldDef& field : fields)
    if (field.key == key) return &field;
  for (const FieldDef& field : fields)
    if (equalsFolded(key, field.key)) return &field;
  return nullptr;
}

// Phase two: a cursor over a value that the scanner found well-formed, so it checks nothing.
class Walker {
 public:
  explicit Walker(std::string_view value) : s_(value) {}

  // Stores the members of the object at the cursor. kMismatch if any had the wrong type.
  DecodeStatus storeObject(FieldTable fields, void* record) {
    bool mismatch = false;
    std::string key;
    ++pos_;  // The opening brace.
    skipBlanks();
    if (peek() == '}') return DecodeStatus::kOk;
    for (;;) {
      key.clear();
      decodeString(key);
      skipBlanks();
      ++pos_;  // The colon.
      skipBlanks();
      if (const FieldDef* field = findField(fields, key)) {
        if (!storeMember(*field, record)) mismatch = true;
      } else {
        skipValue();
      }
      skipBlanks();
      if (peek() != ',') break;  // The closing brace.
      ++pos_;
      skipBlanks();
    }
    return mismatch ? DecodeStatus::kMismatch : DecodeStatus::kOk;
  }

 private:
  char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }

  void skipBlanks() {
    while (isBlank(peek())) ++pos_;
  }

  // False when the value has the wrong JSON type for the field, which then stays unchanged.
  bool storeMember(const FieldDef& field, void* record) {
    const char c = peek();
    if (c == 'n') {
      pos_ += 4;
      return true;
    }
    if (field.kind == FieldKind::kText && c == '"') {
      std::string& text = *field.text(record);
      text.clear();
      decodeString(text);
      return true;
    }
    if (field.kind == FieldKind::kInteger && (c == '-' || isDigit(c))) {
      const std::size_t start = pos_;
      skipValue();
      // The scanner has checked the JSON number grammar (no "+", no leading zeros), so the
      // parser's wider rules take nothing more; a fraction, an exponent or overflow fail.
      const std::optional<std::int64_t> value = base::parseInt64(s_.substr(start, pos_ - start));
      if (!value) return false;
      *field.integer(record) = *value;
      return true;
    }
    skipValue();
    return false;
  }

  void skipString() {
    ++pos_;
    while (s_[pos_] != '"') pos_ += s_[pos_] == '\\' ? 2 : 1;
    ++pos_;
  }

  void skipValue() {
    const char c = peek();
    if (c == '"') return skipString();
    if (c != '{' && c != '[') {  // A number or a literal.
      while (pos_ < s_.size() && isScalarByte(s_[pos_])) ++pos_;
      return;
    }
    std::size_t depth = 0;
    do {
      const char b = s_[pos_];
      if (b == '"') {
        skipString();
        continue;
      }
      if (b == '{' || b == '[') ++depth;
      if (b == '}' || b == ']') --depth;
      ++pos_;
    } while (depth > 0);
  }

  unsigned hex4(std::size_t at) const {
    unsigned value = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
      const char c = s_[i];
      const unsigned digit = isDigit(c) ? c - '0' : (asciiLower(c) - 'a' + 10);
      value = value * 16 + digit;
    }
    return value;
  }

  // Appends the string at the cursor, escapes resolved, as valid UTF-8.
  void decodeString(std::string& out) {
    ++pos_;  // The opening quote.
    for (;;) {
      const std::size_t start = pos_;
      while (s_[pos_] != '"' && s_[pos_] != '\\') ++pos_;
      appendRepaired(out, s_.substr(start, pos_ - start));
      if (s_[pos_] == '"') break;
      const char e = s_[pos_ + 1];
      pos_ += 2;
      switch (e) {
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u':
          appendEscapedCodePoint(out);
          break;
        default:
          out += e;
          break;  // The quote, the backslash and the solidus stand for themselves.
      }
    }
    ++pos_;
  }

  // The four hex digits of a \u escape at the cursor, and the low half that may follow.
  void appendEscapedCodePoint(std::string& out) {
    const char32_t unit = hex4(pos_);
    pos_ += 4;
    const bool high = unit >= 0xD800 && unit <= 0xDBFF;
    const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
    if (high && s_.substr(pos_, 2) == "\\u") {
      const char32_t next = hex4(pos_ + 2);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        pos_ += 6;
        appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
        return;
      }
    }
    if (high || low) {
      out += kReplacement;
      return;
    }
    appendUtf8(out, unit);
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

DecodeStatus decodeJson(base::BodyReader& body, FieldTable fields, void* record) {
  Input input(body);
  Scanner scanner(input);
  if (const DecodeStatus status = scanner.scan(); status != DecodeStatus::kOk) return status;
  const std::string_view value = input.bytes(scanner.end());
  if (value.front() == 'n') return DecodeStatus::kOk;  // null
  if (value.front() != '{') return DecodeStatus::kMismatch;
  return Walker(value).storeObject(fields, record);
}

}  // namespace json
