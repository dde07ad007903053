// src/http/request_dump.h
// The request's head as the failure report shows it.
#pragma once

#include <string>

#include "http/request.h"

namespace http {

// The request line, the Host line, the codings of Transfer-Encoding in one line, then the
// other fields by canonical name, in CR LF lines ending with an empty one. Credentials are
// masked.
std::string formatRequestDump(const Request& request);

}  // namespace http
