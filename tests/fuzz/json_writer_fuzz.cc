// tests/fuzz/json_writer_fuzz.cc
// The JSON writer under arbitrary field bytes. The first input byte picks the record; each
// text field then takes a length byte and that many bytes, and the integer field takes the
// next eight bytes. Checked: the output is valid UTF-8, holds no control byte but the line
// feeds of the layout and no raw "<", ">" or "&", and decodes back to the same record with
// each byte that was not valid UTF-8 turned into U+FFFD.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "handlers/records.h"
#include "json/json_decoder.h"
#include "json/json_writer.h"
#include "support/string_body_reader.h"

namespace {

using fuzz::check;
using json::FieldKind;

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size)
      : rest_(reinterpret_cast<const char*>(data), size) {}

  std::string text() {
    if (rest_.empty()) return {};
    const std::size_t n =
        std::min<std::size_t>(static_cast<unsigned char>(rest_[0]), rest_.size() - 1);
    std::string out(rest_.substr(1, n));
    rest_.remove_prefix(n + 1);
    return out;
  }

  std::int64_t integer() {
    std::uint64_t bits = 0;
    const std::size_t n = std::min<std::size_t>(8, rest_.size());
    std::memcpy(&bits, rest_.data(), n);
    rest_.remove_prefix(n);
    return static_cast<std::int64_t>(bits);
  }

 private:
  std::string_view rest_;
};

template <class Record>
void run(Input& input) {
  Record record;
  for (const json::FieldDef& field : Record::kFields) {
    if (field.kind == FieldKind::kText)
      *field.text(&record) = input.text();
    else
      *field.integer(&record) = input.integer();
  }
  const std::string out = json::toJson(record);

  check(fuzz::validUtf8(out), "output is not UTF-8", out);
  for (const char c : out) {
    const auto u = static_cast<unsigned char>(c);
    check(u >= 0x20 || c == '\n', "raw control byte in output", out);
    check(c != '<' && c != '>' && c != '&', "raw HTML special in output", out);
  }
  check(out.starts_with('{') && out.ends_with('}'), "output is not one object", out);

  support::StringBodyReader reader(out);
  Record back;
  check(json::decodeJson(reader, Record::kFields, &back) == json::DecodeStatus::kOk,
        "output does not decode", out);
  for (const json::FieldDef& field : Record::kFields) {
    if (field.kind == FieldKind::kText) {
      check(*field.text(&back) == fuzz::repairUtf8(*field.text(&record)),
            "text does not read back repaired", out);
    } else {
      check(*field.integer(&back) == *field.integer(&record), "integer does not read back", out);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Input input(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      run<handlers::historyData>(input);
      break;
    case 1:
      run<handlers::loginOutput>(input);
      break;
    default:
      run<handlers::task>(input);
  }
  return 0;
}
