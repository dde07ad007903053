// src/http/client_address.h
// The client a request came from, for the request log: the peer, or the client that a
// forwarding header names.
#pragma once

#include <string>

#include "http/request.h"

namespace http {

// By the forwarding-header rules: every hop is a trusted proxy, so the leftmost address of
// X-Forwarded-For, else of X-Real-IP, when it and every address right of it are IP addresses;
// else the peer's address. "" when the peer's address is not an IP address.
std::string clientAddress(const Request& request);

}  // namespace http
