// RolloutRecorder: appends a session's events to its rollout.jsonl, one
// envelope per line, and keeps the session's meta.json current. The session
// owns one and logs every event through append(); read_log_from gives a
// transcript back as envelopes (resume, replays, subagent transcripts).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/rollout_error.hpp"
#include "core/session_meta.hpp"
#include "protocol/session.hpp"
#include "support/clock.hpp"

namespace vesk::core {

struct RecorderOptions {
  // Where `at` comes from; the system clock when empty.
  std::shared_ptr<const support::Clock> clock{};
};

class RolloutRecorder {
 public:
  // Opens `path` for appending (created 0600 when missing; the parent must
  // exist) and takes an advisory lock on it, so a second process writing the
  // same session fails here. A last line without its newline is ended when it
  // reads whole (readers kept it) and cut away when a crash tore it, then the
  // metadata is brought up to date from the transcript.
  static std::expected<RolloutRecorder, RolloutError> create(const std::filesystem::path& path,
                                                             RecorderOptions options = {});

  RolloutRecorder(RolloutRecorder&& other) noexcept;
  RolloutRecorder& operator=(RolloutRecorder&& other) noexcept;
  RolloutRecorder(const RolloutRecorder&) = delete;
  RolloutRecorder& operator=(const RolloutRecorder&) = delete;
  // Writes meta.json once more unless it already holds every line (failures
  // ignored) and releases the lock.
  ~RolloutRecorder();

  // Writes one line stamped with the current time and folds it into the
  // metadata; rewrites meta.json after session_start and turn_end. On failure
  // the metadata is left as it was, and a partly written line is cut away
  // before the next append.
  std::expected<void, RolloutError> append(protocol::SessionEvent event);
  // fdatasync of the transcript: the lines appended so far outlive a power cut.
  std::expected<void, RolloutError> sync();

  const SessionMeta& meta() const { return meta_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  RolloutRecorder(SessionMeta meta, std::filesystem::path path, int fd, RecorderOptions options);
  std::expected<void, RolloutError> cut_torn_tail();
  void close() noexcept;

  SessionMeta meta_;
  std::filesystem::path path_;
  int fd_ = -1;
  RecorderOptions options_;
  bool dirty_tail_ = false;  // a failed write may have left part of a line
  bool meta_behind_ = true;  // lines were added since meta.json was last written whole
};

// Appends one event, stamped now, to the transcript at `path` while its
// recorder may hold it open in this process (a subagent's report kept in its
// parent's transcript after the subagent's tool call is gone). The line goes
// out in one O_APPEND write, so both writers' lines stay whole; no lock is
// taken and nothing is created, and meta.json catches up at the next read.
std::expected<void, RolloutError> append_beside_recorder(const std::filesystem::path& path,
                                                         protocol::SessionEvent event);

// The envelopes of the transcript from byte `offset` (0 or a line start) on,
// in file order. Blank lines are passed over; lines that do not read are
// skipped with a warning. A last line without its newline is read when it
// reads whole, as the recorder keeps it, and passed over silently when torn.
std::expected<std::vector<protocol::SessionEventEnvelope>, RolloutError> read_log_from(
    const std::filesystem::path& path, std::uint64_t offset);

// The same for the events of `kinds` only (words of kSessionEventKinds),
// read a piece at a time: a line the recorder wrote with another kind is
// passed over unparsed and never held whole, so scanning a long transcript
// for a few events costs the memory of those events, not of the file. Lines
// whose kind cannot be seen from their start are read in full to find it.
// An unreadable file fails as read_log_from does.
std::expected<std::vector<protocol::SessionEventEnvelope>, RolloutError> read_log_kinds_from(
    const std::filesystem::path& path, std::uint64_t offset, std::span<const std::string_view> kinds);

}  // namespace vesk::core
