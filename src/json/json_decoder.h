// src/json/json_decoder.h
// Decodes a request body as JSON into a record through its field table: the first JSON value
// is read and checked whole before any field is stored, so a malformed body leaves the record
// untouched. Writes nothing to the response.
#pragma once

#include <cstddef>

#include "base/body_reader.h"
#include "json/record.h"

namespace json {

enum class DecodeStatus {
  kOk,
  kNoValue,     // Empty or whitespace-only body.
  kCutOff,      // The body ended inside the first value.
  kMalformed,   // A byte broke the JSON grammar, or nesting went past kMaxJsonDepth.
  kUnreadable,  // Reading the body failed, or the value outgrew kMaxJsonValueBytes.
  kMismatch,    // A value of the wrong JSON type for its field, or a first value not an object.
};

inline constexpr std::size_t kMaxJsonDepth = 10000;
inline constexpr std::size_t kMaxJsonValueBytes = 1 << 20;

// Reads `body` only as far as its first JSON value and stores that value's members into the
// fields of `record` that `fields` describes. Requires: `record` is the object `fields` is for.
DecodeStatus decodeJson(base::BodyReader& body, FieldTable fields, void* record);

// decodeJson for a record type with a kFields table; true on success.
template <class Record>
bool decodeBody(base::BodyReader& body, Record& record) {
  return decodeJson(body, Record::kFields, &record) == DecodeStatus::kOk;
}

}  // namespace json
