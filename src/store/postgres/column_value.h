// src/store/postgres/column_value.h
// A column of a PostgreSQL row as a store value, chosen by the column's type, so that the
// store's conversions give the answers they give for the same value in SQLite. Pure
// functions, safe from any thread.
#pragma once

#include <string_view>

#include "store/value.h"

namespace store::postgres {

// Type OIDs of the built-in types the mapping tells apart; fixed by PostgreSQL's catalog.
namespace type_oid {
inline constexpr unsigned kBool = 16;
inline constexpr unsigned kBytea = 17;
inline constexpr unsigned kInt8 = 20;
inline constexpr unsigned kInt2 = 21;
inline constexpr unsigned kInt4 = 23;
inline constexpr unsigned kText = 25;
inline constexpr unsigned kFloat4 = 700;
inline constexpr unsigned kFloat8 = 701;
inline constexpr unsigned kBpchar = 1042;
inline constexpr unsigned kVarchar = 1043;
inline constexpr unsigned kDate = 1082;
inline constexpr unsigned kTimestamp = 1114;
inline constexpr unsigned kTimestamptz = 1184;
inline constexpr unsigned kNumeric = 1700;
}  // namespace type_oid

// The value of a non-NULL column of type `type` from its text output, as the server sends it
// with DateStyle ISO and bytea_output hex: int2/int4/int8 integers; float4/float8 reals;
// numeric an integer when whole and within 64 bits, else a real; bool; bytea bytes; date,
// timestamp and timestamptz times (with the session's zone offset; infinity, BC years and
// years past 9999 are the zero time, as their text is in SQLite); every other type, char,
// varchar and text among them, its text as sent (char blank-padded).
Value columnValue(unsigned type, std::string_view text);

}  // namespace store::postgres
