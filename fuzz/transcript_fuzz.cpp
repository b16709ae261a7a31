// Transcripts read -> written -> read. The input is a session log as a file
// holds it. What the reader keeps of it, written line by line, reads back to
// the same envelopes and writes again to the same text, and both rebuild the
// same history. The reader that keeps only some kinds keeps, of the same
// file, exactly those envelopes of the full read. And a resumed session that
// records the history it rebuilt (as its next request or a rewind does)
// rebuilds that history again, numbering and all. Resume reads only from the
// baseline its metadata keeps, and must rebuild what the whole log does. The
// recorder, opened on the log, keeps exactly the lines the reader kept (it
// ends or cuts a last line without its line feed) and appends after them,
// and the metadata it stores is the one folded from the log from scratch.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/history.hpp"
#include "core/rollout.hpp"
#include "core/session_meta.hpp"
#include "fuzz/fuzz_check.hpp"
#include "protocol/session.hpp"
#include "support/clock.hpp"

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

// A directory for the recorder, which locks and writes real files beside
// the log; in memory where the system has a place for it.
class ScratchDirectory {
 public:
  ScratchDirectory() {
    const std::filesystem::path shm = "/dev/shm";
    std::string pattern =
        ((std::filesystem::is_directory(shm) ? shm : std::filesystem::temp_directory_path()) / "vesk-transcript-XXXXXX")
            .native();
    if (::mkdtemp(pattern.data()) == nullptr) vesk::fuzz::fail("mkdtemp");
    path_ = pattern;
  }
  ~ScratchDirectory() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::vector<SessionEventEnvelope> read_all(const std::filesystem::path& path) {
  auto read = core::read_log_from(path, 0);
  check(read.has_value(), "the log reads");
  return std::move(*read);
}

std::vector<SessionEventEnvelope> read_all(const MemoryFile& file) { return read_all(file.path()); }

bool same(const core::RebuiltHistory& a, const core::RebuiltHistory& b) {
  return a.history == b.history && a.next_user_turn == b.next_user_turn;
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

void check_recorder(std::string_view input, const std::vector<SessionEventEnvelope>& first,
                    const core::RebuiltHistory& rebuilt) {
  static const ScratchDirectory scratch;
  static const auto clock = std::make_shared<vesk::support::FakeClock>();
  const std::filesystem::path log = scratch.path() / "rollout.jsonl";
  const std::filesystem::path meta_file = scratch.path() / "meta.json";
  std::filesystem::remove(meta_file);
  std::ofstream(log, std::ios::binary | std::ios::trunc) << input;

  const SessionEventEnvelope next = recorded(rebuilt);
  core::SessionMeta kept;
  {
    auto recorder = core::RolloutRecorder::create(log, {.clock = clock});
    check(recorder.has_value(), "the recorder opens the log");
    check(recorder->append(next.event).has_value(), "the recorder appends");
    kept = recorder->meta();
  }  // stores meta.json

  const std::vector<SessionEventEnvelope> after = read_all(log);
  check(after.size() == first.size() + 1 && std::equal(first.begin(), first.end(), after.begin()),
        "the recorder keeps the lines the reader kept");
  check(after.back().event == next.event, "the recorder appends after the lines it kept");

  const auto length = static_cast<std::uint64_t>(std::filesystem::file_size(log));
  const auto stored = core::SessionMeta::read(log, length);
  check(stored.has_value(), "the stored metadata reads");
  check(*stored == kept, "the stored metadata reads back as the recorder kept it");
  std::filesystem::remove(meta_file);
  const auto folded = core::SessionMeta::refreshed(log);
  check(folded.has_value() && *folded == kept, "the metadata folded from scratch is the one the recorder kept");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const MemoryFile file;
  const std::string_view input = vesk::fuzz::as_text(data, size);

  file.hold(input);
  const std::vector<SessionEventEnvelope> first = read_all(file);
  check_kinds_reader(file, input, first);
  const core::RebuiltHistory rebuilt = core::rebuild_history(first);

  // Nothing beside the log: the metadata is folded from the log alone.
  auto meta = core::SessionMeta::refreshed(file.path());
  check(meta.has_value(), "the metadata folds from the memory file");
  auto from_baseline = core::read_log_from(file.path(), meta->baseline.value_or(0));
  check(from_baseline.has_value(), "the memory file reads from the baseline");
  check(same(core::rebuild_history(*from_baseline), rebuilt),
        "the log from its baseline rebuilds the history the whole log does");

  const std::string text = written(first);
  file.hold(text);
  const std::vector<SessionEventEnvelope> second = read_all(file);
  check(second == first, "the written lines read back to the envelopes they were written from");
  check(written(second) == text, "writing what was read back gives the same text");

  check(same(core::rebuild_history(second), rebuilt), "the written lines rebuild the same history");

  file.hold(text + vesk::protocol::write_line(recorded(rebuilt)));
  const core::RebuiltHistory resumed = core::rebuild_history(read_all(file));
  check(resumed.history == rebuilt.history, "a recorded history rebuilds the same history");
  check(resumed.next_user_turn == rebuilt.next_user_turn, "a recorded history keeps the number of the next turn");
  check_recorder(input, first, rebuilt);
  return 0;
}
