#pragma once
// Test helper: while alive, records every pause requested through platform::hooks::sleep
// instead of waiting for it.
#include <mutex>
#include <vector>

#include "platform/util/hooks.hpp"

namespace platform::hooks {

class RecordingSleep {
 public:
  RecordingSleep() {
    old_ = set_sleep([this](double s) {
      std::lock_guard<std::mutex> lock(mu_);
      pauses_.push_back(s);
    });
  }
  ~RecordingSleep() { set_sleep(std::move(old_)); }
  RecordingSleep(const RecordingSleep&) = delete;
  RecordingSleep& operator=(const RecordingSleep&) = delete;

  std::vector<double> pauses() const {
    std::lock_guard<std::mutex> lock(mu_);
    return pauses_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<double> pauses_;
  SleepFn old_;
};

}  // namespace platform::hooks
