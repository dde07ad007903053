// src/admin/address.cc
#include "admin/address.h"

namespace admin {

// Turns a host:port setting into one of three results: nothing when it is unset or empty, a
// message when it is malformed, or the host without brackets and the port as a number. The host is
// checked by its characters only and is not looked up.
AddressSetting parseAddress(const char* value) {
  if (value == nullptr || *value == '\0') return std::nullopt;
  const std::string_view text(value);
  // The last colon separates the port, so [::1]:8081 splits into [::1] and 8081.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::string("expected host:port");
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  // The size test keeps front() and back() off an empty host.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::string("an IPv6 host goes in brackets, as [::1]:8081");
  }
  if (host.empty()) return std::string("the host is missing (0.0.0.0 listens on every address)");
  for (const char c : host) {
    // Names, IPv4 and IPv6 addresses: nothing that could pass for another setting.
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '.' || c == '-' || c == ':' || c == '%' ||
                         c == '_';
    if (!allowed) return std::string("the host holds a character no host name has");
  }
  // Five digits at most keep the sum below at 99999 or less, so it cannot overflow before the
  // range check.
  if (port.empty() || port.size() > 5) return std::string("the port must be 1 to 65535");
  unsigned number = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return std::string("the port must be 1 to 65535");
    number = number * 10 + static_cast<unsigned>(c - '0');
  }
  if (number == 0 || number > 65535) return std::string("the port must be 1 to 65535");
  return Address{std::string(host), static_cast<std::uint16_t>(number)};
}

}  // namespace admin
