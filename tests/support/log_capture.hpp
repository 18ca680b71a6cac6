// Collects the log records written while it lives. Starts the process-wide
// logger (at trace level) on first use.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "kvex/log/logger.hpp"

namespace kvex::testing {

struct LogRecord {
  log::Level level;
  std::string target;
  std::string message;
};

class LogCapture {
 public:
  LogCapture() {
    log::init(3);
    log::set_observer([this](log::Level l, std::string_view t, std::string_view m) {
      std::lock_guard lock(mu_);
      records_.push_back({l, std::string(t), std::string(m)});
    });
  }
  ~LogCapture() { log::set_observer(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const {
    std::lock_guard lock(mu_);
    return records_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    records_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<LogRecord> records_;
};

}  // namespace kvex::testing
