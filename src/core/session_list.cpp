#include "core/session_list.hpp"

#include <algorithm>
#include <atomic>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "core/session_meta_internal.hpp"
#include "core/store.hpp"
#include "support/hex.hpp"
#include "support/thread_start.hpp"

namespace vesk::core {

namespace fs = std::filesystem;

namespace {

// Reading a session's summary is a few small file reads; a listing of
// thousands of sessions reads them on a few threads.
constexpr std::size_t kSummaryBatch = 256;
constexpr unsigned kSummaryThreads = 4;

// The summaries of `entries`, in their order; none where one cannot be read.
std::vector<std::optional<SessionSummary>> summarize_each(std::span<const LogPath> entries) {
  std::vector<std::optional<SessionSummary>> out(entries.size());
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next.fetch_add(1); i < entries.size(); i = next.fetch_add(1)) {
      if (auto summary = summarize(entries[i])) out[i] = std::move(*summary);
    }
  };
  {
    std::vector<std::jthread> helpers;
    const unsigned wanted = std::min(kSummaryThreads, std::max(1u, std::thread::hardware_concurrency()));
    for (unsigned n = 1; n < wanted && n * 32 < entries.size(); ++n) {
      auto helper = support::start_thread("vesk-sessions", work);
      // Fewer threads: this one reads what they would have.
      if (!helper) break;
      helpers.push_back(std::move(*helper));
    }
    work();
  }
  return out;
}

// A UUID written hyphenated, as 32 digits, braced or as a URN; digits of either case.
std::optional<protocol::SessionId> parse_any_uuid(std::string_view text) {
  if (text.starts_with("urn:uuid:")) {
    text.remove_prefix(9);
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  }
  if (text.size() == 32) {
    if (!std::all_of(text.begin(), text.end(), support::hex::is_digit)) return std::nullopt;
    std::string hyphenated;
    hyphenated.reserve(36);
    for (std::size_t i = 0; i < 32; ++i) {
      if (i == 8 || i == 12 || i == 16 || i == 20) hyphenated += '-';
      hyphenated += text[i];
    }
    return protocol::SessionId::parse(hyphenated);
  }
  if (text.size() != 36) return std::nullopt;
  return protocol::SessionId::parse(text);
}

// The name without its last extension; a name whose only dot leads is whole.
std::string_view stem_of(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

SessionSummary summary_of(const LogPath& entry, const SessionMeta& meta) {
  return SessionSummary{entry.log, entry.id, meta.cwd, meta.parent, meta.updated_at, meta.turns, meta.summary};
}

}  // namespace

std::string SessionSummary::abbreviated(std::size_t n) const {
  std::string text = id.to_string();
  if (n >= text.size()) return text;
  return text.substr(text.size() - n);
}

std::expected<std::vector<LogPath>, RolloutError> log_paths(const paths::AbsPath& home) {
  const fs::path root = sessions_dir(home).str();
  std::error_code ec;
  fs::directory_iterator projects(root, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return std::vector<LogPath>{};
    return std::unexpected(RolloutError::io(root, ec));
  }
  std::vector<LogPath> out;
  for (; projects != fs::directory_iterator(); projects.increment(ec)) {
    if (ec) break;
    std::error_code project_ec;
    fs::directory_iterator entries(projects->path(), project_ec);
    if (project_ec) continue;  // not a directory, or unreadable: not ours to list
    for (; entries != fs::directory_iterator(); entries.increment(project_ec)) {
      if (project_ec) break;
      const std::string name = entries->path().filename().native();
      auto id = parse_any_uuid(stem_of(name));
      if (!id) continue;
      std::error_code type_ec;
      const auto type = entries->symlink_status(type_ec).type();
      if (type_ec) continue;
      if (type == fs::file_type::directory) {
        out.push_back(LogPath{entries->path() / kRolloutFileName, *id});
      } else if (entries->path().extension() == ".jsonl") {
        out.push_back(LogPath{entries->path(), *id});
      }
    }
  }
  if (ec) return std::unexpected(RolloutError::io(root, ec));
  // Version 7 ids grow with time, so this puts the newest sessions first.
  std::stable_sort(out.begin(), out.end(), [](const LogPath& a, const LogPath& b) { return a.id > b.id; });
  return out;
}

std::expected<SessionSummary, RolloutError> summarize(const LogPath& entry) {
  auto refreshed = detail::refresh(entry.log);
  if (!refreshed) return std::unexpected(std::move(refreshed.error()));
  // Writing back only what changed keeps a listing of thousands of current
  // sessions from rewriting thousands of files.
  if (refreshed->changed) refreshed->meta.write(entry.log);
  return summary_of(entry, refreshed->meta);
}

std::expected<std::vector<SessionSummary>, RolloutError> list_recent(const paths::AbsPath& home, std::size_t count) {
  std::vector<SessionSummary> out;
  if (count == 0) {
    if (auto found = log_paths(home); !found) return std::unexpected(std::move(found.error()));
    return out;
  }
  auto entries = log_paths(home);
  if (!entries) return std::unexpected(std::move(entries.error()));
  // Newest first, a batch at a time, so a short list reads few files.
  const std::span<const LogPath> all(*entries);
  for (std::size_t from = 0; from < all.size() && out.size() < count; from += kSummaryBatch) {
    for (auto& summary : summarize_each(all.subspan(from, std::min(kSummaryBatch, all.size() - from)))) {
      if (!summary || summary->parent) continue;
      out.push_back(std::move(*summary));
      if (out.size() == count) break;
    }
  }
  return out;
}

std::string normalize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '-') continue;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

std::expected<SessionLookup, RolloutError> find_session(const paths::AbsPath& home, std::string_view typed) {
  const std::string needle = normalize(typed);
  if (needle.empty()) return SessionLookup{SessionLookup::NotFound{}};
  auto entries = log_paths(home);
  if (!entries) return std::unexpected(std::move(entries.error()));
  std::vector<SessionSummary> kept;
  for (const LogPath& entry : *entries) {
    const std::string candidate = normalize(entry.id.to_string());
    if (needle.size() > candidate.size()) continue;
    if (!candidate.starts_with(needle) && !candidate.ends_with(needle)) continue;
    auto summary = summarize(entry);
    if (!summary || summary->turns == 0 || summary->parent) continue;
    kept.push_back(std::move(*summary));
  }
  if (kept.empty()) return SessionLookup{SessionLookup::NotFound{}};
  if (kept.size() == 1) return SessionLookup{SessionLookup::Found{std::move(kept.front())}};
  return SessionLookup{SessionLookup::Ambiguous{std::move(kept)}};
}

}  // namespace vesk::core
