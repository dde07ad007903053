// tests/json/json_decoder_test.cc
#include "json/json_decoder.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/system/error_code.hpp>
#include <gtest/gtest.h>

#include "handlers/records.h"
#include "support/string_body_reader.h"

namespace json {

// Checks that decodeJson reads one JSON value from a BodyReader and fills a record through its
// kFields table, comparing both the returned status and the record's contents. Many tests are
// lists of body, status and expected record that go through expectDecodes, which decodes each body
// whole and then one byte per read. Other tests use readers that fail or run without end, which
// shows how far the decoder reads and what it reports when input stops. A record starts empty, so
// any text found in it afterwards was stored by the decode under test.
void PrintTo(DecodeStatus status, std::ostream* os) {
  // Indexed by the enumerator's value, so the names must stay in the order of DecodeStatus,
  // counting from zero. A status with a value past the last entry would index outside the array.
  constexpr const char* kNames[] = {"kOk",        "kNoValue",    "kCutOff",
                                    "kMalformed", "kUnreadable", "kMismatch"};
  *os << kNames[static_cast<int>(status)];
}

namespace {

using base::BodyReader;
using handlers::historyData;
using handlers::loginInput;
using support::StringBodyReader;

// Two keys that fold to each other, and one with a k and an s, to check which field a
// folded key lands in.
struct foldRecord {
  std::string Lower;
  std::string Upper;
  std::string Kelvins;
  // The order of the entries matters to the tests: Name and nAME match neither of the first two
  // keys exactly, and they land in Lower only because it is listed first.
  static constexpr std::array<FieldDef, 3> kFields = {
      textField<foldRecord, &foldRecord::Lower>("name"),
      textField<foldRecord, &foldRecord::Upper>("NAME"),
      textField<foldRecord, &foldRecord::Kelvins>("kelvins"),
  };
};

// The tuples give the records a memberwise == for EXPECT_EQ. A field left out of its overload
// would go unchecked in the tests that compare through it.
auto fieldsOf(const loginInput& r) { return std::tuple(r.Name, r.Password); }
auto fieldsOf(const historyData& r) { return std::tuple(r.UID, r.TID, r.Time, r.PointsGained); }
auto fieldsOf(const foldRecord& r) { return std::tuple(r.Lower, r.Upper, r.Kelvins); }

boost::system::error_code brokenConnection() {
  return boost::system::errc::make_error_code(boost::system::errc::connection_reset);
}

// Hands out the body one byte per read, so every value meets a buffer boundary at every byte.
class ByteReader final : public BodyReader {
 public:
  explicit ByteReader(std::string_view bytes) : bytes_(bytes) {}
  std::size_t read(std::span<char> buffer, boost::system::error_code& ec) override {
    ec.clear();
    // Zero bytes with ec clear means a normal end of body, while FailingReader below returns zero
    // with ec set. That difference separates kCutOff from kUnreadable.
    if (bytes_.empty() || buffer.empty()) return 0;
    buffer[0] = bytes_.front();
    bytes_.remove_prefix(1);
    return 1;
  }

 private:
  // A view of the caller's text, which must outlive the reader.
  std::string_view bytes_;
};

// Hands out `bytes` in pieces of up to `piece` bytes, then fails as a broken connection would.
// With `strict`, a read after the last byte is also a test failure.
class FailingReader final : public BodyReader {
 public:
  FailingReader(std::string_view bytes, std::size_t piece, bool strict = false)
      : bytes_(bytes), piece_(piece), strict_(strict) {}
  std::size_t read(std::span<char> buffer, boost::system::error_code& ec) override {
    // The error arrives on a read of its own after the last byte, not together with data, so a
    // decoder that stops at the end of its value does not meet it.
    if (bytes_.empty()) {
      if (strict_) ADD_FAILURE() << "read past the end of the first value";
      ec = brokenConnection();
      return 0;
    }
    ec.clear();
    // The smallest of the three limits wins: with a piece of 3 and a large enough buffer, the four
    // bytes of null arrive as 3 and then 1.
    const std::size_t n = std::min({buffer.size(), bytes_.size(), piece_});
    std::memcpy(buffer.data(), bytes_.data(), n);
    bytes_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view bytes_;
  std::size_t piece_;
  bool strict_;
};

// Decodes `body` whole and one byte per read; both must give `status` and `want`.
template <class Record>
void expectDecodes(std::string_view body, DecodeStatus status, const Record& want) {
  for (const bool byBytes : {false, true}) {
    std::unique_ptr<BodyReader> reader;
    if (byBytes) {
      reader = std::make_unique<ByteReader>(body);
    } else {
      reader = std::make_unique<StringBodyReader>(body);
    }
    // Each pass gets a new record, so values stored by the whole-body pass cannot hide something
    // missed in the byte-by-byte pass.
    Record got;
    // Some bodies are longer than the value cap, so the failure message shows at most their first
    // 200 bytes. For shorter bodies substr stops at the end.
    const std::string context = (byBytes ? "byte by byte: " : "whole: ") +
                                testing::PrintToString(std::string(body.substr(0, 200)));
    EXPECT_EQ(decodeJson(*reader, Record::kFields, &got), status) << context;
    EXPECT_EQ(fieldsOf(got), fieldsOf(want)) << context;
  }
}

struct LoginCase {
  // Only a view, so a body joined with + inside a case list lives until the end of the full
  // expression. That is long enough because expectLoginCases uses the cases before it returns.
  std::string_view body;
  DecodeStatus status;
  loginInput want;
};

void expectLoginCases(std::initializer_list<LoginCase> cases) {
  for (const LoginCase& c : cases) expectDecodes(c.body, c.status, c.want);
}

constexpr DecodeStatus kOk = DecodeStatus::kOk;
constexpr DecodeStatus kNoValue = DecodeStatus::kNoValue;
constexpr DecodeStatus kCutOff = DecodeStatus::kCutOff;
constexpr DecodeStatus kMalformed = DecodeStatus::kMalformed;
constexpr DecodeStatus kUnreadable = DecodeStatus::kUnreadable;
constexpr DecodeStatus kMismatch = DecodeStatus::kMismatch;

using namespace std::string_view_literals;

// null counts as success and leaves the record as it was, while any other complete value that is
// not an object is a mismatch. nullx passes because the value is finished at its fourth byte.
// Blank bodies give kNoValue rather than kCutOff, as no value has begun.
TEST(JsonDecoder, BodiesThatHoldNoObjectLeaveTheRecordEmpty) {
  expectLoginCases({
      {"", kNoValue, {}},
      {" \t\r\n\n  ", kNoValue, {}},
      {"null", kOk, {}},
      {" null {\"name\":\"x\"}", kOk, {}},
      {"nullx", kOk, {}},
      {"\"alice\"", kMismatch, {}},
      {"5", kMismatch, {}},
      {"-0.5e+3 ", kMismatch, {}},
      {"true", kMismatch, {}},
      {"false", kMismatch, {}},
      {"[]", kMismatch, {}},
      {"[{\"name\":\"alice\"}]", kMismatch, {}},
      // The 0 ends at the 1, which is a trailing byte like any other.
      {"01", kMismatch, {}},
  });
}

// These bodies could still become valid with more bytes. Being cut off outranks a wrong type, so
// {"name":1 gives kCutOff and not kMismatch. Members that were already complete, such as alice,
// must not show up in the record. A lone minus sign or 1. still needs a digit, whereas the 5 in
// the test above is complete when the body ends.
TEST(JsonDecoder, BodyEndingInsideTheValueIsCutOff) {
  expectLoginCases({
      {"{", kCutOff, {}},
      {"{\"name\":\"alice\"", kCutOff, {}},
      {"{\"name\":\"alice\",", kCutOff, {}},
      {"{\"name\":\"alice\", \"password\"", kCutOff, {}},
      {"{\"name\":\"alice\", \"password\":", kCutOff, {}},
      {"{\"name\":\"ali", kCutOff, {}},
      {"{\"name\":\"a\\", kCutOff, {}},
      {"{\"name\":\"a\\u00", kCutOff, {}},
      {"{\"name\":1", kCutOff, {}},
      {"[1,", kCutOff, {}},
      {"[[[]]", kCutOff, {}},
      {"\"abc", kCutOff, {}},
      {"tru", kCutOff, {}},
      {"n", kCutOff, {}},
      {"-", kCutOff, {}},
      {"1.", kCutOff, {}},
      {"1e", kCutOff, {}},
      {"1E-", kCutOff, {}},
  });
}

// One bad byte rejects the whole value, including members before it: {"name":"alice",} must leave
// Name empty, so nothing may reach the record until the value has proved well formed. Skipped
// members are held to the same grammar, as the tru inside x shows. The body with a raw NUL needs
// the sv suffix, because a view made from a plain literal would end at that NUL.
TEST(JsonDecoder, ByteBreakingTheGrammarIsMalformed) {
  expectLoginCases({
      {"\xEF\xBB\xBF{}", kMalformed, {}},    // Byte-order mark.
      {"\x1F\x8B\x08\x00", kMalformed, {}},  // Compressed body.
      {"\v{}", kMalformed, {}},
      {"\f{}", kMalformed, {}},
      {"{\"name\":\"alice\",\"password\":}", kMalformed, {}},
      {"{\"name\":\"alice\",}", kMalformed, {}},
      {"{\"name\":\"alice\" \"password\":\"x\"}", kMalformed, {}},
      {"{\"name\" \"alice\"}", kMalformed, {}},
      {"{\"name\":\"alice\"]", kMalformed, {}},
      {"{,}", kMalformed, {}},
      {"{name:\"alice\"}", kMalformed, {}},
      {"{'name':'alice'}", kMalformed, {}},
      {"{1:2}", kMalformed, {}},
      {"[1,]", kMalformed, {}},
      {"[1 2]", kMalformed, {}},
      {"{\"a\":[}", kMalformed, {}},
      {"True", kMalformed, {}},
      {"nul1", kMalformed, {}},
      {"+1", kMalformed, {}},
      {".5", kMalformed, {}},
      {"-x", kMalformed, {}},
      {"1.x", kMalformed, {}},
      {"1e+x", kMalformed, {}},
      {"{\"a\":01}", kMalformed, {}},
      {"{\"a\":-}", kMalformed, {}},
      {"{\"a\":1.}", kMalformed, {}},
      {"{\"a\":NaN}", kMalformed, {}},
      {"{\"name\":\"a\nb\"}", kMalformed, {}},
      {"{\"name\":\"a\tb\"}", kMalformed, {}},
      {"{\"name\":\"a\0b\"}"sv, kMalformed, {}},
      {"{\"name\":\"\\x41\"}", kMalformed, {}},
      {"{\"name\":\"\\U0041\"}", kMalformed, {}},
      {"{\"name\":\"\\u00G1\"}", kMalformed, {}},
      {"{\"name\":\"\\'\"}", kMalformed, {}},
      {"{\"name\":\"alice\",\"x\":[1,{\"y\":tru}]}", kMalformed, {}},
  });
}

// The closing brace ends the work, so a second object does not replace alice with bob, and bytes
// that would be malformed inside the value do no harm after it.
TEST(JsonDecoder, OnlyTheFirstValueIsExamined) {
  expectLoginCases({
      {"{\"name\":\"alice\"}{\"name\":\"bob\"}", kOk, {"alice", ""}},
      {" \r\n{\"name\":\"alice\"} \x01\xFF garbage", kOk, {"alice", ""}},
      {"{}]", kOk, {}},
      {"{}", kOk, {}},
      {" {  } ", kOk, {}},
  });
}

TEST(JsonDecoder, StoresMembersByKey) {
  expectLoginCases({
      {"{\"name\":\"alice\",\"password\":\"pw\"}", kOk, {"alice", "pw"}},
      {" { \"password\" : \"pw\" ,\n\t\"name\" : \"alice\" } ", kOk, {"alice", "pw"}},
      {"{\"name\":\"\",\"password\":\"\"}", kOk, {}},
      {"{\"name\":null,\"password\":null}", kOk, {}},
      {"{\"other\":1,\"\":\"x\",\"name\":\"alice\",\"more\":[true,{\"a\":null}]}",
       kOk,
       {"alice", ""}},
      {"{\"n\\u0061me\":\"alice\"}", kOk, {"alice", ""}},
      {"{\"name \":\"alice\"}", kOk, {}},
      {"{\"nam\":\"alice\",\"names\":\"bob\"}", kOk, {}},
      {"{\"name\\u0000\":\"alice\"}", kOk, {}},
      {"{\"NAME\":\"alice\",\"PassWord\":\"pw\"}", kOk, {"alice", "pw"}},
      {"{\"pa\\u017fsword\":\"pw\"}", kOk, {"", "pw"}},
      {"{\"PA\\u017F\\u017FWORD\":\"pw\"}", kOk, {"", "pw"}},
      {"{\"pa\xC5\xBFsword\":\"pw\"}", kOk, {"", "pw"}},
      {"{\"n\\u017Fme\":\"alice\"}", kOk, {}},  // The long s stands only for s.
      {"{\"\xFFname\":\"alice\"}", kOk, {}},
  });
}

// A mismatch does not stop the decode. In the first case name is refused and stays empty, yet the
// password after it is still stored, and kMismatch is reported for the body as a whole.
TEST(JsonDecoder, WrongTypeKeepsTheFieldAndStoresTheRest) {
  expectLoginCases({
      {"{\"name\":5,\"password\":\"pw\"}", kMismatch, {"", "pw"}},
      {"{\"password\":\"pw\",\"name\":true}", kMismatch, {"", "pw"}},
      {"{\"name\":false,\"password\":\"pw\"}", kMismatch, {"", "pw"}},
      {"{\"name\":{\"a\":\"b\"},\"password\":\"pw\"}", kMismatch, {"", "pw"}},
      {"{\"name\":[\"alice\"],\"password\":\"pw\"}", kMismatch, {"", "pw"}},
      {"{\"name\":-1.5e3,\"password\":\"pw\"}", kMismatch, {"", "pw"}},
  });
}

// A later string replaces an earlier one, but null or a wrong type leaves the earlier one
// standing. The mismatch is remembered: 1 followed by "a" stores a and still gives kMismatch.
TEST(JsonDecoder, RepeatedKeyKeepsTheLastAcceptableValue) {
  expectLoginCases({
      {"{\"name\":\"a\",\"name\":\"b\"}", kOk, {"b", ""}},
      {"{\"name\":\"a\",\"NAME\":\"b\"}", kOk, {"b", ""}},
      {"{\"name\":\"a\",\"name\":null}", kOk, {"a", ""}},
      {"{\"name\":\"a\",\"name\":1}", kMismatch, {"a", ""}},
      {"{\"name\":1,\"name\":\"a\"}", kMismatch, {"a", ""}},
      {"{\"name\":\"a\",\"name\":[],\"name\":\"c\"}", kMismatch, {"c", ""}},
  });
}

// NAME fills Upper although name comes first in the table and also folds to it, so an exact match
// has to be sought across the table before a folded one is accepted. U+212A folds to k, and its
// neighbour U+212B does not. The raw-byte case is split into two literals because a hex escape
// would otherwise take the e of elvin as another digit.
TEST(JsonDecoder, ExactKeyWinsOverFoldedKey) {
  const struct {
    std::string_view body;
    DecodeStatus status;
    foldRecord want;
  } cases[] = {
      {"{\"name\":\"x\"}", kOk, {"x", "", ""}},
      {"{\"NAME\":\"x\"}", kOk, {"", "x", ""}},
      {"{\"Name\":\"x\"}", kOk, {"x", "", ""}},  // First folded match in table order.
      {"{\"nAME\":\"x\"}", kOk, {"x", "", ""}},
      {"{\"KELVINS\":\"x\"}", kOk, {"", "", "x"}},
      {"{\"\\u212Aelvins\":\"x\"}", kOk, {"", "", "x"}},
      {"{\"\xE2\x84\xAA"
       "elvin\xC5\xBF\":\"x\"}",
       kOk,
       {"", "", "x"}},
      {"{\"\\u212A\\u0045LVIN\\u017F\":\"x\"}", kOk, {"", "", "x"}},
      {"{\"\\u212Aame\":\"x\"}", kOk, {}},  // The Kelvin sign stands only for k.
      {"{\"\\u212Belvins\":\"x\"}", kOk, {}},
  };
  for (const auto& c : cases) expectDecodes(c.body, c.status, c.want);
}

// The form of the number counts, not its value: 5.0, 1e2 and -0.0 are refused, while -0 is
// accepted and replaces the earlier 7 with 0. Both ends of the 64-bit range fit, and one step
// beyond either is a mismatch. 18446744073709551623 is 2^64 + 7, which would wrap round to 7, the
// value already stored, so there the status alone tells a refusal from an overflow.
TEST(JsonDecoder, IntegerFieldTakesIntegerFormWithinRange) {
  const struct {
    std::string_view body;
    DecodeStatus status;
    historyData want;
  } cases[] = {
      {"{\"uid\":\"u1\",\"tid\":\"t1\",\"time\":\"2024-01-02 03:04:05\",\"pointsGained\":5}",
       kOk,
       {"u1", "t1", "2024-01-02 03:04:05", 5}},
      {"{\"pointsGained\":0}", kOk, {}},
      {"{\"pointsGained\":-42}", kOk, {"", "", "", -42}},
      {"{\"pointsGained\":9223372036854775807}", kOk, {"", "", "", INT64_MAX}},
      {"{\"pointsGained\":-9223372036854775808}", kOk, {"", "", "", INT64_MIN}},
      {"{\"pointsGained\":7,\"pointsGained\":-0}", kOk, {}},
      {"{\"POINTSGAINED\":7}", kOk, {"", "", "", 7}},
      {"{\"point\\u017FGained\":7}", kOk, {"", "", "", 7}},
      {"{\"pointsGained\":7,\"pointsGained\":null}", kOk, {"", "", "", 7}},
      {"{\"uid\":\"u1\",\"pointsGained\":\"5\"}", kMismatch, {"u1", "", "", 0}},
      {"{\"pointsGained\":5.0,\"uid\":\"u1\"}", kMismatch, {"u1", "", "", 0}},
      {"{\"pointsGained\":1e2}", kMismatch, {}},
      {"{\"pointsGained\":1E2}", kMismatch, {}},
      {"{\"pointsGained\":-0.0}", kMismatch, {}},
      {"{\"pointsGained\":9223372036854775808}", kMismatch, {}},
      {"{\"pointsGained\":-9223372036854775809}", kMismatch, {}},
      {"{\"pointsGained\":100000000000000000000000}", kMismatch, {}},
      {"{\"pointsGained\":7,\"pointsGained\":18446744073709551623}", kMismatch, {"", "", "", 7}},
      {"{\"pointsGained\":true}", kMismatch, {}},
      {"{\"pointsGained\":{}}", kMismatch, {}},
      {"{\"pointsGained\":[5]}", kMismatch, {}},
      {"{\"uid\":5,\"tid\":\"t1\"}", kMismatch, {"", "t1", "", 0}},
  };
  for (const auto& c : cases) expectDecodes(c.body, c.status, c.want);
}

// Each byte that is not part of valid UTF-8 becomes its own U+FFFD, written EF BF BD: E2 82 x
// gives two of them and then x. Paired surrogate escapes combine, so D83D DE00 gives 0x10000 +
// (0x3D << 10) + 0x200 = 0x1F600. An unpaired one becomes a single U+FFFD, and a second high
// surrogate must remain free to pair with what follows it. Surrogates encoded as raw bytes are not
// combined and give six replacements.
TEST(JsonDecoder, TextBecomesValidUtf8) {
  const struct {
    std::string_view json;  // The value of "name", between its quotes.
    std::string_view text;  // What Name holds afterwards.
  } cases[] = {
      {"\\\"\\\\\\/\\b\\f\\n\\r\\t", "\"\\/\b\f\n\r\t"},
      {"a\\u0000b", "a\0b"sv},
      {"\\u0041\\u00e9\\u00E9\\u20AC\\uFFFF", "A\xC3\xA9\xC3\xA9\xE2\x82\xAC\xEF\xBF\xBF"},
      {" spaced  out ", " spaced  out "},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xED\x9F\xBF\xF4\x8F\xBF\xBF",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xED\x9F\xBF\xF4\x8F\xBF\xBF"},
      {"\x80", "\xEF\xBF\xBD"},
      {"a\xFF"
       "b\xFE",
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"},
      {"\xF5\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      // Overlong forms, an encoded surrogate and a code point above U+10FFFF: one per byte.
      {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC1\xBF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xE0\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x80\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      // Truncated sequences, before another byte, an escape and the closing quote.
      {"\xE2\x82x", "\xEF\xBF\xBD\xEF\xBF\xBDx"},
      {"\xE2\x82\\n", "\xEF\xBF\xBD\xEF\xBF\xBD\n"},
      {"\xF0\x9F\x98", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC3\xC3\xA9", "\xEF\xBF\xBD\xC3\xA9"},
      // Surrogate escapes.
      {"\\uD83D\\uDE00", "\xF0\x9F\x98\x80"},
      {"\\ud83d\\ude00", "\xF0\x9F\x98\x80"},
      {"\\uDBFF\\uDFFF", "\xF4\x8F\xBF\xBF"},
      {"\\uD83D", "\xEF\xBF\xBD"},
      {"\\uDE00", "\xEF\xBF\xBD"},
      {"\\uDE00\\uD83D", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\\uD83Dx", "\xEF\xBF\xBDx"},
      {"\\uD83D\\u0041",
       "\xEF\xBF\xBD"
       "A"},
      {"\\uD83D\\n", "\xEF\xBF\xBD\n"},
      {"\\uD83D\\uD83D\\uDE00", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {"\xED\xA0\xBD\xED\xB8\x80", std::string_view("\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
                                                    "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD")},
  };
  for (const auto& c : cases) {
    const std::string body = "{\"name\":\"" + std::string(c.json) + "\"}";
    // Damaged text is repaired rather than refused, so kOk is expected for each case.
    expectDecodes(body, kOk, loginInput{std::string(c.text), ""});
  }
}

std::string nested(std::size_t depth, std::string_view inner = "null") {
  std::string s;
  // Arrays and objects alternate from the outside in, starting with an array: nested(3) is
  // [{"a":[null]}].
  for (std::size_t i = 0; i < depth; ++i) s += i % 2 == 0 ? "[" : "{\"a\":";
  s += inner;
  // Closes the levels from the innermost out. The test compares before it decrements, so i runs
  // from depth - 1 down to 0, and a depth of 0 yields just the inner text.
  for (std::size_t i = depth; i-- > 0;) s += i % 2 == 0 ? "]" : "}";
  return s;
}

// Depth is judged when a bracket opens: a run of opening brackets at the limit is merely cut off,
// and one more makes it malformed although the body ends there.
TEST(JsonDecoder, NestingStopsAtTenThousandLevels) {
  const std::string atLimit = nested(kMaxJsonDepth);
  const std::string pastLimit = nested(kMaxJsonDepth + 1);
  // One level fewer, because the object around the member takes up a level itself.
  const std::string memberAtLimit = nested(kMaxJsonDepth - 1, "\"deep\"");
  const std::string memberPastLimit = nested(kMaxJsonDepth, "\"deep\"");
  expectLoginCases({
      {atLimit, kMismatch, {}},
      {pastLimit, kMalformed, {}},
      {std::string(kMaxJsonDepth, '['), kCutOff, {}},
      {std::string(kMaxJsonDepth + 1, '['), kMalformed, {}},
      {"{\"other\":" + memberAtLimit + ",\"name\":\"alice\"}", kOk, {"alice", ""}},
      {"{\"name\":\"alice\",\"other\":" + memberPastLimit + "}", kMalformed, {}},
      {"{\"name\":" + memberAtLimit + ",\"password\":\"pw\"}", kMismatch, {"", "pw"}},
  });
}

// Worker threads have small stacks; decoding the deepest body must not depend on stack depth.
TEST(JsonDecoder, DeepNestingFitsASmallStack) {
  struct Job {
    std::string body;
    DecodeStatus status = kOk;
    loginInput record;
  } job;
  job.body = "{\"other\":" + nested(kMaxJsonDepth - 1, "\"deep\"") + ",\"name\":\"alice\"}";
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // Ten thousand levels in 128 KiB leave about 13 bytes each, too little for a function call per
  // level.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 128 * 1024), 0);
  pthread_t thread;
  // Without captures the lambda converts to the plain function pointer that pthread_create takes,
  // so the job travels through the void pointer.
  const auto run = [](void* arg) -> void* {
    auto* j = static_cast<Job*>(arg);
    StringBodyReader reader(j->body);
    j->status = decodeJson(reader, loginInput::kFields, &j->record);
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, &job), 0);
  // The worker writes into job, which lives on this stack frame, so the results may be read only
  // after the join.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(job.status, kOk);
  EXPECT_EQ(job.record.Name, "alice");
}

// The cap applies to the value alone, so blanks before it are free. A body that ends at or before
// the cap with its value open is cut off, but one more byte of the same value makes it unreadable.
// A number of exactly cap digits is still accepted when a comma follows, although the comma lies
// past the cap.
TEST(JsonDecoder, FirstValueIsCappedAtOneMebibyte) {
  const std::size_t cap = kMaxJsonValueBytes;
  const auto nameOf = [](std::size_t valueBytes) {
    // The text around the name takes 11 bytes, nine before it and two after, so the result is
    // exactly valueBytes long. The expected name is therefore substr(9, cap - 11).
    return "{\"name\":\"" + std::string(valueBytes - 11, 'a') + "\"}";
  };
  const std::string atCap = nameOf(cap);
  const std::string pastCap = nameOf(cap + 1);
  // Whole strings of cap and cap + 1 bytes, quotes included.
  const auto quoted = [](std::size_t valueBytes) {
    std::string s(valueBytes, 'a');
    s.front() = s.back() = '"';
    return s;
  };
  const std::string stringAtCap = quoted(cap);
  const std::string stringPastCap = quoted(cap + 1);
  expectLoginCases({
      {atCap, kOk, {atCap.substr(9, cap - 11), ""}},
      {"  \n" + atCap + " trailing", kOk, {atCap.substr(9, cap - 11), ""}},  // Blanks before.
      {pastCap, kUnreadable, {}},
      {stringAtCap, kMismatch, {}},
      {stringPastCap, kUnreadable, {}},
      {std::string(cap, '7'), kMismatch, {}},
      {std::string(cap, '7') + ",", kMismatch, {}},
      {std::string(cap + 1, '7'), kUnreadable, {}},
      {atCap.substr(0, cap - 1), kCutOff, {}},
      {pastCap.substr(0, cap), kCutOff, {}},
      {pastCap.substr(0, cap + 1), kUnreadable, {}},
  });
}

// A peer that never ends its string costs at most the cap in memory and reads.
TEST(JsonDecoder, EndlessValueStopsReadingAtTheCap) {
  class EndlessReader final : public BodyReader {
   public:
    std::size_t read(std::span<char> buffer, boost::system::error_code& ec) override {
      ec.clear();
      std::fill(buffer.begin(), buffer.end(), 'a');
      // Only the first byte served is a quote, so the string opens and stays open.
      if (served == 0 && !buffer.empty()) buffer[0] = '"';
      served += buffer.size();
      return buffer.size();
    }
    std::size_t served = 0;
  } reader;
  loginInput record;
  EXPECT_EQ(decodeJson(reader, loginInput::kFields, &record), kUnreadable);
  // The extra byte is allowed because a value of exactly cap bytes is valid, and only the next
  // byte shows that this one is longer.
  EXPECT_LE(reader.served, kMaxJsonValueBytes + 1);
  EXPECT_EQ(fieldsOf(record), fieldsOf(loginInput{}));
}

// The same bodies with a normal end would give kNoValue, kCutOff or, for 12, kMismatch. A failed
// read overrides all of these, and the members read before it are dropped.
TEST(JsonDecoder, FailedReadBeforeTheValueEndsIsUnreadable) {
  const std::string_view cases[] = {
      "",   "  \n", "{", "{\"name\":\"alice\"", "{\"name\":\"alice\",\"password\":\"p", "[1,2",
      "12",  // A number is not known to have ended until the byte after it.
      "tr",
  };
  for (const std::string_view body : cases) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{4096}}) {
      FailingReader reader(body, piece);
      loginInput record;
      EXPECT_EQ(decodeJson(reader, loginInput::kFields, &record), kUnreadable) << body;
      EXPECT_EQ(fieldsOf(record), fieldsOf(loginInput{})) << body;
    }
  }
}

// Each body ends with the byte that completes its value, so the decoder has to recognise the end
// there without asking for more. The bracket inside the string "]" must not be taken for the end
// of the array. No bare number is listed, since it would need the byte after it.
TEST(JsonDecoder, ReadsNoFurtherThanTheFirstValue) {
  const struct {
    std::string_view body;
    DecodeStatus status;
    loginInput want;
  } cases[] = {
      {"{\"name\":\"alice\",\"password\":\"pw\"}", kOk, {"alice", "pw"}},
      {" \n{}", kOk, {}},
      {"{\"x\":{\"y\":[1,\"]\"]},\"name\":\"a\"}", kOk, {"a", ""}},
      {"[{}]", kMismatch, {}},
      {"\"text\"", kMismatch, {}},
      {"true", kMismatch, {}},
      {"null", kOk, {}},
  };
  for (const auto& c : cases) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
      FailingReader reader(c.body, piece, /*strict=*/true);
      loginInput record;
      EXPECT_EQ(decodeJson(reader, loginInput::kFields, &record), c.status) << c.body;
      EXPECT_EQ(fieldsOf(record), fieldsOf(c.want)) << c.body;
    }
  }
}

// null gives true with an untouched record, so success does not mean that a field was set.
TEST(JsonDecoder, DecodeBodyIsTrueOnlyOnSuccess) {
  const struct {
    std::string_view body;
    bool ok;
  } cases[] = {
      {"{\"name\":\"alice\"}", true}, {"null", true}, {"", false}, {"{", false},
      {"{\"name\":1}", false},        {"[]", false},
  };
  for (const auto& c : cases) {
    StringBodyReader reader(c.body);
    loginInput record;
    EXPECT_EQ(decodeBody(reader, record), c.ok) << c.body;
  }
}

}  // namespace
}  // namespace json
