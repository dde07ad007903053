// tests/support/store_handle.h
// A store handle on a test store, as tally opens one from its setting. Header-only, so that
// only the tests that use it link the stores.
#pragma once

#include <memory>

#include "store/handle.h"
#include "store/postgres/backend.h"
#include "store/sqlite/backend.h"
#include "support/test_store.h"

namespace support {

inline std::unique_ptr<store::Handle> openHandle(const TestStore& store) {
  return std::make_unique<store::Handle>(store.isPostgres()
                                             ? store::postgres::makeBackend(store.conninfo())
                                             : store::sqlite::makeBackend(store.sqlitePath()));
}

}  // namespace support
