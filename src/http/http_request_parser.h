// src/http/http_request_parser.h
// Parses one request with the HTTP library's parser, leaving the head's fields in the received
// head rather than in the library's field store, which bounds each field to 64 KiB where a head
// may hold larger ones and costs memory for each; the body goes into buffers handed over per
// read.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>

#include "http/request.h"

namespace http {

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  // Parses `head`, a complete head, which must be given to put() whole and must outlive the
  // request's views into it. Fills the method, target, version and header fields of `request`
  // (the fields view the head's field lines); fields of a chunked body's trailer are checked
  // by the library and dropped.
  RequestParser(std::string_view head, Request& request);

  // Body bytes go to `buffer` from here on, until it is full or the next call.
  void setBodyBuffer(std::span<char> buffer) { body_ = buffer; }
  // What is left of the buffer given last.
  std::size_t bodyBufferLeft() const { return body_.size(); }

 private:
  // Whether `text` lies within the head: a value the library had to copy elsewhere was
  // folded over several lines.
  bool inHead(std::string_view text) const;

  void on_request_impl(boost::beast::http::verb method, boost::beast::string_view methodString,
                       boost::beast::string_view target, int version,
                       boost::system::error_code& ec) override;
  void on_response_impl(int status, boost::beast::string_view reason, int version,
                        boost::system::error_code& ec) override;
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view nameString,
                     boost::beast::string_view value, boost::system::error_code& ec) override;
  void on_header_impl(boost::system::error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& contentLength,
                         boost::system::error_code& ec) override;
  std::size_t on_body_impl(boost::beast::string_view body, boost::system::error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view extensions,
                            boost::system::error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t remain, boost::beast::string_view body,
                                 boost::system::error_code& ec) override;
  void on_finish_impl(boost::system::error_code& ec) override;

  std::string_view head_;
  Request& request_;
  HeaderFields::Iterator nextField_;  // What each field the library reports must decode as.
  std::span<char> body_;
};

}  // namespace http
