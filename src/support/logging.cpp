/*
 * Sets up per-target spdlog loggers whose levels come from a filter of comma-separated directives,
 * and routes all of them to one shared sink chosen by install(). parse_filter or filter_from_env
 * produce the Filter; install() stores it, builds a LineSink for standard error, a log file or a
 * receiver, and reconfigures every logger that logger() has handed out so far. Loggers created
 * before install() stay at level off until it runs, and all registry state is read and changed
 * under its one mutex. A separate startup trace records one steady-clock instant and, when
 * VESK_STARTUP_TRACE is set, prints elapsed-time lines to standard error.
 */
#include "support/logging.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <fmt/core.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include "support/ascii.hpp"
#include "support/control_pictures.hpp"
#include "support/utf8.hpp"

namespace vesk::support::logging {
namespace {

// Each word's position is cast to Level by parse_level, so this order has to match Level's own;
// "off" is the sixth and has no label or colour.
constexpr std::array<std::string_view, 6> kLevelWords = {"trace", "debug", "info", "warn", "error", "off"};
// Padded to five characters so the columns after the label line up.
constexpr std::array<std::string_view, 5> kLevelLabels = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};
// Terminal colours of the five levels: magenta, blue, green, yellow, red.
constexpr std::array<std::string_view, 5> kLevelColours = {"\x1b[35m", "\x1b[34m", "\x1b[32m", "\x1b[33m",
                                                           "\x1b[31m"};
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

// Case is ignored, so "WARN" and "Warn" both give Level::warn.
std::optional<Level> parse_level(std::string_view word) {
  for (std::size_t i = 0; i < kLevelWords.size(); ++i) {
    if (ascii::equal_ignoring_case(word, kLevelWords[i])) return static_cast<Level>(i);
  }
  return std::nullopt;
}

// Targets are module paths: "vesk_core", "vesk_core::turn".
bool valid_target(std::string_view target) {
  // Accepts module-path characters: "vesk_core::turn" passes, while "a b" or anything holding '='
  // fails.
  if (target.empty()) return false;
  for (char c : target) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == ':' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A bare word is tried first as a level, which then applies to every target; otherwise it is a
// target enabled down to trace. So "debug" sets the default and "vesk_core" opens that module
// fully.
std::optional<Directive> parse_directive(std::string_view piece) {
  const auto eq = piece.find('=');
  if (eq == std::string_view::npos) {
    if (auto level = parse_level(piece)) return Directive{"", *level};
    if (valid_target(piece)) return Directive{std::string(piece), Level::trace};
    return std::nullopt;
  }
  // Split at the first '=', so "a=b=c" gives the level text "b=c" and is rejected.
  const std::string_view target = piece.substr(0, eq);
  const auto level = parse_level(piece.substr(eq + 1));
  if (!level || !valid_target(target)) return std::nullopt;
  return Directive{std::string(target), *level};
}

// Matches only at module boundaries: "vesk_core" covers "vesk_core" and "vesk_core::turn" but not
// "vesk_core_x".
bool covers(std::string_view directive_target, std::string_view target) {
  if (directive_target.empty()) return true;
  if (!target.starts_with(directive_target)) return false;
  const std::string_view rest = target.substr(directive_target.size());
  return rest.empty() || rest.starts_with("::");
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::trace: return spdlog::level::trace;
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::warn: return spdlog::level::warn;
    case Level::error: return spdlog::level::err;
    case Level::off: return spdlog::level::off;
  }
  // Reached only for a value outside the enum.
  return spdlog::level::off;
}

// spdlog's critical, and any other level not listed, is reported as error.
Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return Level::trace;
    case spdlog::level::debug: return Level::debug;
    case spdlog::level::info: return Level::info;
    case spdlog::level::warn: return Level::warn;
    default: return Level::error;
  }
}

// A short write leaves the rest of the bytes to the next call, and EINTR retries the same bytes.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a log line that cannot be written is dropped, never fatal
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Formats and writes each record as one whole line, under a lock, with no
// buffer of its own: a line is out when the call returns.
class LineSink final : public spdlog::sinks::sink {
 public:
  LineSink(bool colour, std::shared_ptr<AppendFile> file, Writer::Receiver receive = {})
      : colour_(colour), file_(std::move(file)), receive_(std::move(receive)) {}

  // A receiver gets the raw target and message, unformatted, and is called under the sink's lock,
  // so calls never overlap.
  void log(const spdlog::details::log_msg& msg) override {
    const std::string_view target(msg.logger_name.data(), msg.logger_name.size());
    const std::string_view message(msg.payload.data(), msg.payload.size());
    if (receive_) {
      std::lock_guard lock(mutex_);
      receive_(from_spdlog(msg.level), target, message);
      return;
    }
    // A record quotes other people's words (a vendor's error, an MCP server's
    // reason): on a terminal their control characters are shown, not obeyed.
    const std::string shown = on_terminal_ ? terminal_text(message) : std::string();
    // The line is formatted before the lock is taken, so the lock covers only the write.
    const std::string text =
        format_line(msg.time, from_spdlog(msg.level), target, on_terminal_ ? shown : message, colour_ && on_terminal_);
    std::lock_guard lock(mutex_);
    if (file_) {
      (void)file_->append(text);
    } else {
      write_all(STDERR_FILENO, text);
    }
  }
  // Nothing is held by this sink between calls, so there is nothing to flush.
  void flush() override {}
  // The line format is ours; spdlog patterns do not apply.
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  // Colour codes only on a terminal: standard error sent to a file or a
  // pipe keeps the plain line.
  bool colour_;
  std::shared_ptr<AppendFile> file_;
  Writer::Receiver receive_;
  // Must stay declared after file_ and receive_, since members are initialised in declaration
  // order and this reads both.
  bool on_terminal_ = !file_ && !receive_ && ::isatty(STDERR_FILENO) == 1;
  std::mutex mutex_;
};

// Every field is read and changed only under mutex.
struct Registry {
  std::mutex mutex;
  bool installed = false;
  Filter filter;
  std::shared_ptr<spdlog::sinks::sink> sink;  // null: records are discarded
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: threads may log during exit
  return *r;
}

// Called with the registry's mutex held. Without install(), or with a discarding writer (null
// sink), the logger is set to off.
void configure(const Registry& r, spdlog::logger& log) {
  log.sinks().clear();
  if (r.sink) log.sinks().push_back(r.sink);
  const Level level = r.installed && r.sink ? r.filter.level_for(log.name()) : Level::off;
  log.set_level(to_spdlog(level));
}

}  // namespace

// Used when the environment gives nothing usable: warnings and errors from every target.
Filter Filter::fallback() { return Filter{{Directive{"", Level::warn}}}; }

// For example, with "info,vesk_core=debug,vesk_core::turn=trace", the target "vesk_core::turn::x"
// is covered by all three and gets trace; a target covered by none gets off.
Level Filter::level_for(std::string_view target) const {
  const Directive* best = nullptr;
  for (const Directive& d : directives) {
    if (!covers(d.target, target)) continue;
    // The longer target is the more specific; among equals the later wins.
    if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
  }
  return best ? best->level : Level::off;
}

// Relies on Level ordering from trace up to off: with warn allowed, info is rejected and error
// passes.
bool Filter::enabled(std::string_view target, Level level) const {
  const Level allowed = level_for(target);
  return level != Level::off && allowed != Level::off && level >= allowed;
}

// Blank pieces are skipped, but a single bad piece rejects the whole text, leaving the caller to
// pick a fallback.
std::optional<Filter> parse_filter(std::string_view text) {
  Filter filter;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = text.find(',', start);
    const std::size_t end = comma == std::string_view::npos ? text.size() : comma;
    const std::string_view piece = trim_blanks(text.substr(start, end - start));
    if (!piece.empty()) {
      auto directive = parse_directive(piece);
      if (!directive) return std::nullopt;
      filter.directives.push_back(std::move(*directive));
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return filter;
}

// A value that parses replaces the fallback completely, so targets it does not cover are off.
Filter filter_from_env(const char* value) {
  if (value == nullptr) return Filter::fallback();
  const std::string_view text(value);
  if (!utf8::is_valid(text)) return Filter::fallback();
  if (auto filter = parse_filter(text)) return std::move(*filter);
  return Filter::fallback();
}

// Colour stays on when the variable is unset and is turned off by any non-empty value that is
// valid UTF-8.
bool colour_from_env(const char* no_color) {
  if (no_color == nullptr) return true;
  const std::string_view text(no_color);
  return text.empty() || !utf8::is_valid(text);
}

std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view target,
                        std::string_view message, bool colour) {
  using namespace std::chrono;
  const auto since_epoch = time.time_since_epoch();
  auto secs = duration_cast<seconds>(since_epoch);
  auto micros = duration_cast<microseconds>(since_epoch - secs).count();
  // For a time half a second before the epoch, secs truncates to 0 and micros is -500000; the fix
  // gives secs -1 and micros 500000, so the stamp shows second 59 and .500000.
  if (micros < 0) {  // before 1970: floor, not truncate
    secs -= seconds(1);
    micros += 1'000'000;
  }
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  gmtime_r(&t, &tm);
  const std::string stamp = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900,
                                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
  // Level::off would index past the five-entry arrays, so it is shown as ERROR.
  const std::size_t index = level == Level::off ? 4 : static_cast<std::size_t>(level);
  const std::string_view label = kLevelLabels[index];

  std::string out;
  // The 32 extra bytes cover the label, spaces, ": " and the newline when colour is off; colour
  // codes may make the string grow past it.
  out.reserve(stamp.size() + target.size() + message.size() + 32);
  if (colour) {
    out.append(kDim).append(stamp).append(kReset).push_back(' ');
    out.append(kLevelColours[index]).append(label).append(kReset).push_back(' ');
    out.append(kDim).append(target).append(kReset).append(": ");
  } else {
    out.append(stamp).push_back(' ');
    out.append(label).push_back(' ');
    out.append(target).append(": ");
  }
  out.append(message).push_back('\n');
  return out;
}

Writer Writer::standard_error(bool colour) {
  Writer w;
  w.kind_ = Kind::standard_error;
  w.colour_ = colour;
  return w;
}

// The file moves into a shared_ptr so the sink built at install() shares it.
Writer Writer::file(AppendFile file) {
  Writer w;
  w.kind_ = Kind::file;
  w.file_ = std::make_shared<AppendFile>(std::move(file));
  return w;
}

Writer Writer::receiver(Receiver receive) {
  Writer w;
  w.kind_ = Kind::receiver;
  w.receive_ = std::move(receive);
  return w;
}

// The directory is made with mode 0700 and the log file opened with 0600, both under home/log.
std::expected<AppendFile, FileError> open_log_file(const std::filesystem::path& home) {
  const std::filesystem::path dir = home / "log";
  if (auto made = create_directories(dir, 0700); !made) return std::unexpected(made.error());
  return AppendFile::open(dir / "vesk.log", AppendOptions{.mode = 0600});
}

// Each call replaces the filter and sink and reconfigures all cached loggers. The lock is released
// before logger("vesk") runs, since that call takes the same mutex.
void install(Filter filter, Writer writer) {
  Registry& r = registry();
  std::shared_ptr<spdlog::logger> fallback_logger;
  {
    std::lock_guard lock(r.mutex);
    r.installed = true;
    r.filter = std::move(filter);
    switch (writer.kind_) {
      case Writer::Kind::discard: r.sink.reset(); break;
      case Writer::Kind::standard_error: r.sink = std::make_shared<LineSink>(writer.colour_, nullptr); break;
      case Writer::Kind::file: r.sink = std::make_shared<LineSink>(false, writer.file_); break;
      case Writer::Kind::receiver:
        r.sink = std::make_shared<LineSink>(false, nullptr, std::move(writer.receive_));
        break;
    }
    // Loggers handed out earlier keep working and pick up the new sink and level here.
    for (auto& [name, log] : r.loggers) configure(r, *log);
  }
  // Code that logs through spdlog's own free functions lands here too, under
  // the target "vesk", instead of on spdlog's coloured stdout default.
  spdlog::set_default_logger(logger("vesk"));
}

// One logger per target, shared by every caller; a new one is configured from the registry as it
// stands at that moment.
std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.loggers.find(std::string(target));
  if (it != r.loggers.end()) return it->second;
  auto log = std::make_shared<spdlog::logger>(std::string(target));
  configure(r, *log);
  r.loggers.emplace(std::string(target), log);
  return log;
}

}  // namespace vesk::support::logging

namespace vesk::support::startup_trace {
namespace {

// Marks that set_start has not run yet.
constexpr std::int64_t kUnset = INT64_MIN;
std::atomic<std::int64_t> g_start{kUnset};  // constant-initialised: no start-up cost

// Trailing zeros of the fraction are trimmed: 1'500'000 ns gives whole 1 and "500000", trimmed to
// "5", so "1.5ms"; a zero fraction prints no point.
std::string with_fraction(std::int64_t whole, std::int64_t fraction, int digits, std::string_view unit) {
  std::string out = fmt::format("{}", whole);
  if (fraction != 0) {
    std::string frac = fmt::format("{:0{}}", fraction, digits);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out.push_back('.');
    out += frac;
  }
  out += unit;
  return out;
}

}  // namespace

// The exchange succeeds only from kUnset, so the first call sets the start and later calls leave
// it as it is.
void set_start() {
  const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  std::int64_t expected = kUnset;
  g_start.compare_exchange_strong(expected, now);
}

std::optional<std::chrono::steady_clock::time_point> start_instant() {
  const std::int64_t start = g_start.load(std::memory_order_acquire);
  if (start == kUnset) return std::nullopt;
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(start));
}

// Negative durations print as "0ns"; 999 ns gives "999ns" and 2'000'000'000 ns gives "2s".
std::string format_elapsed(std::chrono::nanoseconds elapsed) {
  const std::int64_t ns = elapsed.count() < 0 ? 0 : elapsed.count();
  if (ns >= 1'000'000'000) return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return with_fraction(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return with_fraction(ns / 1'000, ns % 1'000, 3, "µs");
  return fmt::format("{}ns", ns);
}

std::string line(std::chrono::nanoseconds elapsed, std::string_view label) {
  const std::string time = format_elapsed(elapsed);
  // Width is counted in characters, not bytes, since "µs" is longer in UTF-8; "1.5ms" has width 5
  // and gets two spaces before it.
  const std::size_t width = utf8::count_chars(time);
  std::string out = "[startup] ";
  if (width < 7) out.append(7 - width, ' ');
  out += time;
  out.push_back(' ');
  out.append(label);
  out.push_back('\n');
  return out;
}

void mark(std::string_view label) {
  // The variable is checked on every call, and nothing is printed until set_start has run.
  if (std::getenv("VESK_STARTUP_TRACE") == nullptr) return;
  const std::int64_t start = g_start.load(std::memory_order_acquire);
  if (start == kUnset) return;
  // Guarantees the clock's raw count is in nanoseconds, so the difference below can be used as
  // nanoseconds directly.
  static_assert(std::is_same_v<std::chrono::steady_clock::duration, std::chrono::nanoseconds>);
  const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  const std::string text = line(std::chrono::nanoseconds(now - start), label);
  // One write, so lines from several threads never interleave.
  (void)!::write(STDERR_FILENO, text.data(), text.size());
}

}  // namespace vesk::support::startup_trace
