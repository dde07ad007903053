// src/handlers/handlers.h
// The three endpoints. Each answers one request through the context and keeps nothing
// between requests; `db` is the process-wide store handle.
#pragma once

#include "server/context.h"
#include "server/engine.h"
#include "store/handle.h"

namespace handlers {

// POST /login: the user's record for a matching name and password; 404 otherwise.
void login(server::RequestContext& context, store::Handle& db);

// GET /getTasks: every activity, in the order the table yields them.
void getTasks(server::RequestContext& context, store::Handle& db);

// POST /completeTask: stores one history row and echoes the report.
void completeTask(server::RequestContext& context, store::Handle& db);

// Registers the three routes on `engine`, in their fixed order: their work runs on `runner`
// (reads and the completion's write told apart), or on the connections' loops without one.
void registerRoutes(server::Engine& engine, store::Handle& db, server::Runner* runner = nullptr);

}  // namespace handlers
