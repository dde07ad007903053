// src/web/engine.h
// The engine: the route table, the request pipeline and the answers the engine gives itself
// (not found, trailing-slash redirects, 500 after a handler failure). Built and filled with
// routes in main before serving, then only read; shared by all loops and runners without locks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/response_sink.h"
#include "log/console.h"
#include "web/context.h"

namespace web {

struct Route {
  std::string method;
  std::string path;
  std::string handlerName;   // Qualified, as "handlers.login".
  std::vector<Stage> chain;  // Request log, failure recovery, handler.
  http::ServePlan plan;      // Where the chain runs and how much of the body it reads.
};

class Engine final : public http::RequestHandler {
 public:
  // In debug mode writes the engine's start-up warnings.
  explicit Engine(const logs::Console& console);

  // Registers `handler` for `method` and the exact `path`, behind the request log and the
  // failure recovery; in debug mode writes its route line.
  // `plan` says how much of the body the handler reads (the first JSON value by default)
  // and where the chain runs (on the connection's loop by default).
  void addRoute(std::string_view method, std::string_view path, Stage handler,
                std::string_view handlerName,
                http::ServePlan plan = http::ServePlan::onLoop(http::BodyUse::kFirstJsonValue));

  // The route for `method` and `path`, compared byte for byte, or nullptr.
  const Route* findRoute(std::string_view method, std::string_view path) const;

  // A route's own plan; anything else (not found, redirects) reads no body and is answered
  // on the loop.
  http::ServePlan plan(const http::Request& request) override;
  void serve(http::Request& request, http::ResponseSink& response) override;

 private:
  void serveNotFound(RequestContext& context);
  bool hasMethod(std::string_view method) const;
  bool redirectTrailingSlash(RequestContext& context);

  const logs::Console& console_;
  std::vector<Route> routes_;
  std::vector<Stage> notFoundChain_;  // http::Request log, failure recovery.
  ContextPool contexts_;
};

// The two stages ahead of every handler. The request log counts the answer in the metrics
// under the route slot `route` (see metrics::HttpFigures::addRoute); the first form under
// "other".
void logRequest(RequestContext& context);
void logRequest(RequestContext& context, std::size_t route);
void recoverFailure(RequestContext& context);

// Cleans a URL path: repeated slashes collapsed, "." and ".." segments resolved; an empty
// path gives ".". A rooted path stays rooted and never climbs above "/".
std::string cleanPath(std::string_view path);

}  // namespace web
