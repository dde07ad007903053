// src/metrics/tally_metrics.cc
#include "metrics/tally_metrics.h"

namespace metrics {

// The scan runs from the front and entries are not cleared, so a status keeps the slot it first
// got: if 200 and then 404 come first, they hold slots 0 and 1.
std::size_t StatusSlots::slot(int status) {
  for (std::size_t i = 0; i < statuses_.size(); ++i) {
    int seen = statuses_[i].load(std::memory_order_acquire);
    if (seen == status) return i;
    // When the exchange fails, it loads the winner's status into `seen`, which the next check
    // compares.
    if (seen == 0 && statuses_[i].compare_exchange_strong(seen, status, std::memory_order_acq_rel))
      return i;
    if (seen == status) return i;  // Another thread gave it this slot meanwhile.
  }
  return statuses_.size();
}

int StatusSlots::status(std::size_t slot) const {
  return slot < statuses_.size() ? statuses_[slot].load(std::memory_order_acquire) : -1;
}

std::size_t HttpFigures::addRoute(std::string_view label) {
  const base::MutexLock lock(mu_);
  for (std::size_t i = 0; i < labels_.size(); ++i)
    if (labels_[i] == label) return i;
  // `labels_` starts with "other" in slot 0, so seven more labels fit before newcomers share that
  // slot.
  if (labels_.size() == kRoutes) return kOtherRoute;
  labels_.emplace_back(label);
  return labels_.size() - 1;
}

std::vector<std::string> HttpFigures::routeLabels() const {
  const base::MutexLock lock(mu_);
  return labels_;
}

StoreFigures::StoreFigures()
    : readBatchSize({1, 2, 4, 8, 16, 32, 64, 128, 256}),
      writeBatchSize({1, 2, 4, 8, 16, 32, 64, 128, 256}) {}

HttpFigures& httpFigures() {
  static HttpFigures figures;
  return figures;
}

StoreFigures& storeFigures() {
  static StoreFigures figures;
  return figures;
}

}  // namespace metrics
