// src/json/record.h
// Field tables: how a JSON record's fields are named and reached, in declaration order. The
// body decoder stores through them and the JSON writer renders through them, so one table per
// record type serves both. Tables are built once and only read; any thread may share them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace json {

enum class FieldKind { kText, kInteger };

struct FieldDef {
  std::string_view key;  // The JSON key.
  FieldKind kind;
  // Exactly one of these is set, by `kind`. Each returns the field inside `record`.
  std::string* (*text)(void* record) = nullptr;
  std::int64_t* (*integer)(void* record) = nullptr;
};

using FieldTable = std::span<const FieldDef>;

namespace detail {
template <class R, std::string R::*M>
std::string* textOf(void* record) {
  return &(static_cast<R*>(record)->*M);
}
template <class R, std::int64_t R::*M>
std::int64_t* integerOf(void* record) {
  return &(static_cast<R*>(record)->*M);
}
}  // namespace detail

// textField<loginInput, &loginInput::Name>("name") and so on, in declaration order.
template <class R, std::string R::*M>
constexpr FieldDef textField(std::string_view key) {
  return FieldDef{key, FieldKind::kText, &detail::textOf<R, M>, nullptr};
}
template <class R, std::int64_t R::*M>
constexpr FieldDef integerField(std::string_view key) {
  return FieldDef{key, FieldKind::kInteger, nullptr, &detail::integerOf<R, M>};
}

}  // namespace json
