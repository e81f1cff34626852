/*
 * Swaps one logger's settings for the length of a scope and stores what reaches it in memory, so
 * that a test can query it. The constructor saves level and propagation and attaches a private
 * handler, whose emit appends a copy of each record it is given. The query methods work on a
 * snapshot taken under the keeper's mutex, so other threads may go on logging meanwhile.
 */
#pragma once
// Test helper: while alive, keeps every record of one logger (and its children) at debug level,
// without passing them further up; restores the logger's level and propagation afterwards.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/logging/logging.hpp"

namespace platform::logging::testing {

class LogCapture {
 public:
  explicit LogCapture(const std::string& logger_name)
      : logger_(getLogger(logger_name)), handler_(std::make_shared<Keeper>()) {
    old_level_ = logger_.level();
    old_propagate_ = logger_.propagate.load();
    logger_.setLevel(DEBUG);
    // Handlers of ancestors see nothing from here on, while those attached directly to this logger
    // still receive its records.
    logger_.propagate = false;
    logger_.addHandler(handler_);
  }
  ~LogCapture() {
    logger_.removeHandler(handler_);
    logger_.setLevel(old_level_);
    logger_.propagate = old_propagate_;
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Returns a copy made under the lock that emit takes, so callers can iterate without holding it.
  std::vector<LogRecord> records() const {
    std::lock_guard<std::mutex> lock(handler_->mu);
    return handler_->records;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(handler_->mu);
    handler_->records.clear();
  }

  // Messages of one level (0: every level).
  std::vector<std::string> messages(int level = 0) const {
    std::vector<std::string> out;
    for (const auto& r : records()) {
      if (level == 0 || r.levelno == level) out.push_back(r.msg);
    }
    return out;
  }
  std::vector<int> levels() const {
    std::vector<int> out;
    for (const auto& r : records()) out.push_back(r.levelno);
    return out;
  }
  // Messages that start with `prefix`.
  std::vector<std::string> starting(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& r : records()) {
      // Searching backwards from position 0 can match only at the start, which makes this a prefix
      // test.
      if (r.msg.rfind(prefix, 0) == 0) out.push_back(r.msg);
    }
    return out;
  }
  bool has(int level, const std::string& msg) const {
    for (const auto& r : records()) {
      if (r.levelno == level && r.msg == msg) return true;
    }
    return false;
  }

 private:
  struct Keeper : Handler {
    void emit(const LogRecord& r) override {
      std::lock_guard<std::mutex> lock(mu);
      records.push_back(r);
    }
    std::mutex mu;
    std::vector<LogRecord> records;
  };

  Logger& logger_;
  std::shared_ptr<Keeper> handler_;
  int old_level_;
  bool old_propagate_;
};

}  // namespace platform::logging::testing
