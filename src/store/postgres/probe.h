// src/store/postgres/probe.h
// The PostgreSQL store's readiness check: on a connection of its own, as the role tally logs
// in as, the three tables can be used as the routes use them, and the server takes writes,
// since completions need the primary.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "store/postgres/connection.h"
#include "store/probe.h"

namespace store::postgres {

// Reads a row of users and of activities, plans an insert into history (which checks the
// table, its columns and the INSERT grant, and stores nothing), and asks whether the server
// is in recovery or its transactions are read-only. The connection is kept from one check to
// the next; one that broke is opened anew within the same check, and one that reached a
// server that takes no writes is dropped, so that the next check follows
// target_session_attrs. Failure texts never carry a password.
class ServerProbe final : public Probe {
 public:
  explicit ServerProbe(std::string conninfo, ConnectOptions options = {})
      : conninfo_(std::move(conninfo)), options_(options) {}
  Status check(std::chrono::milliseconds bound) override;

 private:
  const std::string conninfo_;
  const ConnectOptions options_;
  std::unique_ptr<Connection> connection_;  // Null between a failure and the next check.
};

}  // namespace store::postgres
