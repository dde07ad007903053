// src/admin/routes.cc
#include "admin/routes.h"

#include <chrono>
#include <string_view>

#include "json/json_writer.h"
#include "metrics/text_writer.h"

namespace admin {
namespace {

// An event loop that has not turned for this long holds up every connection it serves.
constexpr std::chrono::seconds kLiveWithin{1};

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

void answer(http::ResponseSink& response, int status, std::string_view contentType,
            std::string_view body, http::HeaderList fields = {}) {
  fields.emplace_back("Content-Type", std::string(contentType));
  // Keeps caches from storing the answer, which would show a probe or a scraper an old state.
  fields.emplace_back("Cache-Control", "no-store");
  response.writeHead(status, fields);
  // A peer gone meanwhile is the connection's to notice; there is nobody to tell.
  (void)response.writeBody(body);
}

std::string readinessBody(const Verdict& verdict) {
  // The reason's key ends at its colon, so appendJsonString writes the whole string value, quotes
  // included. A ready verdict gives {"ready":true} and a newline.
  std::string body = verdict.ready ? "{\"ready\":true" : "{\"ready\":false,\"reason\":";
  if (!verdict.ready) json::appendJsonString(body, verdict.reason);
  body += "}\n";
  return body;
}

}  // namespace

http::ServePlan Routes::plan(const http::Request& request) {
  (void)request;
  // serve() reads no request body, and /ready takes the recorded verdict instead of asking the
  // store.
  return http::ServePlan::onLoop(http::BodyUse::kNone);
}

void Routes::serve(http::Request& request, http::ResponseSink& response) {
  const std::string_view path = request.path;
  // The path is tested before the method, so a POST to an unknown path gets 404 and a POST to
  // /live gets 405.
  if (path != "/live" && path != "/ready" && path != "/metrics") {
    answer(response, 404, kPlainText, "404 page not found");
    return;
  }
  if (request.method != "GET" && request.method != "HEAD") {
    answer(response, 405, kPlainText, "405 method not allowed", {{"Allow", "GET, HEAD"}});
    return;
  }
  if (path == "/live") {
    // The 503 text below spells out 1 s, so it has to change together with kLiveWithin.
    if (sources_.server->loopsTurnedWithin(kLiveWithin))
      answer(response, 200, kPlainText, "ok");
    else
      answer(response, 503, kPlainText, "an event loop has not turned within 1 s");
    return;
  }
  if (path == "/ready") {
    // One verdict serves both status and body; asking twice could pair a 200 with a failure
    // reason.
    const Verdict verdict = sources_.readiness->verdict();
    answer(response, verdict.ready ? 200 : 503, "application/json", readinessBody(verdict));
    return;
  }
  // Only /metrics is left by now, the other paths having been answered above.
  answer(response, 200, metrics::kTextContentType, scrape(sources_));
}

}  // namespace admin
