// tests/support/recording_sink.h
// A ResponseSink that keeps what the engine sent, for tests that drive the engine directly.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/error.hpp>

#include "base/text.h"
#include "http/response_sink.h"

namespace support {

class RecordingSink final : public http::ResponseSink {
 public:
  void writeHead(int status, const http::HeaderList& fields) override {
    ++heads;
    this->status = status;
    this->fields = fields;
  }
  boost::system::error_code writeBody(std::string_view bytes) override {
    if (failWrites) return boost::asio::error::broken_pipe;
    body.append(bytes);
    return {};
  }

  const std::string* field(std::string_view name) const {
    for (const auto& [key, value] : fields)
      if (base::equalsIgnoreCase(key, name)) return &value;
    return nullptr;
  }

  int heads = 0;
  int status = 0;
  http::HeaderList fields;
  std::string body;
  bool failWrites = false;
};

}  // namespace support
