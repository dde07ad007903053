// src/handlers/handlers.h
// The three endpoints. Each answers one request through the context and keeps nothing
// between requests; `db` is the process-wide store handle.
#pragma once

#include "store/handle.h"
#include "web/context.h"
#include "web/engine.h"

namespace handlers {

// POST /login: the user's record for a matching name and password; 404 otherwise.
void login(web::RequestContext& context, store::Handle& db);

// GET /getTasks: every activity, in the order the table yields them.
void getTasks(web::RequestContext& context, store::Handle& db);

// POST /completeTask: stores one history row and echoes the report.
void completeTask(web::RequestContext& context, store::Handle& db);

// Registers the three routes on `engine`, in their fixed order.
void registerRoutes(web::Engine& engine, store::Handle& db);

}  // namespace handlers
