// Stored sessions written straight into a home's session store, not through
// the recorder, for the benchmarks that list them: ten projects, each session
// a start and one prompt, and (when `finished`) the end of that turn.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "core/store.hpp"
#include "paths/abs_path.hpp"
#include "protocol/session.hpp"

namespace vesk::bench {

inline void write_small(const std::filesystem::path& path, const std::string& contents) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, contents.data(), contents.size()) < 0) std::perror(path.c_str());
  if (fd >= 0) ::close(fd);
}

inline void write_stored_sessions(const paths::AbsPath& home, int count, bool finished) {
  for (int i = 0; i < count; ++i) {
    const auto cwd = *paths::AbsPath::from_bytes(fmt::format("/work/project{}", i % 10));
    const auto id = protocol::SessionId::new_v7();
    const std::filesystem::path dir = core::session_dir(home, cwd, id).str();
    std::filesystem::create_directories(dir);
    const auto turn = protocol::TurnId::new_v7().to_string();
    std::string log = fmt::format(
        R"({{"at":"2026-12-12T07:43:11+00:00","kind":"session_start","cwd":"{}","provider":"p","model":"m"}})"
        "\n"
        R"({{"at":"2026-12-12T07:43:12+00:00","kind":"turn_start","turn":"{}","input":{{"role":"user","content":[{{"type":"text","text":"prompt number {}"}}]}}}})"
        "\n",
        cwd.str(), turn, i);
    if (finished) {
      log += fmt::format(
          R"({{"at":"2026-12-12T07:43:13+00:00","kind":"turn_end","turn":"{}","stop_reason":"end_turn","usage":{{"input_tokens":10,"output_tokens":2,"cached_input_tokens":0,"reasoning_tokens":0}}}})"
          "\n",
          turn);
    }
    write_small(dir / core::kRolloutFileName, log);
  }
}

}  // namespace vesk::bench
