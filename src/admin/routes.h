// src/admin/routes.h
// The admin listener's routes: GET and HEAD of /live, /ready and /metrics. Answers name no
// request content and no secret, and write no request-log line. Shared by all loops.
#pragma once

#include <functional>
#include <string>

#include "admin/readiness.h"
#include "http/connection_memory.h"
#include "http/http_server.h"
#include "http/response_sink.h"
#include "store/handle.h"
#include "store/workers.h"

namespace admin {

// What the answers are read from; each outlives the routes.
struct Sources {
  const http::HttpServer* server = nullptr;
  const store::Handle* db = nullptr;
  const store::Workers* workers = nullptr;
  const Readiness* readiness = nullptr;
};

// The metrics page in the text format, from the process's figures and `sources`.
std::string scrape(const Sources& sources);

class Routes final : public http::RequestHandler {
 public:
  explicit Routes(Sources sources) : sources_(sources) {}

  http::ServePlan plan(const http::Request& request) override;
  void serve(http::Request& request, http::ResponseSink& response) override;

 private:
  const Sources sources_;
};

}  // namespace admin
