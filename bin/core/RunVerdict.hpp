#pragma once
// The run's exit status, one per process: 0 until set, 40 once an error record was logged.
#include <atomic>

namespace vantorel_trialkit::bin::core {

class RunVerdict {
 public:
  // Every construction refers to the process's one status, created at the first construction
  // (exactly once, however many threads construct at the same moment).
  RunVerdict();

  int getStatus() const;
  // Stores the status; the last writer wins.
  void setStatus(int status);

  // The same object for every construction: what "the one instance" is.
  const void* instance() const { return status_; }

 private:
  std::atomic<int>* status_;
};

}  // namespace vantorel_trialkit::bin::core
