// The interface's side of the "@" file search: which mention the cursor
// stands in, the queries sent to the file finder's daemon for it, and the
// latest results taken from the daemon on a timer tick.
//
//   state.update(line, cursor);           // after every edit of the input
//   if (state.poll()) redraw;             // on every timer tick
//   if (auto r = state.accept()) line.replace(r->start, r->end - r->start, r->text);
//
// The daemon is created on the first mention and kept (with its walk of the
// working directory) until the state goes; releasing the state stops and
// joins its thread.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzzy-file-search/daemon.hpp"

namespace vesk::tui {

// One "@" token on the input line, in byte offsets of that line.
struct Mention {
  std::string query;  // from after the "@" to the cursor, "!" kept
  std::size_t at = 0;
  std::size_t end = 0;  // where the token ends
  std::size_t cursor = 0;
  friend bool operator==(const Mention&, const Mention&) = default;
};

// The mention at `cursor` in `line`, if the cursor stands in one.
std::optional<Mention> find_mention(std::string_view line, std::size_t cursor);

struct Completion {
  std::string text;
  std::size_t start = 0;
  std::size_t end = 0;
};

class FileSearchState {
 public:
  using Results = fuzzy_file_search::FuzzyMatcherDaemonResults;

  FileSearchState() = default;
  FileSearchState(FileSearchState&&) noexcept = default;
  FileSearchState& operator=(FileSearchState&&) noexcept = default;

  void update(std::string_view line, std::size_t cursor);
  // Whether newer results were taken.
  bool poll();
  std::optional<Completion> accept() const;
  // Forgets the mention and its results (the daemon stays). With
  // `until_changed`, the same mention is not taken up again until the
  // cursor or the text moves on: Esc would otherwise undo itself.
  void dismiss(bool until_changed = false);

  bool mention_active() const { return mention.has_value(); }
  std::size_t count() const { return results.items->size(); }
  const std::vector<fuzzy_file_search::FuzzyMatchResult>& matches() const { return *results.items; }

  std::string root;  // the working directory, byte for byte
  std::optional<Mention> mention;
  Results results;
  std::size_t selected = 0;

 private:
  void send_restart_and_query(const std::string& query);

  std::optional<Mention> dismissed_;
  std::unique_ptr<fuzzy_file_search::FuzzyFileMatcherDaemon> daemon_;
};

}  // namespace vesk::tui
