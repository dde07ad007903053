// src/http/http_request_parser.cc
#include "http/http_request_parser.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <functional>

#include <boost/beast/http/error.hpp>

#include "base/text.h"

namespace http {
namespace {

namespace http = boost::beast::http;

// The field lines of a complete head: after the request line, before the empty line that
// ends the head.
std::string_view fieldLines(std::string_view head) {
  const std::size_t requestLineEnd = head.find('\n');
  if (requestLineEnd == std::string_view::npos) return {};
  head.remove_prefix(requestLineEnd + 1);
  if (head.ends_with("\r\n"))
    head.remove_suffix(2);
  else if (head.ends_with('\n'))
    head.remove_suffix(1);
  return head;
}

}  // namespace

RequestParser::RequestParser(std::string_view head, Request& request)
    : head_(head), request_(request) {
  request_.headers = HeaderFields(fieldLines(head_));
  nextField_ = request_.headers.begin();
}

bool RequestParser::inHead(std::string_view text) const {
  const std::less_equal<const char*> atOrBefore;
  return atOrBefore(head_.data(), text.data()) &&
         atOrBefore(text.data() + text.size(), head_.data() + head_.size());
}

void RequestParser::on_request_impl(http::verb /*method*/, boost::beast::string_view methodString,
                                    boost::beast::string_view target, int version,
                                    boost::system::error_code& /*ec*/) {
  // The library reads the request line in place: both views lie within the head.
  request_.method = methodString;
  request_.target = target;
  request_.versionMajor = version / 10;
  request_.versionMinor = version % 10;
}

void RequestParser::on_response_impl(int, boost::beast::string_view, int,
                                     boost::system::error_code& ec) {
  ec = http::error::bad_version;  // Never called for a request parser.
}

void RequestParser::on_field_impl(http::field /*name*/,
                                  [[maybe_unused]] boost::beast::string_view nameString,
                                  boost::beast::string_view value, boost::system::error_code& ec) {
  if (is_header_done()) return;  // A trailer field: nothing here reads those.
  if (!inHead(value)) {
    ec = http::error::bad_obs_fold;
    return;
  }
  // The fields are read from the head's lines when they are used: those must yield what the
  // library parsed, field by field.
  assert(nextField_ != request_.headers.end() && nextField_->name == nameString &&
         nextField_->value == base::trimSpaceTab(value));
  ++nextField_;
}

void RequestParser::on_header_impl(boost::system::error_code& ec) { ec = {}; }

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>&,
                                      boost::system::error_code& ec) {
  ec = {};
}

std::size_t RequestParser::on_body_impl(boost::beast::string_view body,
                                        boost::system::error_code& ec) {
  const std::size_t n = std::min(body.size(), body_.size());
  if (n > 0) std::memcpy(body_.data(), body.data(), n);
  body_ = body_.subspan(n);
  // What does not fit stays unparsed, for the next read.
  if (n < body.size())
    ec = http::error::need_buffer;
  else
    ec = {};
  return n;
}

void RequestParser::on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                                         boost::system::error_code& ec) {
  ec = {};
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t /*remain*/,
                                              boost::beast::string_view body,
                                              boost::system::error_code& ec) {
  return on_body_impl(body, ec);
}

void RequestParser::on_finish_impl(boost::system::error_code& ec) { ec = {}; }

}  // namespace http
