// For the confinement tests of a run stopped by a change from outside: a
// command that keeps trying a step until told to stop, the files it and the
// test write, and what a stopped run must show of what it got in.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>

#include <fmt/format.h>

#include "sandbox/confinement_fixture.hpp"

namespace vesk::sandbox::testing {

inline std::string text_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void put_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// As a sign-in or git writes a file: whole, beside it, then renamed over it.
inline void replace_by_rename(const fs::path& p, const std::string& text) {
  put_text(fs::path(p) += ".new", text);
  fs::rename(fs::path(p) += ".new", p);
}

inline std::size_t line_count(const fs::path& p) {
  const std::string text = text_of(p);
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// `command` confined by `s` with the whole run (the launcher, bwrap and the
// command) as nobody, as when a person starts vesk.
inline Ran run_as_nobody(const Sandbox& s, const std::string& command, const fs::path& cwd) {
  auto spec = s.shell(command, cwd);
  if (!spec) return {-3, spec.error().message()};
  spec->argv.insert(spec->argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  support::RunLimits limits;
  limits.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto ran = support::run(std::move(*spec), {}, limits);
  if (!ran) return {-2, ran.error().message};
  return {ran->status.code.value_or(-1), ran->out.bytes + ran->err.bytes};
}

// A run that goes on for a while, doing `step` until told to stop; what it
// printed and how it ended.
inline std::future<Ran> run_until_stopped(const Sandbox& s, const fs::path& ws, const std::string& step,
                                          bool unprivileged = false) {
  const std::string command =
      fmt::format("touch started; while [ ! -e stop ]; do {} ; echo >> ticks; sleep 0.01; done", step);
  return std::async(std::launch::async, [&s, ws, command, unprivileged] {
    return unprivileged ? run_as_nobody(s, command, ws) : run_in(s, command, ws);
  });
}

// Lets a run go on for twenty more steps after a change (time enough to use
// a lapse, were there one) or until it ends by itself, then stops it.
inline Ran after_twenty_more_steps(std::future<Ran>& run, const fs::path& ws) {
  const auto ticks = line_count(ws / "ticks");
  eventually([&] {
    return run.wait_for(std::chrono::seconds(0)) == std::future_status::ready || line_count(ws / "ticks") >= ticks + 20;
  });
  put_text(ws / "stop", "");
  return run.get();
}

// What the command wrote in the moment after a replace stays only where the
// run's output shows it: the file named, the line as it was added.
inline void expect_kept_only_if_shown(const Ran& r, const fs::path& ws, const std::string& file,
                                      const std::string& line, const std::string& name) {
  const std::string now = text_of(ws / file);
  if (now.find(line + "\n") == std::string::npos) return;
  EXPECT_NE(r.out.find("vesk: sandbox: " + file + " "), std::string::npos) << name << ": " << r.out;
  EXPECT_NE(r.out.find("\n+" + line + "\n"), std::string::npos) << name << ": " << r.out;
}

}  // namespace vesk::sandbox::testing
