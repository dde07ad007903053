// src/http/client_address.cc
#include "http/client_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <optional>
#include <string_view>

#include "base/text.h"

namespace http {
namespace {

using base::trimBlanks;

// The address `text` names, in canonical text form (an IPv4 address mapped into IPv6 is
// written as the IPv4 address), or "" when `text` is not a valid IPv4 or IPv6 address.
std::string canonicalIp(std::string_view text) {
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return "";
  const std::string copy(text);  // inet_pton wants a terminated string.
  char buffer[INET6_ADDRSTRLEN];
  in_addr v4{};
  if (inet_pton(AF_INET, copy.c_str(), &v4) == 1)
    return inet_ntop(AF_INET, &v4, buffer, sizeof buffer) ? buffer : "";
  in6_addr v6{};
  if (inet_pton(AF_INET6, copy.c_str(), &v6) != 1) return "";
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::copy_n(&v6.s6_addr[12], 4, reinterpret_cast<unsigned char*>(&v4.s_addr));
    return inet_ntop(AF_INET, &v4, buffer, sizeof buffer) ? buffer : "";
  }
  return inet_ntop(AF_INET6, &v6, buffer, sizeof buffer) ? buffer : "";
}

// The host part of "host:port" or "[host]:port"; nullopt when the port separator is missing
// or an unbracketed host holds a colon.
std::optional<std::string_view> remoteHost(std::string_view address) {
  if (address.starts_with('[')) {
    const std::size_t close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':')
      return std::nullopt;
    return address.substr(1, close - 1);
  }
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view host = address.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return std::nullopt;
  return host;
}

// The client a forwarding header names: every hop is a trusted proxy, so the leftmost item,
// provided that it and every item right of it are IP addresses; nullopt otherwise.
std::optional<std::string_view> forwardedClient(const std::optional<HeaderField>& field) {
  if (!field || field->value.empty()) return std::nullopt;
  std::string_view rest = field->value;
  for (;;) {
    const std::size_t comma = rest.rfind(',');
    const std::string_view item =
        trimBlanks(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
    if (canonicalIp(item).empty()) return std::nullopt;
    if (comma == std::string_view::npos) return item;
    rest = rest.substr(0, comma);
  }
}

}  // namespace

std::string clientAddress(const Request& request) {
  const std::optional<std::string_view> host = remoteHost(trimBlanks(request.remoteAddress));
  if (!host) return "";
  std::string remote = canonicalIp(*host);
  if (remote.empty()) return "";
  for (const std::string_view name : {"X-Forwarded-For", "X-Real-IP"})
    if (const auto client = forwardedClient(request.findHeader(name))) return std::string(*client);
  return remote;
}

}  // namespace http
