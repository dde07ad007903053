// src/admin/scrape.cc
// The metrics page: every family tally exposes, with its help text, in one place.
#include <cstdint>
#include <string>
#include <vector>

#include "admin/routes.h"
#include "metrics/build_info.h"
#include "metrics/process.h"
#include "metrics/tally_metrics.h"
#include "metrics/text_writer.h"

namespace admin {
namespace {

using metrics::TextWriter;
using Type = TextWriter::Type;

// Passed to histogram() for the families named in seconds, whose figures are kept in nanoseconds.
constexpr double kNanosPerSecond = 1e9;

// Any negative status shares one label: -1 gives "other", while 404 gives "404".
std::string codeLabel(int status) { return status < 0 ? "other" : std::to_string(status); }

// The request figures come from the process-wide metrics::httpFigures(); `sources` is needed only
// for the server's connection count and memory budget.
void writeHttp(TextWriter& out, const Sources& sources) {
  metrics::HttpFigures& http = metrics::httpFigures();
  // A route's position in this list is its index in both the request counters and the duration
  // histograms below.
  const std::vector<std::string> routes = http.routeLabels();
  constexpr std::size_t kSlots = metrics::StatusSlots::kSlots;

  // The text format wants a family's samples together under one header, so family() is called once
  // ahead of the loops, and counters and durations each loop over the routes separately.
  out.family("tally_http_requests_total",
             "Requests answered on the public port, by route and status.", Type::kCounter);
  for (std::size_t r = 0; r < routes.size(); ++r) {
    for (std::size_t s = 0; s < kSlots; ++s) {
      const int status = http.requestStatuses.status(s);
      // The counters lie in one flat row, kSlots to a route: slot 3 of route 2 is at 2 * kSlots +
      // 3.
      const std::uint64_t n = http.requests.value(r * kSlots + s);
      // A slot without a status has no label to carry, and a zero count is left out to keep the
      // page short. A route and code pair therefore first appears once it has been counted.
      if (status == 0 || n == 0) continue;
      const std::string code = codeLabel(status);
      out.sample("tally_http_requests_total", {{"route", routes[r]}, {"code", code}}, n);
    }
  }

  out.family("tally_http_request_duration_seconds",
             "Time from a request's arrival to its answer's last byte, by route.",
             Type::kHistogram);
  // Unlike the counters above, every listed route gets its histogram, even one with no requests so
  // far.
  for (std::size_t r = 0; r < routes.size(); ++r)
    out.histogram("tally_http_request_duration_seconds", {{"route", routes[r]}},
                  http.durations[r].snapshot(), kNanosPerSecond);

  // A reading below zero is shown as 0. The clamped value also goes into the idle figure below,
  // where a negative one would push idle above open.
  const std::int64_t inFlight = std::max<std::int64_t>(0, http.inFlight.value());
  out.family("tally_http_requests_in_flight", "Requests begun and not yet answered.", Type::kGauge);
  out.sample("tally_http_requests_in_flight", {}, inFlight);

  // Made signed so that subtracting inFlight can go below zero and be clamped, where an unsigned
  // difference would wrap to a huge number.
  const auto open = static_cast<std::int64_t>(sources.server->openConnections());
  out.family("tally_http_connections",
             "Connections open on both ports, and those of them with no request being served.",
             Type::kGauge);
  out.sample("tally_http_connections", {{"state", "open"}}, open);
  // The two figures are read one after the other, not as one snapshot, so they may disagree: 3
  // open with 5 in flight gives 0 idle, not -2.
  out.sample("tally_http_connections", {{"state", "idle"}},
             std::max<std::int64_t>(0, open - inFlight));

  out.family("tally_http_refusals_total",
             "Requests the HTTP server answered itself and closed, by status.", Type::kCounter);
  // Refusals carry no route, so the slot alone is the index, and the codes come from
  // refusalStatuses rather than requestStatuses. Empty slots are skipped as for the requests.
  for (std::size_t s = 0; s < kSlots; ++s) {
    const int status = http.refusalStatuses.status(s);
    const std::uint64_t n = http.refusals.value(s);
    if (status == 0 || n == 0) continue;
    const std::string code = codeLabel(status);
    out.sample("tally_http_refusals_total", {{"code", code}}, n);
  }

  const http::MemoryBudget& memory = sources.server->connectionMemory();
  out.family("tally_connection_memory_bytes", "Memory the connections hold for their requests.",
             Type::kGauge);
  out.sample("tally_connection_memory_bytes", {}, static_cast<std::uint64_t>(memory.used()));
  out.family("tally_connection_memory_limit_bytes",
             "The budget for that memory (TALLY_CONNECTION_MEMORY).", Type::kGauge);
  out.sample("tally_connection_memory_limit_bytes", {}, static_cast<std::uint64_t>(memory.limit()));
}

void writeStore(TextWriter& out, const Sources& sources) {
  // Taken once per scrape: the batch, row and expiry counters below all come from this one result.
  const store::Workers::Figures figures = sources.workers->figures();
  const metrics::StoreFigures& store = metrics::storeFigures();

  // What /ready answers, for alerting from the same scrape.
  out.family("tally_ready", "1 while the latest readiness check of the store passed, else 0.",
             Type::kGauge);
  // Asks for the verdict by the same rule as /ready, so this is also 0 before the first check has
  // ended and while a check has overrun its bound.
  out.sample("tally_ready", {}, std::uint64_t{sources.readiness->verdict().ready ? 1u : 0u});

  out.family("tally_store_read_batches_total",
             "Batches of reads run, each in one read transaction.", Type::kCounter);
  out.sample("tally_store_read_batches_total", {}, figures.batches);
  out.family("tally_store_write_batches_total",
             "Batches of writes run, each with at most one commit.", Type::kCounter);
  out.sample("tally_store_write_batches_total", {}, figures.writeBatches);
  out.family("tally_store_rows_committed_total", "Rows the write batches committed.",
             Type::kCounter);
  out.sample("tally_store_rows_committed_total", {}, figures.rowsCommitted);

  out.family("tally_store_batch_size", "Jobs a worker took as one batch, by kind.",
             Type::kHistogram);
  // No divisor here: the observed values are numbers of jobs, not times.
  out.histogram("tally_store_batch_size", {{"kind", "read"}}, store.readBatchSize.snapshot());
  out.histogram("tally_store_batch_size", {{"kind", "write"}}, store.writeBatchSize.snapshot());

  out.family("tally_store_queue_wait_seconds",
             "Time a job waited in the queue before a worker took it.", Type::kHistogram);
  out.histogram("tally_store_queue_wait_seconds", {}, store.queueWait.snapshot(), kNanosPerSecond);

  out.family("tally_store_jobs_expired_total",
             "Jobs whose time ran out in the queue, answered as failed.", Type::kCounter);
  out.sample("tally_store_jobs_expired_total", {}, figures.expired);

  out.family("tally_store_connections", "Database connections open, and idle among them.",
             Type::kGauge);
  // Idle connections are counted within the open ones, so adding the two states up would count
  // them twice.
  out.sample("tally_store_connections", {{"state", "open"}},
             static_cast<std::uint64_t>(sources.db->openConnections()));
  out.sample("tally_store_connections", {{"state", "idle"}},
             static_cast<std::uint64_t>(sources.db->idleConnections()));
  out.family("tally_store_connections_opened_total", "Database connections ever opened.",
             Type::kCounter);
  out.sample("tally_store_connections_opened_total", {}, sources.db->connectionsOpened());
}

void writeProcess(TextWriter& out) {
  const metrics::ProcessFigures process = metrics::readProcess();
  out.family("process_cpu_seconds_total", "User and system CPU time spent, in seconds.",
             Type::kCounter);
  out.sample("process_cpu_seconds_total", {}, process.cpuSeconds);
  // A figure that could be absent is tested first, and its header is left out along with its
  // sample, so that a missing reading does not pass for a real 0.
  if (process.residentBytes) {
    out.family("process_resident_memory_bytes", "Resident memory size in bytes.", Type::kGauge);
    out.sample("process_resident_memory_bytes", {}, *process.residentBytes);
  }
  if (process.openFds) {
    out.family("process_open_fds", "Open file descriptors.", Type::kGauge);
    out.sample("process_open_fds", {}, *process.openFds);
  }
  if (process.maxFds) {
    out.family("process_max_fds", "The limit on open file descriptors.", Type::kGauge);
    out.sample("process_max_fds", {}, *process.maxFds);
  }
  out.family("process_start_time_seconds", "Start time of the process since the epoch, in seconds.",
             Type::kGauge);
  out.sample("process_start_time_seconds", {}, process.startTime);

  out.family("tally_build_info", "The source revision the binary was built from.", Type::kGauge);
  // The value is a constant 1; the information is in the revision label, which queries can join
  // onto other series.
  out.sample("tally_build_info", {{"revision", metrics::buildRevision()}}, std::uint64_t{1});
}

}  // namespace

// Follows all four pointers of `sources` without testing them, so each must be set although they
// default to null. The page is built afresh on every call.
std::string scrape(const Sources& sources) {
  TextWriter out;
  writeHttp(out, sources);
  writeStore(out, sources);
  writeProcess(out);
  return out.text();
}

}  // namespace admin
