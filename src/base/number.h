// src/base/number.h
// The one decimal int64 parser: for JSON integers in request bodies and for stored values
// converted to a record's integer field.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace base {

// An optional "+" or "-" and one or more decimal digits, leading zeros allowed, within the
// signed 64-bit range; nullopt for anything else (a fraction, an exponent, a blank, overflow).
std::optional<std::int64_t> parseInt64(std::string_view text);

}  // namespace base
