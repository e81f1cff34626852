#pragma once
// Test helper: records of the probe library's logger, captured at debug level.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/logging/logging.hpp"

namespace vantorel_trialkit::test_utils::testing {

class LogCapture {
 public:
  struct Handler : platform::logging::Handler {
    std::vector<platform::logging::LogRecord> records;
    void emit(const platform::logging::LogRecord& r) override { records.push_back(r); }
  };

  LogCapture() : logger_(platform::logging::getLogger("vantorel_trialkit.test_utils.probekit")) {
    old_level_ = logger_.level();
    old_propagate_ = logger_.propagate.load();
    logger_.setLevel(platform::logging::DEBUG);
    logger_.propagate = false;
    handler_ = std::make_shared<Handler>();
    logger_.addHandler(handler_);
  }
  ~LogCapture() {
    logger_.removeHandler(handler_);
    logger_.setLevel(old_level_);
    logger_.propagate = old_propagate_;
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const std::vector<platform::logging::LogRecord>& records() const { return handler_->records; }
  void clear() { handler_->records.clear(); }

  // Messages of one level (0: every level).
  std::vector<std::string> messages(int level = 0) const {
    std::vector<std::string> out;
    for (const auto& r : handler_->records) {
      if (level == 0 || r.levelno == level) out.push_back(r.msg);
    }
    return out;
  }
  // Messages that start with `prefix`.
  std::vector<std::string> starting(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& r : handler_->records) {
      if (r.msg.rfind(prefix, 0) == 0) out.push_back(r.msg);
    }
    return out;
  }
  bool has(int level, const std::string& msg) const {
    for (const auto& r : handler_->records) {
      if (r.levelno == level && r.msg == msg) return true;
    }
    return false;
  }

 private:
  platform::logging::Logger& logger_;
  std::shared_ptr<Handler> handler_;
  int old_level_;
  bool old_propagate_;
};

}  // namespace vantorel_trialkit::test_utils::testing
