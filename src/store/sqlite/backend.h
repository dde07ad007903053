// src/store/sqlite/backend.h
// The SQLite file as the handle's store: a pool of connections to one file opened on demand,
// at most 2 kept idle, no limit on open ones; no lock is held across a call into SQLite.
//
// Reads (prepare, a query until its result set is released, queryRow) share the file; a write
// (execute of a statement that changes the database) runs alone. Callers go in order of
// arrival, and one that waits 5000 ms for its turn fails with "database is locked", as for a
// lock held by another process. Requires: a thread that holds an open result set starts no
// other operation on the handle while another thread may write; it would wait for itself.
#pragma once

#include <memory>
#include <string>

#include "store/backend.h"

namespace store::sqlite {

// Opens no connection; `path` is a plain file path, resolved against the working directory
// each time a connection is opened.
std::unique_ptr<store::Backend> makeBackend(std::string path);

}  // namespace store::sqlite
