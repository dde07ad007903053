// tests/support/tally_process.cc
#include "support/tally_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/file_modes.h"

// Runs the binary with fork and execve, under a merged environment and with output files of its
// own, and follows the child through pid_. That field is positive only while there is a child to
// reap: the two waits and kill set it to -1 once waitpid has returned the child, so that no later
// call signals or waits for a reused pid. The destructor kills the child before it removes the
// output files.
extern char** environ;

namespace support {

namespace {

std::string readFile(const std::filesystem::path& path) {
  // A file that cannot be opened gives an empty string, so out() and err() work even if the child
  // never created its file.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The probe is a full connection closed at once, so the server under test sees a client that sends
// nothing.
bool portAccepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// Narrows this process's CPUs to the first `count` it may use. Async-signal-safe.
bool keepCpus(int count) {
  cpu_set_t allowed;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
  cpu_set_t kept;
  CPU_ZERO(&kept);
  // With CPUs 2, 3 and 6 allowed and a count of 2, this keeps 2 and 3. A count above the number
  // allowed keeps them all.
  for (int cpu = 0; cpu < CPU_SETSIZE && count > 0; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    CPU_SET(cpu, &kept);
    --count;
  }
  return ::sched_setaffinity(0, sizeof kept, &kept) == 0;
}

}  // namespace

TempDir::TempDir() {
  // mkdtemp writes the chosen name over the X's, so it needs a string it can modify, and path_ is
  // set only afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / "tally-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The overload with an error code is used because a destructor must not throw.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

TallyProcess::TallyProcess(const std::string& binary, const std::filesystem::path& workDir,
                           const std::map<std::string, std::string>& environment,
                           const TallyOptions& options) {
  // The pid keeps test programs running side by side apart, and the counter keeps apart the
  // instances within one program.
  static int counter = 0;
  const std::string stem = "tally-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  outPath_ = std::filesystem::temp_directory_path() / (stem + ".out");
  errPath_ = std::filesystem::temp_directory_path() / (stem + ".err");

  std::map<std::string, std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    // Splitting at the first '=' keeps later ones in the value: "A=b=c" gives A the value "b=c".
    const std::size_t eq = text.find('=');
    if (eq != std::string::npos) merged[text.substr(0, eq)] = text.substr(eq + 1);
  }
  for (const auto& [name, value] : environment) {
    if (value.empty())
      merged.erase(name);
    else
      merged[name] = value;
  }
  std::vector<std::string> envText;
  for (const auto& [name, value] : merged) envText.push_back(name + "=" + value);
  // envp points into the strings of envText, so envText must be complete first: growing it could
  // move them. All of this is built before the fork, which leaves the child no allocation to do
  // for it.
  std::vector<char*> envp;
  for (std::string& text : envText) envp.push_back(text.data());
  envp.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    const int out = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(options.stdoutFd >= 0 ? options.stdoutFd : out, 1);
    ::dup2(err, 2);
    ::close_range(3, ~0u, 0);
    // The limit is set after the files above are opened, so a low one cannot make those opens
    // fail. From here on, a setup step that fails ends the child with status 127, which
    // waitForExit reports like any other exit status.
    const rlimit limit{options.openFiles, options.openFiles};
    if (options.openFiles != 0 && ::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(127);
    if (options.cpus > 0 && !keepCpus(options.cpus)) ::_exit(127);
    if (::chdir(workDir.c_str()) != 0) ::_exit(127);
    if (options.honourFileModes && !dropFileOverrideForExec()) ::_exit(127);
    // The working directory is already workDir, so a relative `binary` is looked up from there.
    char* argv[] = {const_cast<char*>(binary.c_str()), nullptr};
    ::execve(binary.c_str(), argv, envp.data());
    ::_exit(127);
  }
}

TallyProcess::~TallyProcess() {
  kill();
  std::error_code ignored;
  std::filesystem::remove(outPath_, ignored);
  std::filesystem::remove(errPath_, ignored);
}

bool TallyProcess::waitUntilListening(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // The child is checked before the port because the probe cannot tell who accepts: a child that
    // has already exited gives false even if another server holds 8080. Its status is dropped
    // here, so a later waitForExit returns nullopt.
    if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    if (portAccepts(8080)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::optional<int> TallyProcess::waitForExit(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // With no child left to reap, the loop is skipped and the answer is nullopt at once.
  while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

// May be called again after the child is gone. SIGKILL cannot be caught or ignored, so the
// blocking waitpid that follows can count on the child ending, and it leaves no zombie.
void TallyProcess::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string TallyProcess::out() const { return readFile(outPath_); }
std::string TallyProcess::err() const { return readFile(errPath_); }

void makeDemoDatabase(const std::filesystem::path& dir) {
  const std::string command = std::string(TALLY_SOURCE_DIR) + "/scripts/make-demo-db.sh '" +
                              (dir / "database" / "data.db").string() + "' >/dev/null";
  // ASSERT_EQ needs a function returning void, and a failure leaves only this function: the caller
  // carries on unless it checks for one.
  ASSERT_EQ(std::system(command.c_str()), 0);
}

}  // namespace support
