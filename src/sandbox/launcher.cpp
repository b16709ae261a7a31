#include "sandbox/launcher.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "sandbox/placeholder_guard.hpp"

namespace vesk::sandbox {

namespace {

constexpr std::string_view kLauncherWord = "__vesk-sandbox";
// More than a report ever holds (its lines are counted and cut).
constexpr std::size_t kMostReportBytes = 1024 * 1024;

// The report descriptor, kept from bwrap and so from the command.
std::expected<int, std::string> report_fd_of(std::string_view arg) {
  int fd = -1;
  const auto [end, error] = std::from_chars(arg.data(), arg.data() + arg.size(), fd);
  if (error != std::errc{} || end != arg.data() + arg.size() || fd < 0) {
    return std::unexpected(fmt::format("bad report descriptor `{}`", arg));
  }
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    return std::unexpected(fmt::format("bad report descriptor `{}`: {}", arg, std::strerror(errno)));
  }
  return fd;
}

}  // namespace

std::expected<RunReport, std::string> RunReport::make() {
  const int fd = ::memfd_create("vesk-run-report", MFD_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("could not make a run report: {}", std::strerror(errno)));
  RunReport report;
  report.fd_ = std::make_shared<const support::UniqueFd>(fd);
  return report;
}

void RunReport::attach(support::ProcessSpec& spec) const {
  if (spec.argv.size() < 2 || spec.argv[1] != kLauncherWord) return;
  // Passed descriptors are numbered from 3 in the order given.
  const std::size_t number = 3 + spec.pass_fds.size();
  spec.pass_fds.push_back(fd_);
  spec.argv.insert(spec.argv.begin() + 2, {"--report-fd", std::to_string(number)});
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

std::string run_helper(std::span<char* const> args) {
  std::vector<HoldRequest> holds;
  std::vector<std::filesystem::path> watches, shown;
  int report = STDERR_FILENO;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg == "--report-fd" && i + 1 < args.size()) {
      auto fd = report_fd_of(args[++i]);
      if (!fd) return fd.error();
      report = *fd;
    } else if ((arg == "--hold-dir" || arg == "--hold-file") && i + 1 < args.size()) {
      const auto kind = arg == "--hold-dir" ? PlaceholderKind::directory : PlaceholderKind::file;
      holds.push_back({args[++i], kind});
    } else if ((arg == "--watch" || arg == "--watch-content") && i + 1 < args.size()) {
      watches.emplace_back(args[++i]);
      if (arg == "--watch-content") shown.push_back(watches.back());
    } else {
      return fmt::format("unknown option `{}`", arg);
    }
  }
  if (i >= args.size()) return "no command to run";
  // With nothing to hold or watch it still follows vesk for the run, and
  // stands in front of bwrap alone: run_holding refuses any other program.
  return run_holding(holds, std::move(watches), shown, report, args.subspan(i));
}

int run_launcher(int argc, char** argv) {
  std::span<char* const> all(argv, static_cast<std::size_t>(argc));
  const std::string error = run_helper(all.size() >= 2 ? all.subspan(2) : std::span<char* const>{});
  std::fprintf(stderr, "vesk: sandbox launcher: %s\n", error.c_str());
  std::fflush(stderr);
  return 126;
}

}  // namespace vesk::sandbox
