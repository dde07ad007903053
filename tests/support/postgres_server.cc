// tests/support/postgres_server.cc
#include "support/postgres_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace support {
namespace {

// Runs the PostgreSQL programs as child processes and queries the server through libpq.
// Construction makes a temporary directory, fills its data subdirectory with initdb or
// pg_basebackup, launches the server, polls until it accepts connections, then loads the SQL files
// unless the cluster is a standby or loading is turned off. pid_ is positive only while there is a
// child to stop and reap, and cleanup relies on that. Each query opens its own connection, so
// session state does not carry over.
constexpr const char* kBin = "/usr/lib/postgresql/15/bin/";
constexpr std::string_view kSuperuser = "postgres";

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The postgres user's ids when this process is root, who may not run the server; none
// otherwise, and the server runs as this process's own user.
struct ServerUser {
  bool switchUser = false;
  uid_t uid = 0;
  gid_t gid = 0;
};

ServerUser serverUser() {
  if (::geteuid() != 0) return {};
  const passwd* entry = ::getpwnam("postgres");
  if (entry == nullptr) throw std::runtime_error("running as root, and no postgres user");
  return {true, entry->pw_uid, entry->pw_gid};
}

// Starts `argv` with its output appended to `log`, as the server user. The child dies with
// this process (SIGQUIT: the server's immediate shutdown), so that a test that crashes
// leaves no server behind. Only async-signal-safe calls run between fork and exec.
pid_t spawn(const std::vector<std::string>& argv, const std::string& log) {
  // The user lookup and the argument array come before the fork, because neither is
  // async-signal-safe in the child.
  const ServerUser user = serverUser();
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid > 0) return pid;
  // Opened before the user switch, with this process's own rights. dup2 leaves close-on-exec off
  // the copies, so they survive the exec.
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out < 0 || in < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) {
    ::_exit(127);
  }
  // Groups first, user last: once setuid has given up root, the other two calls would be refused.
  if (user.switchUser &&
      (::setgroups(0, nullptr) != 0 || ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0)) {
    ::_exit(126);
  }
  // After the change of user, which clears it.
  ::prctl(PR_SET_PDEATHSIG, SIGQUIT);
  // Catches a parent that ended between fork and prctl, for which no signal would come.
  if (::getppid() != parent) ::_exit(125);
  ::execv(args[0], args.data());
  ::_exit(127);
}

// Folds the child's end into one number: exit code 3 gives 3, death by SIGKILL (9) gives 137, a
// failed wait gives -1. Codes 125 to 127 can come from spawn's child before exec.
int waitExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The zeroed address asks for port 0, so the kernel picks an unused one, which getsockname reads
// back.
int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error("no free port on 127.0.0.1");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

using Connection = std::unique_ptr<PGconn, decltype(&PQfinish)>;
using ResultPtr = std::unique_ptr<PGresult, decltype(&PQclear)>;

}  // namespace

std::filesystem::path sourceDir() { return TALLY_SOURCE_DIR; }

// The destructor does not run when a constructor throws, so the catch block does the same cleanup.
// mkdtemp stays outside the try: until it succeeds there is nothing to remove.
PostgresServer::PostgresServer(Options options) : options_(std::move(options)) {
  std::string pattern = (std::filesystem::temp_directory_path() / "tally-pg-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  try {
    const ServerUser user = serverUser();
    // mkdtemp gives the directory mode 0700 and this process as owner, so the postgres user could
    // not enter it otherwise.
    if (user.switchUser && ::chown(dir_.c_str(), user.uid, user.gid) != 0) {
      throw std::runtime_error("cannot give " + dir_.string() + " to the postgres user");
    }
    if (options_.tcp) port_ = freePort();
    if (const PostgresServer* primary = options_.standbyOf) {
      // The primary must be running: the copy is taken through its socket directory, and -R writes
      // the settings that make the copy start as a standby following it.
      runAsServerUser({std::string(kBin) + "pg_basebackup", "-D", (dir_ / "data").string(), "-h",
                       primary->dir().string(), "-p", std::to_string(primary->port()), "-U",
                       std::string(kSuperuser), "-R", "-X", "stream", "-c", "fast", "--no-sync"},
                      (dir_ / "basebackup.log").string());
    } else {
      runAsServerUser({std::string(kBin) + "initdb", "-D", (dir_ / "data").string(), "--auth=trust",
                       "--username=postgres", "--encoding=UTF8", "--no-locale", "--no-sync"},
                      (dir_ / "initdb.log").string());
    }
    start();
    if (options_.loadSchema && options_.standbyOf == nullptr) {
      // Sent alone, through the postgres database: tally does not exist yet, and CREATE DATABASE
      // is refused inside a transaction, which several statements in one PQexec would form.
      execIn("postgres", "CREATE DATABASE tally");
      exec(readFile(sourceDir() / "docs/schema-postgres.sql"));
      exec(readFile(sourceDir() / "docs/demo-data.sql"));
    }
  } catch (...) {
    if (running()) stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    throw;
  }
}

PostgresServer::~PostgresServer() {
  if (running()) stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

void PostgresServer::runAsServerUser(const std::vector<std::string>& argv,
                                     const std::string& log) const {
  const int status = waitExit(spawn(argv, log));
  if (status != 0) {
    throw std::runtime_error(argv[0] + " ended with status " + std::to_string(status) + ":\n" +
                             readFile(log));
  }
}

void PostgresServer::start() {
  std::vector<std::string> argv = {
      std::string(kBin) + "postgres",
      "-D",
      (dir_ / "data").string(),
      "-k",
      dir_.string(),
      "-p",
      std::to_string(port_),
      "-c",
      std::string("listen_addresses=") + (options_.tcp ? "127.0.0.1" : ""),
      "-c",
      "max_connections=" + std::to_string(options_.maxConnections),
      "-c",
      "fsync=off",
      "-c",
      "shared_buffers=16MB"};
  // These come last, and the server lets a later -c win, so an entry such as max_connections=5
  // overrides the value above.
  for (const std::string& setting : options_.settings) {
    argv.push_back("-c");
    argv.push_back(setting);
  }
  const std::string log = (dir_ / "server.log").string();
  pid_ = spawn(argv, log);
  // conninfo already names tally; libpq takes the last dbname given, so this reaches postgres,
  // which exists before tally is created.
  const std::string probe = conninfo(kSuperuser) + " dbname=postgres";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (PQping(probe.c_str()) != PQPING_OK) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // Already reaped by this waitpid; clearing pid_ keeps the constructor's cleanup from
      // signalling a number that may belong to another process.
      pid_ = -1;
      throw std::runtime_error("the server ended at start:\n" + readFile(log));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      stop();
      throw std::runtime_error("the server did not start in 60 s:\n" + readFile(log));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void PostgresServer::stop() {
  // Makes a second stop harmless, and keeps kill from getting -1, which would address every
  // process it may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGINT);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
}

std::string PostgresServer::conninfo(std::string_view user) const {
  return "host='" + dir_.string() + "' port=" + std::to_string(port_) +
         " dbname=tally user=" + std::string(user);
}

std::string PostgresServer::tcpConninfo(std::string_view user) const {
  return "host=127.0.0.1 port=" + std::to_string(port_) + " dbname=tally user=" + std::string(user);
}

void PostgresServer::execIn(std::string_view database, std::string_view sql) const {
  const std::string info = conninfo(kSuperuser) + " dbname=" + std::string(database);
  Connection connection(PQconnectdb(info.c_str()), &PQfinish);
  if (PQstatus(connection.get()) != CONNECTION_OK) {
    throw std::runtime_error(PQerrorMessage(connection.get()));
  }
  ResultPtr result(PQexec(connection.get(), std::string(sql).c_str()), &PQclear);
  // PQexec reports the last statement's result, or the failing one's, so one check covers a whole
  // script.
  const ExecStatusType status = PQresultStatus(result.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    throw std::runtime_error(PQresultErrorMessage(result.get()));
  }
}

void PostgresServer::exec(std::string_view sql) const { execIn("tally", sql); }

std::vector<std::string> PostgresServer::rows(std::string_view sql) const {
  const std::string info = conninfo(kSuperuser);
  Connection connection(PQconnectdb(info.c_str()), &PQfinish);
  if (PQstatus(connection.get()) != CONNECTION_OK) {
    throw std::runtime_error(PQerrorMessage(connection.get()));
  }
  ResultPtr result(PQexec(connection.get(), std::string(sql).c_str()), &PQclear);
  // Only a statement that returns rows passes: an INSERT without RETURNING throws, while a SELECT
  // with no matches gives an empty vector.
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
    throw std::runtime_error(PQresultErrorMessage(result.get()));
  }
  std::vector<std::string> out;
  for (int row = 0; row < PQntuples(result.get()); ++row) {
    std::string line;
    for (int column = 0; column < PQnfields(result.get()); ++column) {
      // Columns 7, NULL and a become 7|NULL|a.
      if (column > 0) line += '|';
      line +=
          PQgetisnull(result.get(), row, column) ? "NULL" : PQgetvalue(result.get(), row, column);
    }
    out.push_back(line);
  }
  return out;
}

}  // namespace support
