// For tests: keeps what the code under test logs, through the same named
// loggers and per-target filter the program uses.
//
// While a `LogCapture` lives it is the process's log writer, so tests that
// use it must not run code that logs on other threads after it is gone.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/logging.hpp"

namespace vesk::support::logging {

class LogCapture {
 public:
  // Records at `directives` (a `VESK_LOG` text) and above; "debug" by default.
  explicit LogCapture(std::string_view directives = "debug") {
    auto filter = parse_filter(directives);
    install(filter ? std::move(*filter) : Filter::fallback(),
            Writer::receiver([this](Level level, std::string_view target, std::string_view message) {
              std::lock_guard lock(mutex_);
              lines_.push_back(std::string(word(level)) + " " + std::string(target) + ": " + std::string(message));
            }));
  }
  ~LogCapture() { install(Filter::fallback(), Writer{}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every record so far, as "<level> <target>: <message>".
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  // The records that contain `text`.
  std::vector<std::string> matching(std::string_view text) const {
    std::vector<std::string> out;
    for (auto& line : lines()) {
      if (line.find(text) != std::string::npos) out.push_back(line);
    }
    return out;
  }

 private:
  static std::string_view word(Level level) {
    switch (level) {
      case Level::trace:
        return "trace";
      case Level::debug:
        return "debug";
      case Level::info:
        return "info";
      case Level::warn:
        return "warn";
      case Level::error:
        return "error";
      case Level::off:
        break;
    }
    return "off";
  }

  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace vesk::support::logging
