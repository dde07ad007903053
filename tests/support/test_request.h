// tests/support/test_request.h
// A request as the HTTP layer would hand it to the engine, with its body stream, for tests
// that drive the engine in-process. Fields of `request` may be changed before serving.
#pragma once

#include <string>
#include <string_view>

#include "http/request.h"
#include "support/string_body_reader.h"

namespace support {

class TestRequest {
 public:
  // `target` is the request target as received; the path is taken as it stands.
  TestRequest(std::string_view method, std::string_view target, std::string_view body = {},
              std::string_view remoteAddress = "127.0.0.1:4000")
      : method_(method), target_(target), remoteAddress_(remoteAddress), body_(body) {
    request.method = method_;
    request.target = target_;
    request.path = target_;
    request.remoteAddress = remoteAddress_;
    request.body = &body_;
  }
  TestRequest(const TestRequest&) = delete;
  TestRequest& operator=(const TestRequest&) = delete;

  http::Request request;

 private:
  std::string method_, target_, remoteAddress_;  // What the views of `request` point into.
  StringBodyReader body_;
};

}  // namespace support
