// tests/support/tally_process.h
// Runs the tally binary as a child process in a working directory of the test's choosing,
// with its standard output and error in files, for whole-binary tests.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace support {

// Makes <dir>/database/data.db with the shipped schema and demo rows; fails the test if the
// script does.
void makeDemoDatabase(const std::filesystem::path& dir);

// How the child is set up besides its environment.
struct TallyOptions {
  bool honourFileModes = false;  // Run without root's power to write read-only files.
  int stdoutFd = -1;             // Standard output goes there instead of out()'s file.
  rlim_t openFiles = 0;          // When non-zero, the limit on open files, soft and hard.
  int cpus = 0;  // When non-zero, the child runs on this many of the CPUs the test may use.
};

class TallyProcess {
 public:
  // Starts `binary` in `workDir` with `environment` added to (or, for an empty value,
  // removed from) the test's own, and with no descriptor of the test's but the three
  // standard ones.
  TallyProcess(const std::string& binary, const std::filesystem::path& workDir,
               const std::map<std::string, std::string>& environment,
               const TallyOptions& options = {});
  ~TallyProcess();  // Kills the process if it still runs.

  // Waits until 127.0.0.1:8080 accepts a connection; false if the process ends first or the
  // wait runs out.
  bool waitUntilListening(std::chrono::milliseconds limit = std::chrono::seconds(20));

  // Waits for the process to end and returns its exit status, or nullopt when it did not end
  // in time (or ended by a signal).
  std::optional<int> waitForExit(std::chrono::milliseconds limit = std::chrono::seconds(20));

  void kill();

  pid_t pid() const { return pid_; }  // -1 once the process has been reaped.

  std::string out() const;  // Standard output so far.
  std::string err() const;  // Standard error so far.

 private:
  pid_t pid_ = -1;
  std::filesystem::path outPath_;
  std::filesystem::path errPath_;
};

// A fresh directory under the system's temporary directory, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace support
