// src/web/engine.cc
#include "web/engine.h"

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "http/client_address.h"
#include "http/request_dump.h"
#include "metrics/tally_metrics.h"
#include "web/handler_failure.h"

namespace web {

namespace {

// Matches a request's method and exact path against the registered routes and runs the chain
// found: request log outermost, then failure recovery, then the handler. Without a match, a path
// with one "/" too many is redirected, and anything else gets the 404 answer behind a chain of log
// and recovery alone. Contexts come from a shared pool and hold a view of the route's chain, so
// routes must all be added before requests are served: growing the route list would move the
// chains.
constexpr std::string_view kNotFoundBody = "404 page not found";

// Both quote characters are escaped because the result is placed inside a quoted href attribute.
// Each input character is looked at once, so the ampersands this adds are not escaped again.
std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Bytes of 0x80 and above as %xx; everything else as it is.
std::string encodeHighBytes(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Where char is signed, a byte such as 0xC3 would be negative and pass the test below as
    // ASCII. As unsigned it gives the digits 12 and 3, hence "%c3".
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
    }
  }
  return out;
}

// Keeps ASCII letters, digits, "/" and "-", then collapses runs of "/".
std::string filterPrefix(std::string_view prefix) {
  std::string out;
  for (const char c : prefix) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '/' || c == '-';
    if (!keep) continue;
    // Compares with the last character kept, not the last one read, so slashes that meet once a
    // character between them is dropped collapse too: "/a/_/b" becomes "/a/b".
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  return out;
}

}  // namespace

// Resolves the path by its text alone, keeping a stack of segments. "/a/./b/../c/" gives "/a/c",
// without the trailing slash; a rooted path cannot climb above its root, so "/../x" gives "/x",
// while the relative "a/../../b" keeps what it cannot resolve and gives "../b". A path that comes
// to nothing gives ".".
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> segments;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    const std::size_t start = i;
    while (i < path.size() && path[i] != '/') ++i;
    const std::string_view segment = path.substr(start, i - start);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (!segments.empty() && segments.back() != "..")
        segments.pop_back();
      else if (!rooted)
        segments.push_back(segment);
      continue;
    }
    segments.push_back(segment);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t s = 0; s < segments.size(); ++s) {
    if (s > 0) out.push_back('/');
    out.append(segments[s]);
  }
  return out.empty() ? "." : out;
}

namespace {

// Writes the request-log line and counts the answer under its route's slot of the metrics.
void writeLogLine(const logs::Console& console, const http::Request& request, int status,
                  std::chrono::steady_clock::time_point start,
                  std::span<const logs::RecordedError> errors, std::size_t route) {
  // Latency is taken from the steady clock, so setting the system's time cannot distort it; the
  // system clock only dates the entry.
  const auto latency = std::chrono::steady_clock::now() - start;
  metrics::HttpFigures& figures = metrics::httpFigures();
  figures.answered(route, status, latency);
  // Pairs with the raise in logRequest, so the line has to be written exactly once per raise or
  // the gauge drifts.
  figures.inFlight.lower();
  const std::string client = http::clientAddress(request);
  logs::RequestLogEntry entry;
  entry.end = std::chrono::system_clock::now();
  entry.status = status;
  entry.latency = std::chrono::duration_cast<std::chrono::nanoseconds>(latency);
  entry.clientAddress = client;
  entry.method = request.method;
  entry.path = request.path;
  entry.rawQuery = request.rawQuery;
  entry.errors = errors;
  console.requestLog(entry);
}

}  // namespace

void logRequest(RequestContext& context) { logRequest(context, metrics::HttpFigures::kOtherRoute); }

// Recovery runs inside next(), so a failure's status and recorded error are in place when the line
// is prepared. The line may be written after the context has gone back to the pool, so the errors
// are copied out of it; the console and the request are held by reference and must live until
// then.
void logRequest(RequestContext& context, std::size_t route) {
  const auto start = std::chrono::steady_clock::now();
  const http::Request& request = context.request();
  metrics::httpFigures().inFlight.raise();
  context.next();
  // The line waits for the answer: a held one until it settles, a streamed one until its
  // last byte has left, with a failed write listed below it.
  context.afterAnswer(
      [&console = context.console(), &request, start, route,
       errors = std::vector<logs::RecordedError>(context.errors().begin(), context.errors().end())](
          int status, boost::system::error_code written) mutable {
        if (written) errors.push_back({written.message(), true});
        writeLogLine(console, request, status, start, errors, route);
      });
}

namespace {

void answerFailure(RequestContext& context, const HandlerFailure& failure) {
  const std::string dump = http::formatRequestDump(context.request());
  context.console().failureReport({.text = failure.text(),
                                   .trace = &failure.trace(),
                                   .brokenConnection = failure.brokenConnection(),
                                   .requestDump = dump});
  if (failure.brokenConnection()) {
    // Nothing can reach the peer any more; keep the failure for the request log.
    context.recordError(failure.text(), true);
    // Without the abort, the enclosing next() loops would go on to any stage behind the one that
    // threw.
    context.abort();
    return;
  }
  // Takes effect only while the header is unsent. A handler that fails halfway through its body
  // keeps the status already sent, and the log line shows that one.
  context.response().setStatus(500);
  context.response().sendHeaderNow();
  context.abort();
}

}  // namespace

void recoverFailure(RequestContext& context) {
  try {
    context.next();
  } catch (const HandlerFailure& failure) {
    answerFailure(context, failure);
  } catch (const std::exception& e) {
    // Any other failure raised by a handler is answered the same way; its trace starts here.
    answerFailure(context, HandlerFailure(e.what()));
  }
}

Engine::Engine(const logs::Console& console) : console_(console) {
  console_.engineCreated();
  // logRequest is overloaded, so a lambda picks the form that counts under kOtherRoute. The chain
  // has no handler: serveNotFound writes the body after it has run.
  notFoundChain_ = {[](RequestContext& context) { logRequest(context); }, recoverFailure};
}

// The metrics slot is fixed here and captured by the route's log stage, so serving needs no second
// lookup to count an answer. The logged number of stages includes the log and the recovery, so it
// is 3. For a method and path added twice, findRoute returns the first.
void Engine::addRoute(std::string_view method, std::string_view path, Stage handler,
                      std::string_view handlerName, http::ServePlan plan) {
  const std::size_t slot = metrics::httpFigures().addRoute(path);
  Route route{std::string(method),
              std::string(path),
              std::string(handlerName),
              {[slot](RequestContext& context) { logRequest(context, slot); }, recoverFailure,
               std::move(handler)},
              plan};
  console_.routeRegistered(route.method, route.path, route.handlerName,
                           static_cast<int>(route.chain.size()));
  routes_.push_back(std::move(route));
}

const Route* Engine::findRoute(std::string_view method, std::string_view path) const {
  for (const Route& route : routes_)
    if (route.method == method && route.path == path) return &route;
  return nullptr;
}

bool Engine::hasMethod(std::string_view method) const {
  for (const Route& route : routes_)
    if (route.method == method) return true;
  return false;
}

http::ServePlan Engine::plan(const http::Request& request) {
  if (const Route* route = findRoute(request.method, request.path)) return route->plan;
  // Neither the redirect nor the 404 answer reads a body.
  return http::ServePlan::onLoop(http::BodyUse::kNone);
}

void Engine::serve(http::Request& request, http::ResponseSink& response) {
  ContextPool::Lease context = contexts_.take();
  if (const Route* route = findRoute(request.method, request.path)) {
    context->reset(&request, &response, &console_, route->chain);
    context->next();
    // A handler may set only a status or header fields and write nothing; this sends them. It does
    // nothing once the header is out.
    context->response().sendHeaderNow();
    return;
  }
  context->reset(&request, &response, &console_, notFoundChain_);
  const auto start = std::chrono::steady_clock::now();
  if (hasMethod(request.method) && redirectTrailingSlash(*context)) {
    // A redirect writes no log line, but is counted like any answer.
    metrics::httpFigures().answered(metrics::HttpFigures::kOtherRoute, context->response().status(),
                                    std::chrono::steady_clock::now() - start);
    return;
  }
  serveNotFound(*context);
}

// Answers a path that differs from a route of its method only by one trailing "/" with a
// redirect to that route. No chain runs, so the request log writes no line for it.
bool Engine::redirectTrailingSlash(RequestContext& context) {
  const http::Request& request = context.request();
  const std::string_view path = request.path;
  if (path == "/" || request.method == "CONNECT") return false;
  if (path.size() < 2 || path.back() != '/') return false;
  // Takes off a single slash: "/users/" looks for "/users", but "/users//" looks for "/users/".
  std::string target(path.substr(0, path.size() - 1));
  if (findRoute(request.method, target) == nullptr) return false;

  const std::optional<http::HeaderField> prefixField = request.findHeader("X-Forwarded-Prefix");
  const std::string prefix = cleanPath(prefixField ? prefixField->value : std::string_view{});
  // An absent or empty prefix field cleans to "." and is skipped. With "/api" the target becomes
  // "/api//users", and the cleaning of the location below removes the doubled slash.
  if (prefix != ".") target = filterPrefix(prefix) + "/" + target;

  // 307 obliges the client to repeat the method and body, which a 301 does not guarantee for a
  // POST. HEAD gets 307 as well.
  const int status = request.method == "GET" ? 301 : 307;
  std::string withQuery = target;
  if (!request.rawQuery.empty()) {
    withQuery.push_back('?');
    withQuery.append(request.rawQuery);
  }
  if (console_.debugMode())
    console_.debug("redirecting request " + std::to_string(status) + ": " + target + " --> " +
                   withQuery);

  // The target never ends in "/" (no route does), so cleaning keeps its shape.
  std::string location = cleanPath(target);
  if (!request.rawQuery.empty()) {
    location.push_back('?');
    location.append(request.rawQuery);
  }

  ResponseWriter& response = context.response();
  response.setHeader("Location", encodeHighBytes(location));
  if (request.method == "GET" || request.method == "HEAD") {
    if (response.header("Content-Type") == nullptr)
      response.setHeader("Content-Type", "text/html; charset=utf-8");
  }
  response.setStatus(status);
  if (request.method == "GET") {
    // The link carries the location with its high bytes as they are, escaped for HTML; only the
    // header field needs them percent-encoded.
    const std::string body = "<a href=\"" + htmlEscape(location) + "\">" +
                             (status == 301 ? "Moved Permanently" : "Temporary Redirect") +
                             "</a>.\n\n";
    (void)response.write(body);
  } else {
    response.sendHeaderNow();
  }
  return true;
}

void Engine::serveNotFound(RequestContext& context) {
  ResponseWriter& response = context.response();
  // Set before the chain runs, since the log line is written within it and takes the status from
  // the response. If a stage sends an answer or changes the status, the standard body is left out.
  response.setStatus(404);
  context.next();
  if (response.headerSent()) return;
  if (response.status() == 404) {
    response.setHeader("Content-Type", "text/plain");
    if (const boost::system::error_code ec = response.write(kNotFoundBody)) {
      if (console_.debugMode())
        console_.debug("cannot write message to writer during serve error: " + ec.message());
    }
    return;
  }
  response.sendHeaderNow();
}

}  // namespace web
