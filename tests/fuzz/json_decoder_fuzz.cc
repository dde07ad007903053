// tests/fuzz/json_decoder_fuzz.cc
// The request-body decoder under arbitrary bodies, for both request records. The first input
// byte picks the record, the size of the pieces that the body stream hands out, and whether
// the stream fails at its end instead of ending; the rest is the body. Checked: a body that
// does not hold a well-formed object leaves the record as it was; the pieces never change the
// outcome; a stream that fails can only turn the outcome into "unreadable"; stored text is
// valid UTF-8; a decoded record written back as JSON decodes to the same record.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/error.hpp>

#include "fuzz/fuzz_check.h"
#include "handlers/records.h"
#include "json/json_decoder.h"
#include "json/json_writer.h"

namespace {

using fuzz::check;
using json::DecodeStatus;
using json::FieldKind;
using json::FieldTable;

// Hands out the body in pieces of at most `piece` bytes; at the end, fails when asked to.
class PieceReader final : public base::BodyReader {
 public:
  PieceReader(std::string_view bytes, std::size_t piece, bool failAtEnd)
      : bytes_(bytes), piece_(piece), failAtEnd_(failAtEnd) {}

  std::size_t read(std::span<char> buffer, boost::system::error_code& ec) override {
    ec.clear();
    if (bytes_.empty()) {
      if (failAtEnd_) ec = boost::asio::error::connection_reset;
      return 0;
    }
    const std::size_t n = std::min({buffer.size(), bytes_.size(), piece_});
    std::copy_n(bytes_.data(), n, buffer.data());
    bytes_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view bytes_;
  std::size_t piece_;
  bool failAtEnd_;
};

template <class Record>
bool sameRecord(const Record& a, const Record& b) {
  for (const json::FieldDef& field : Record::kFields) {
    auto* pa = const_cast<Record*>(&a);
    auto* pb = const_cast<Record*>(&b);
    if (field.kind == FieldKind::kText ? *field.text(pa) != *field.text(pb)
                                       : *field.integer(pa) != *field.integer(pb))
      return false;
  }
  return true;
}

template <class Record>
DecodeStatus decode(std::string_view body, std::size_t piece, bool failAtEnd, Record& record) {
  PieceReader reader(body, piece, failAtEnd);
  return json::decodeJson(reader, Record::kFields, &record);
}

bool startsWithObject(std::string_view body) {
  const std::size_t first = body.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && body[first] == '{';
}

template <class Record>
void run(std::string_view body, std::size_t piece, bool failAtEnd) {
  Record whole;
  const DecodeStatus wholeStatus = decode(body, body.size() + 1, false, whole);

  Record pieces;
  check(decode(body, piece, false, pieces) == wholeStatus, "outcome depends on the pieces", body);
  check(sameRecord(pieces, whole), "stored fields depend on the pieces", body);

  if (failAtEnd) {
    Record broken;
    const DecodeStatus brokenStatus = decode(body, piece, true, broken);
    if (wholeStatus == DecodeStatus::kNoValue || wholeStatus == DecodeStatus::kCutOff)
      check(brokenStatus == DecodeStatus::kUnreadable, "failed read not unreadable", body);
    if (brokenStatus != wholeStatus) {
      check(brokenStatus == DecodeStatus::kUnreadable, "failed read changed the outcome", body);
    } else {
      check(sameRecord(broken, whole), "failed read changed the stored fields", body);
    }
    if (brokenStatus == DecodeStatus::kUnreadable)
      check(sameRecord(broken, Record{}), "unreadable body stored fields", body);
  }

  const Record empty;
  switch (wholeStatus) {
    case DecodeStatus::kNoValue:
    case DecodeStatus::kCutOff:
    case DecodeStatus::kMalformed:
    case DecodeStatus::kUnreadable:
      check(sameRecord(whole, empty), "failed decoding stored fields", body);
      break;
    case DecodeStatus::kOk:
    case DecodeStatus::kMismatch:
      break;
  }
  if (!startsWithObject(body)) check(sameRecord(whole, empty), "non-object stored fields", body);

  for (const json::FieldDef& field : Record::kFields)
    if (field.kind == FieldKind::kText)
      check(fuzz::validUtf8(*field.text(&whole)), "stored text is not UTF-8", body);

  if (wholeStatus == DecodeStatus::kOk || wholeStatus == DecodeStatus::kMismatch) {
    const std::string written = json::toJson(whole);
    Record again;
    check(decode(written, written.size(), false, again) == DecodeStatus::kOk,
          "written record does not decode", written);
    check(sameRecord(again, whole), "written record decodes differently", written);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::size_t kPieces[] = {1, 2, 3, 7, 16, 64, 4096, SIZE_MAX};
  const std::uint8_t control = data[0];
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t piece = kPieces[(control >> 1) & 7];
  const bool failAtEnd = (control & 0x10) != 0;
  if (control & 1)
    run<handlers::historyData>(body, piece, failAtEnd);
  else
    run<handlers::loginInput>(body, piece, failAtEnd);
  return 0;
}
