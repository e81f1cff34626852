/*
 * Keeps the run's status in one function-local atomic; each RunVerdict only points to it, so
 * temporaries and long-lived objects on different threads see the same value.
 */
#include "bin/core/RunVerdict.hpp"

namespace vantorel_trialkit::bin::core {

namespace {
std::atomic<int>& the_status() {
  static std::atomic<int> status{0};  // a thread-safe once-only initialisation
  return status;
}
}  // namespace

RunVerdict::RunVerdict() : status_(&the_status()) {}

int RunVerdict::getStatus() const { return status_->load(); }

void RunVerdict::setStatus(int status) { status_->store(status); }

}  // namespace vantorel_trialkit::bin::core
