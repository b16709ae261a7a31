#include "sandbox/launcher.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <optional>
#include <string_view>
#include <vector>

#include "sandbox/argument_file.hpp"
#include "sandbox/placeholder_guard.hpp"
#include "support/printable.hpp"

namespace vesk::sandbox {

namespace {

constexpr std::string_view kLauncherWord = "__vesk-sandbox";
// More than a report ever holds (its lines are counted and cut).
constexpr std::size_t kMostReportBytes = 1024 * 1024;

// A descriptor the launcher was handed (its report, its arguments), kept
// from bwrap and so from the command.
std::expected<int, std::string> handed_fd(std::string_view arg) {
  int fd = -1;
  const auto [end, error] = std::from_chars(arg.data(), arg.data() + arg.size(), fd);
  if (error != std::errc{} || end != arg.data() + arg.size() || fd < 0) {
    return std::unexpected(fmt::format("bad descriptor `{}`", arg));
  }
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    return std::unexpected(fmt::format("bad descriptor `{}`: {}", arg, std::strerror(errno)));
  }
  return fd;
}

// The words of the file handed as `arg`, which is then closed.
std::expected<std::vector<std::string>, std::string> handed_words(std::string_view arg) {
  auto fd = handed_fd(arg);
  if (!fd) return std::unexpected(fd.error());
  auto words = read_argument_file(*fd);
  ::close(*fd);
  return words;
}

}  // namespace

std::expected<RunReport, std::string> RunReport::make() {
  const int fd = ::memfd_create("vesk-run-report", MFD_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("could not make a run report: {}", std::strerror(errno)));
  RunReport report;
  report.fd_ = std::make_shared<const support::UniqueFd>(fd);
  return report;
}

void RunReport::attach(support::ProcessSpec& spec) {
  if (spec.argv.size() < 2 || spec.argv[1] != kLauncherWord) return;
  int ends[2];
  // Without it the report is still whole for a run that ends by itself.
  const bool followed = ::pipe2(ends, O_CLOEXEC) == 0;
  // Passed descriptors are numbered from 3 in the order given.
  const std::size_t number = 3 + spec.pass_fds.size();
  spec.pass_fds.push_back(fd_);
  std::vector<std::string> options = {"--report-fd", std::to_string(number)};
  if (followed) {
    writers_gone_ = std::make_shared<const support::UniqueFd>(ends[0]);
    // Only the spec holds the other end: once the spawn is done with it,
    // the launcher and its watcher are the only writers left.
    spec.pass_fds.push_back(std::make_shared<const support::UniqueFd>(ends[1]));
    options.insert(options.end(), {"--report-open-fd", std::to_string(number + 1)});
  }
  spec.argv.insert(spec.argv.begin() + 2, options.begin(), options.end());
}

std::string RunReport::text() const {
  std::string out;
  char buffer[4096];
  for (off_t at = 0; out.size() < kMostReportBytes;) {
    const ssize_t n = ::pread(fd_->get(), buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
  return out;
}

std::string RunReport::text_once_told(std::chrono::steady_clock::time_point deadline) const {
  if (writers_gone_) {
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{writers_gone_->get(), POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready != 0) break;
    }
  }
  return text();
}

std::string printable_report(std::string_view report) {
  std::string out;
  while (!report.empty()) {
    const std::size_t end = report.find_first_of("\n\t");
    out += support::printable(report.substr(0, end));
    if (end == std::string_view::npos) break;
    out += report[end];
    report.remove_prefix(end + 1);
  }
  return out;
}

namespace {

// `args` with each `--args-fd N` before the command replaced by the words
// of the file N, which is then closed: bwrap is not to have it.
std::expected<std::vector<std::string>, std::string> expanded(std::span<char* const> args) {
  std::vector<std::string> out;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--") break;
    if (arg != "--args-fd" || i + 1 >= args.size()) {
      out.emplace_back(arg);
      continue;
    }
    auto words = handed_words(args[++i]);
    if (!words) return std::unexpected(words.error());
    out.insert(out.end(), std::make_move_iterator(words->begin()), std::make_move_iterator(words->end()));
  }
  out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return out;
}

}  // namespace

std::string run_helper(std::span<char* const> raw) {
  auto expanded_args = expanded(raw);
  if (!expanded_args) return expanded_args.error();
  const std::vector<std::string>& args = *expanded_args;
  std::vector<HoldRequest> holds;
  std::vector<std::filesystem::path> watches, shown, git_configs;
  std::optional<LateMounts> late;
  int report = STDERR_FILENO;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg == "--report-fd" && i + 1 < args.size()) {
      auto fd = handed_fd(args[++i]);
      if (!fd) return fd.error();
      report = *fd;
    } else if (arg == "--report-open-fd" && i + 1 < args.size()) {
      // Only held, by this process and its watcher, until both are gone.
      auto fd = handed_fd(args[++i]);
      if (!fd) return fd.error();
    } else if (arg == "--late-mounts-fd" && i + 1 < args.size()) {
      auto words = handed_words(args[++i]);
      if (!words) return words.error();
      late = LateMounts{std::move(*words)};
    } else if ((arg == "--hold-dir" || arg == "--hold-file") && i + 1 < args.size()) {
      const auto kind = arg == "--hold-dir" ? PlaceholderKind::directory : PlaceholderKind::file;
      holds.push_back({args[++i], kind});
    } else if ((arg == "--watch" || arg == "--watch-content" || arg == "--watch-config") && i + 1 < args.size()) {
      watches.emplace_back(args[++i]);
      if (arg != "--watch") shown.push_back(watches.back());
      if (arg == "--watch-config") git_configs.push_back(watches.back());
    } else {
      return fmt::format("unknown option `{}`", arg);
    }
  }
  if (i >= args.size()) return "no command to run";
  // With nothing to hold or watch it still follows vesk for the run, and
  // stands in front of bwrap alone: run_holding refuses any other program.
  std::vector<char*> program;
  for (std::size_t k = i; k < args.size(); ++k) program.push_back(const_cast<char*>(args[k].c_str()));
  return run_holding(holds, std::move(watches), {shown, git_configs}, report, program, std::move(late));
}

int run_launcher(int argc, char** argv) {
  std::span<char* const> all(argv, static_cast<std::size_t>(argc));
  const std::string error = run_helper(all.size() >= 2 ? all.subspan(2) : std::span<char* const>{});
  std::fprintf(stderr, "vesk: sandbox launcher: %s\n", error.c_str());
  std::fflush(stderr);
  return 126;
}

}  // namespace vesk::sandbox
