// Helpers for the session store's tests: a temporary home, a fixed clock and
// the events of a small conversation.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "paths/abs_path.hpp"
#include "protocol/session.hpp"
#include "support/clock.hpp"
#include "tests/support/temp_dir.hpp"

namespace vesk::core::testing {

class TempDir : public test_support::TempDir {
 public:
  TempDir() : test_support::TempDir("vesk-core") {}

  // Gives the temporary directory as an AbsPath, the form the store's path functions take.
  paths::AbsPath abs() const { return *paths::AbsPath::from_bytes(path().string()); }
};

// Binary mode keeps the bytes exactly as stored, so tests compare file contents byte for byte.
inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Creates the file or truncates it, leaving exactly the given bytes.
inline void spit(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Masks to the permission bits, setuid, setgid and sticky included, dropping the file type, so the
// result compares directly with modes such as 0700; if stat fails, the zero-initialised st yields
// 0.
inline mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// 2026-12-12T07:43:11+00:00, a whole second.
inline std::shared_ptr<support::FakeClock> fixed_clock() {
  using namespace std::chrono;
  // The steady clock sits at its epoch and the wall clock at a fixed whole second, so the
  // timestamps tests write are reproducible.
  return std::make_shared<support::FakeClock>(steady_clock::time_point{},
                                              system_clock::time_point{seconds{1797061391}});
}

// Both parse helpers dereference the parse result, so they suit only well-formed literal ids.
inline protocol::TurnId turn_id(std::string_view text) { return *protocol::TurnId::parse(text); }
inline protocol::SessionId session_id(std::string_view text) { return *protocol::SessionId::parse(text); }

inline protocol::ToolCall tool_call(std::string id, std::string name, nlohmann::ordered_json args) {
  protocol::ToolCall call;
  call.id = protocol::ToolCallId(std::move(id));
  call.name = std::move(name);
  // ordered_json keeps the argument keys in the order the test wrote them.
  call.arguments = support::JsonValue(std::move(args));
  return call;
}

inline protocol::ToolResult tool_result(std::string id, std::string text,
                                        protocol::ToolStatus status = protocol::ToolStatus::Ok) {
  // The status defaults to Ok, and the text becomes the result's only content block.
  protocol::ToolResult result;
  result.id = protocol::ToolCallId(std::move(id));
  result.status = status;
  result.content.push_back(protocol::ContentBlock::text(std::move(text)));
  return result;
}

}  // namespace vesk::core::testing
