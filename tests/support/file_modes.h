// tests/support/file_modes.h
// Makes file permission bits bind a process running as root, as they bind everyone else, so
// that a test can make the database file read-only for the code under test.
#pragma once

namespace support {

// Drops the capabilities that let root write any file (and read and search any directory)
// from the calling thread's effective set, and puts them back on destruction. Threads
// started meanwhile by this one inherit the reduced set. Does nothing for other users.
class FileModesHonoured {
 public:
  FileModesHonoured();
  ~FileModesHonoured();
  FileModesHonoured(const FileModesHonoured&) = delete;
  FileModesHonoured& operator=(const FileModesHonoured&) = delete;

 private:
  bool dropped_ = false;
};

// For a child about to exec as root: removes those capabilities from the bounding set, so
// that the program runs without them. Returns false when that fails.
bool dropFileOverrideForExec();

}  // namespace support
