// src/store/postgres/backend.h
// The store on a PostgreSQL server: each database worker runs its batch over one connection
// of its own, the statements of the batch's requests sent together in one pipeline, and a
// small pool of connections serves calls made outside the workers. Connections open on
// demand and again after they broke, so a server that was down serves again by itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "store/backend.h"
#include "store/postgres/commit.h"
#include "store/postgres/connection.h"

namespace store::postgres {

struct BackendOptions {
  ConnectOptions connect;
  CommitOptions commit;
  // The servers the database readers connect to (the task list and logins, and the checks
  // their prepares make), such as the cluster's standbys; empty, the makeBackend's server.
  // The writer, every completion and what asks about a commit's outcome keep that one.
  std::string readConninfo;
  // Connections kept for calls made outside the database workers (tests, tools); a call that
  // finds them all in use waits for one within its bound.
  std::size_t poolConnections = 2;
  // The stack of each request's fiber on a worker: the handlers' path with its JSON and its
  // failure report's stack trace needs a few pages; the rest is never touched.
  std::size_t fiberStackBytes = 256 * 1024;
};

// The server `conninfo` names (a URI or key/value string, read by libpq with everything it
// reads besides: environment, passfile, service file, host lists). Connects to nothing yet.
// At most readers + spare readers + writers + poolConnections connections are open at once,
// and for a moment one more for each writer whose commit lost its answer and asks about its
// outcome. With options.readConninfo, the readers' (readers + spare readers) go to the read
// servers and the rest (writers + poolConnections + one per writer) to `conninfo`'s.
std::unique_ptr<store::Backend> makeBackend(std::string conninfo, BackendOptions options = {});

// The database workers this store runs on `cpus` CPUs. A reader mostly waits for the server's
// answers, and the server's processes do the work: three readers for every four CPUs, at
// least 2 and at most 12, and no spare readers, since each reader is a server process and a
// connection for max_connections to hold. Writers: kWriters, whose batches commit side by
// side, so that the server's sync of its log serves several batches at once.
struct WorkerCounts {
  static constexpr std::size_t kWriters = 4;
  std::size_t readers = 2;
  std::size_t spareReaders = 0;
  std::size_t writers = kWriters;
};
WorkerCounts workerCounts(std::size_t cpus);

// What a backend made by makeBackend sent, for tests and benchmarks: pipelines (each one
// round trip to the server) and the statements in them, COMMIT and its outcome's question
// counted as one.
struct PipelineFigures {
  std::uint64_t roundTrips = 0;
  std::uint64_t statements = 0;
};
// Requires: `backend` was made by makeBackend.
PipelineFigures pipelineFigures(const store::Backend& backend);

}  // namespace store::postgres
