// src/store/postgres/batch_runner.h
// A database worker's side of the PostgreSQL store: one connection of its own, and each job
// of a batch run on a fiber. A store call on a fiber queues its statement and suspends; once
// every job of the batch has finished or waits, the statements go to the server together in
// one pipeline, and the waiting jobs resume with their results, in their order of arrival.
// The writer stores a batch's rows in one transaction, committed once.
#pragma once

#include <memory>

#include "store/backend.h"
#include "store/postgres/server.h"

namespace store::postgres {

// The runner for one worker thread of `role`; `server` outlives it.
std::unique_ptr<BatchRunner> makeBatchRunner(Server& server, store::Backend::Role role);

}  // namespace store::postgres
