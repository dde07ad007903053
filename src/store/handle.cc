// src/store/handle.cc
#include "store/handle.h"

#include <utility>

#include "store/backend.h"

namespace store {
namespace {

// SQLite's misuse code, 21, as every store reports a call on a moved-from statement or set.
constexpr int kMisuse = 21;

// Answers calls on a statement whose `impl_` was moved away. `close()` leaves `impl_` in place, so
// calls after it still reach the backend's own implementation.
Status closedStatement() { return Status(kMisuse, "the statement is closed"); }

}  // namespace

Handle::Handle(std::unique_ptr<Backend> backend) : backend_(std::move(backend)) {}

// Defined here because destroying the `unique_ptr` needs the complete Backend, which the header
// only declares.
Handle::~Handle() = default;

Result<PreparedStatement> Handle::prepare(std::string_view sql) { return backend_->prepare(sql); }

Result<ResultSet> Handle::query(std::string_view sql) { return backend_->query(sql); }

void Handle::whenCommitted(std::function<void(const Status&)> settled) {
  backend_->whenCommitted(std::move(settled));
}

// Each of these four takes its own set of figures, so two calls in a row may describe different
// moments.
std::size_t Handle::openConnections() const { return backend_->connectionFigures().open; }
std::size_t Handle::idleConnections() const { return backend_->connectionFigures().idle; }
std::uint64_t Handle::connectionsOpened() const { return backend_->connectionFigures().opened; }
std::uint64_t Handle::connectionsRetired() const { return backend_->connectionFigures().retired; }

PreparedStatement::PreparedStatement(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PreparedStatement::PreparedStatement(PreparedStatement&&) noexcept = default;
// The statement held before is destroyed and the source is left with a null `impl_`, which the
// methods below check for.
PreparedStatement& PreparedStatement::operator=(PreparedStatement&&) noexcept = default;
PreparedStatement::~PreparedStatement() = default;

Status PreparedStatement::queryRow(std::span<const Param> params, std::span<const Dest> dests) {
  if (impl_ == nullptr) return closedStatement();
  return impl_->queryRow(params, dests);
}

Result<ExecResult> PreparedStatement::execute(std::span<const Param> params) {
  if (impl_ == nullptr) return closedStatement();
  return impl_->execute(params);
}

void PreparedStatement::close() {
  if (impl_ != nullptr) impl_->close();
}

ResultSet::ResultSet(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ResultSet::ResultSet(ResultSet&&) noexcept = default;
ResultSet& ResultSet::operator=(ResultSet&&) noexcept = default;
ResultSet::~ResultSet() = default;

// A moved-from set looks like one whose rows have ended: this returns false and `err()` is ok.
// `scan()` is the call that reports the misuse.
bool ResultSet::next() { return impl_ != nullptr && impl_->next(); }

Status ResultSet::scan(std::span<const Dest> dests) {
  if (impl_ == nullptr) return Status(kMisuse, "no current row to read");
  return impl_->scan(dests);
}

const Status& ResultSet::err() const {
  // Static because `err()` returns a reference, which has to outlive the call.
  static const Status kOk;
  return impl_ == nullptr ? kOk : impl_->err();
}

void ResultSet::release() {
  if (impl_ != nullptr) impl_->release();
}

}  // namespace store
