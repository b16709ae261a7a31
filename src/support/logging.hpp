// The process-wide logger and the start-up trace.
//
// The entry reads the `VESK_LOG` filter, picks one writer (standard error, the
// log file, or nothing) and installs the logger once; every component then asks
// `logger("<target>")` for its own spdlog logger and logs through it. The
// start-up trace prints "[startup] <elapsed> <label>" lines when
// `VESK_STARTUP_TRACE` is present, from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/atomic_file.hpp"

namespace spdlog {
class logger;
}

namespace vesk::support::logging {

enum class Level : std::uint8_t { trace, debug, info, warn, error, off };

// One comma-separated piece of the filter: a level for every target, or for one
// target and the targets below it ("vesk_core" also covers "vesk_core::turn").
struct Directive {
  std::string target;  // empty: every target
  Level level = Level::trace;
};

struct Filter {
  std::vector<Directive> directives;

  // The single directive "warn": used when `VESK_LOG` is unset or unreadable.
  static Filter fallback();

  // The most specific directive whose target covers `target` decides; a target
  // no directive covers logs nothing.
  Level level_for(std::string_view target) const;
  bool enabled(std::string_view target, Level level) const;
};

// Reads directives "LEVEL", "TARGET" (everything for that target) and
// "TARGET=LEVEL"; levels are trace, debug, info, warn, error, off in any letter
// case. Empty pieces between commas are skipped, so "" is a filter without
// directives. Any piece that cannot be read refuses the whole text.
std::optional<Filter> parse_filter(std::string_view text);

// The filter for the raw value of `VESK_LOG` (null when unset): the parsed
// directives, or the fallback when the value is not UTF-8 or does not parse.
Filter filter_from_env(const char* value);

// Colour is on unless `NO_COLOR` (raw value, null when unset) holds a
// non-empty UTF-8 text.
bool colour_from_env(const char* no_color);

// One record as a line: "<UTC time, 6 fraction digits>Z <LEVEL> <target>: <message>\n",
// the level right-aligned in five characters. With colour the time, the level
// and the target carry terminal colour codes.
std::string format_line(std::chrono::system_clock::time_point time, Level level,
                        std::string_view target, std::string_view message, bool colour);

// Where records go. A default-made writer discards everything.
class Writer {
 public:
  Writer() = default;
  static Writer standard_error(bool colour);
  static Writer file(AppendFile file);
  // Hands every record to `receive` instead of writing it: for tests that
  // read what the code under test logged.
  using Receiver = std::function<void(Level level, std::string_view target, std::string_view message)>;
  static Writer receiver(Receiver receive);

 private:
  friend void install(Filter filter, Writer writer);
  enum class Kind : std::uint8_t { discard, standard_error, file, receiver };
  Kind kind_ = Kind::discard;
  bool colour_ = false;
  std::shared_ptr<AppendFile> file_;
  Receiver receive_;
};

// Creates `<home>/log` (0700, with missing parents) and opens
// `<home>/log/vesk.log` for appending (created 0600; never truncated, never
// through a symlink).
std::expected<AppendFile, FileError> open_log_file(const std::filesystem::path& home);

// Installs the process-wide logger. Called once by the entry before anything
// logs; loggers handed out earlier pick up the filter and writer too.
void install(Filter filter, Writer writer);

// The logger of one target ("vesk_core::turn"), made on first use and shared.
// Before `install` it discards everything.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

}  // namespace vesk::support::logging

namespace vesk::support::startup_trace {

// Records the start instant once; later calls keep the first reading.
void set_start();

// The instant set_start recorded; none before it.
std::optional<std::chrono::steady_clock::time_point> start_instant();

// Writes "[startup] {elapsed:>7} {label}" on standard error when
// `VESK_STARTUP_TRACE` is present (any value, even empty) and the start
// instant is set. Costs one environment lookup when the trace is off.
void mark(std::string_view label);

// "1.5s", "12.345678ms", "250µs", "0ns": the largest unit whose integer part
// is not zero, trailing fraction zeros dropped.
std::string format_elapsed(std::chrono::nanoseconds elapsed);

// The whole line `mark` writes, newline included.
std::string line(std::chrono::nanoseconds elapsed, std::string_view label);

}  // namespace vesk::support::startup_trace
