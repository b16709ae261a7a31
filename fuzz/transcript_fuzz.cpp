// Transcripts read -> written -> read. The input is a session log as a file
// holds it. What the reader keeps of it, written line by line, reads back to
// the same envelopes and writes again to the same text, and both rebuild the
// same history. The reader that keeps only some kinds keeps, of the same
// file, exactly those envelopes of the full read. And a resumed session that
// records the history it rebuilt (as its next request or a rewind does)
// rebuilds that history again, numbering and all.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/history.hpp"
#include "core/rollout.hpp"
#include "fuzz/fuzz_check.hpp"
#include "protocol/session.hpp"

namespace {

using vesk::fuzz::check;
using vesk::protocol::SessionEventEnvelope;
namespace core = vesk::core;
namespace ev = vesk::protocol::events;

// The log lives in memory: the readers open it by path, as they open a
// session's log, without a disk write per input.
class MemoryFile {
 public:
  MemoryFile() : fd_(::memfd_create("transcript", MFD_CLOEXEC)) {
    if (fd_ < 0) vesk::fuzz::fail("memfd_create");
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }

  void hold(std::string_view bytes) const {
    check(::ftruncate(fd_, 0) == 0, "the memory file empties");
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
      check(n > 0, "the memory file takes the bytes");
      done += static_cast<std::size_t>(n);
    }
  }

  const std::filesystem::path& path() const { return path_; }

 private:
  int fd_;
  std::filesystem::path path_;
};

std::vector<SessionEventEnvelope> read_all(const MemoryFile& file) {
  auto read = core::read_log_from(file.path(), 0);
  check(read.has_value(), "the memory file reads");
  return std::move(*read);
}

std::string written(const std::vector<SessionEventEnvelope>& envelopes) {
  std::string out;
  for (const auto& envelope : envelopes) {
    const std::string line = vesk::protocol::write_line(envelope);
    check(!line.empty() && line.back() == '\n' && line.find('\n') == line.size() - 1,
          "a written line ends with its only line feed");
    out += line;
  }
  return out;
}

// The kinds asked of the kinds reader, chosen by the input so that every
// subset comes up: bit i of the hash keeps kind i.
std::vector<std::string_view> kinds_for(std::string_view input) {
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : input) hash = (hash ^ c) * 1099511628211ull;
  std::vector<std::string_view> kinds;
  for (std::size_t i = 0; i < vesk::protocol::kSessionEventKinds.size(); ++i) {
    if ((hash >> i) & 1u) kinds.push_back(vesk::protocol::kSessionEventKinds[i]);
  }
  return kinds;
}

void check_kinds_reader(const MemoryFile& file, std::string_view input,
                        const std::vector<SessionEventEnvelope>& all) {
  const std::vector<std::string_view> kinds = kinds_for(input);
  auto some = core::read_log_kinds_from(file.path(), 0, kinds);
  check(some.has_value(), "the kinds reader reads the memory file");
  std::vector<SessionEventEnvelope> expected;
  for (const auto& envelope : all) {
    for (std::string_view kind : kinds) {
      if (vesk::protocol::kind_word(envelope.event) == kind) {
        expected.push_back(envelope);
        break;
      }
    }
  }
  check(*some == expected, "the kinds reader keeps the envelopes of its kinds that the full read keeps");
}

// A history recorded whole: as the next request carries it, or, when it is
// empty (a request with no messages carries none), as a rewind does.
SessionEventEnvelope recorded(const core::RebuiltHistory& rebuilt) {
  if (rebuilt.history.empty()) {
    ev::Rewound rewound;
    rewound.history = rebuilt.history;
    rewound.next_user_turn = rebuilt.next_user_turn;
    return {"2026-12-14T00:00:00Z", std::move(rewound)};
  }
  ev::ModelRequest request;
  request.turn = *vesk::protocol::TurnId::parse("0190f3a2-7c1e-7d3a-9b2e-4f5a6b7c8d9e");
  request.messages = rebuilt.history;
  request.next_user_turn = rebuilt.next_user_turn;
  return {"2026-12-14T00:00:00Z", std::move(request)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const MemoryFile file;
  const std::string_view input = vesk::fuzz::as_text(data, size);

  file.hold(input);
  const std::vector<SessionEventEnvelope> first = read_all(file);
  check_kinds_reader(file, input, first);

  const std::string text = written(first);
  file.hold(text);
  const std::vector<SessionEventEnvelope> second = read_all(file);
  check(second == first, "the written lines read back to the envelopes they were written from");
  check(written(second) == text, "writing what was read back gives the same text");

  const core::RebuiltHistory rebuilt = core::rebuild_history(first);
  const core::RebuiltHistory rebuilt_again = core::rebuild_history(second);
  check(rebuilt_again.history == rebuilt.history && rebuilt_again.next_user_turn == rebuilt.next_user_turn,
        "the written lines rebuild the same history");

  file.hold(text + vesk::protocol::write_line(recorded(rebuilt)));
  const core::RebuiltHistory resumed = core::rebuild_history(read_all(file));
  check(resumed.history == rebuilt.history, "a recorded history rebuilds the same history");
  check(resumed.next_user_turn == rebuilt.next_user_turn, "a recorded history keeps the number of the next turn");
  return 0;
}
