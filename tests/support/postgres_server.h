// tests/support/postgres_server.h
// A private PostgreSQL server for a test: a fresh cluster in a temporary directory, listening
// on a Unix socket there (and on 127.0.0.1 at a free port when asked, which wants a private
// network), with tally's schema and demo rows loaded, or a standby of another such server;
// stopped by its pid and removed on destruction, whatever the test did. Never the machine's
// own cluster.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace support {

class PostgresServer {
 public:
  struct Options {
    bool tcp = false;  // Also listen on 127.0.0.1; requires a private network.
    int maxConnections = 20;
    std::vector<std::string> settings;  // More server settings, "name=value" each.
    bool loadSchema = true;  // docs/schema-postgres.sql and docs/demo-data.sql into "tally".
    // A streaming standby of this running server, copied from it (pg_basebackup -R) in place
    // of a fresh cluster: read-only, with what the server has, schema and rows included.
    const PostgresServer* standbyOf = nullptr;
  };

  // Makes the cluster (initdb, as the postgres user when run as root, since the server
  // refuses root), starts the server and waits until it takes connections; throws
  // std::runtime_error, with the server's log, when any of that fails.
  explicit PostgresServer(Options options);
  PostgresServer() : PostgresServer(Options{}) {}
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  // Fast shutdown (SIGINT to the server's pid), waiting for it to end; SIGKILL after 30 s.
  void stop();
  // Starts the stopped server again on the same directory and port.
  void start();
  bool running() const { return pid_ > 0; }

  // A key/value connection string for the database "tally" as `user`, over the Unix socket
  // or, with tcp, over 127.0.0.1.
  std::string conninfo(std::string_view user = "tally") const;
  std::string tcpConninfo(std::string_view user = "tally") const;

  // Runs `sql` as the superuser in database "tally"; throws std::runtime_error on failure.
  void exec(std::string_view sql) const;
  // The rows of `sql`, run as the superuser, each row's columns joined by "|" (NULL as
  // "NULL"); throws std::runtime_error on failure.
  std::vector<std::string> rows(std::string_view sql) const;

  const std::filesystem::path& dir() const { return dir_; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  void runAsServerUser(const std::vector<std::string>& argv, const std::string& log) const;
  void execIn(std::string_view database, std::string_view sql) const;

  Options options_;
  std::filesystem::path dir_;
  int port_ = 5432;
  pid_t pid_ = -1;
};

// The root of the source tree, for the schema files.
std::filesystem::path sourceDir();

}  // namespace support
