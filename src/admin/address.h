// src/admin/address.h
// The admin listener's address, read from TALLY_ADMIN_ADDRESS as host:port.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace admin {

inline constexpr std::string_view kAddressVariable = "TALLY_ADMIN_ADDRESS";

struct Address {
  std::string host;  // A name or an IPv4 address, or an IPv6 address without its brackets.
  std::uint16_t port = 0;
};

// What the variable asks for: nullopt when unset or empty (no admin listener), an Address,
// or the one-line reason the value is none.
using AddressSetting = std::variant<std::nullopt_t, Address, std::string>;
AddressSetting parseAddress(const char* value);

}  // namespace admin
