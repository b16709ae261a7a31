#include "fuzzy-file-search/file_matcher.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>

#include "fuzzy-file-search/keyed_matcher.hpp"
#include "fuzzy-file-search/path_text.hpp"
#include "fuzzy-file-search/scorer.hpp"
#include "support/logging.hpp"
#include "support/utf8.hpp"

namespace vesk::fuzzy_file_search {
namespace {

constexpr unsigned kMatcherWorkers = 2;

std::shared_ptr<spdlog::logger> matcher_log() { return support::logging::logger("vesk_fuzzy_file_search::matcher"); }

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

bool threads_spawnable(unsigned n, const support::ThreadStarter& start) {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
  };
  auto gate = std::make_shared<Gate>();
  std::vector<std::jthread> started;
  bool all = true;
  for (unsigned i = 0; i < n; ++i) {
    auto thread = start("thread-probe", [gate] {
      std::unique_lock lock(gate->mu);
      gate->cv.wait(lock, [&] { return gate->released; });
    });
    if (!thread) {
      all = false;
      break;
    }
    started.push_back(std::move(*thread));
  }
  {
    std::lock_guard lock(gate->mu);
    gate->released = true;
  }
  gate->cv.notify_all();
  for (auto& t : started) t.join();
  return all;
}

FuzzyFileMatcher::FuzzyFileMatcher(std::string root, MatcherOptions options)
    : root_(std::move(root)),
      walk_root_(walk::walk_root_path(root_)),
      options_(std::move(options)),
      positions_(std::make_unique<Scorer>()) {
  if (threads_spawnable(3, options_.start_thread)) {
    auto keyed = KeyedMatcher::create(kMatcherWorkers, options_.start_thread);
    if (keyed) {
      keyed_ = std::move(*keyed);
      return;
    }
  }
  matcher_log()->error(
      "keyed fuzzy search disabled (browse-only): cannot spawn matcher threads (out of thread slots / cgroup pids "
      "cap)");
}

FuzzyFileMatcher::~FuzzyFileMatcher() { stop_walk(); }

void FuzzyFileMatcher::set_query(std::string_view query, bool folder) {
  folder_ = folder;
  std::string_view text = query;
  if (folder && !text.empty() && text.back() == '/') text.remove_suffix(1);
  if (text == query_) return;
  // A separator or an escape at the end changes how the terms split, so
  // the old matches say nothing about the new ones.
  const bool extends = text.starts_with(query_) && text.size() > query_.size() && !is_ascii_space(text.back()) &&
                       text.back() != '\\';
  if (keyed_) {
    keyed_->reparse(text, extends);
    keyed_->tick(0);
  }
  query_ = std::string(text);
}

std::unique_ptr<Injector> FuzzyFileMatcher::injector() {
  if (!keyed_) return nullptr;
  return std::make_unique<Injector>(keyed_->injector());
}

TickResult FuzzyFileMatcher::tick(std::uint64_t timeout_ms) {
  if (query_.empty() || !keyed_) return {false, true};
  const auto status = keyed_->tick(timeout_ms);
  return {status.changed, !status.running && !status.fed};
}

std::uint64_t FuzzyFileMatcher::total() const {
  if (query_.empty()) return top_entries_.size();
  return keyed_ ? keyed_->item_count() : 0;
}

std::vector<FuzzyMatchResult> FuzzyFileMatcher::get_top_k(std::uint32_t k) {
  std::vector<FuzzyMatchResult> out;
  if (query_.empty()) {
    for (const auto& entry : top_entries_) {
      if (out.size() >= k) break;
      if (folder_ && !entry.folder) continue;
      out.push_back(entry);
    }
    return out;
  }
  if (!keyed_ || k == 0) return out;
  const auto chars = static_cast<std::uint32_t>(support::utf8::count_chars(query_));
  // A weak match of a long query is noise: each character must earn its keep.
  const std::uint32_t cutoff = 14u * chars + 7u;
  const auto& matches = keyed_->matches();
  const KeyedMatcher& m = *keyed_;
  const auto eligible = [&](const Match& match) {
    return match.score >= cutoff && (!folder_ || match.folder);
  };

  // The k-th best score, found by counting rather than sorting a million
  // matches; scores past the table share its last slot.
  constexpr std::size_t kSlots = 1 << 16;
  auto& counts = score_counts_;
  counts.assign(kSlots, 0);
  std::size_t eligible_count = 0;
  // Both passes run without branches: whether a match is eligible follows
  // no pattern the processor could learn.
  for (const auto& match : matches) {
    const bool in = eligible(match);
    counts[std::min<std::size_t>(match.score, kSlots - 1)] += in;
    eligible_count += in;
  }
  if (eligible_count == 0) return out;
  std::size_t threshold = 0;
  std::size_t seen = 0;
  for (std::size_t slot = kSlots; slot-- > 0;) {
    seen += counts[slot];
    if (seen >= k) {
      threshold = slot;
      break;
    }
  }
  // Everything at or above the threshold: the k best and all that tie with
  // the last of them, so a tie group is ordered whole before the cut. Score
  // and length, packed into one key, settle most of the order without
  // reading any item; only the matches kept are looked up, for their texts.
  auto& best = ranked_;
  best.resize(seen + 1);  // every match is written to the next slot; a kept one advances
  std::size_t kept = 0;
  for (const auto& match : matches) {
    best[kept] = {(std::uint64_t{UINT32_MAX - match.score} << 32) | match.length, match.index, nullptr};
    kept += eligible(match) && match.score >= threshold;
  }
  best.resize(kept);
  if (best.size() > k) {
    std::nth_element(best.begin(), best.begin() + (k - 1), best.end(),
                     [](const Ranked& a, const Ranked& b) { return a.key < b.key; });
    const std::uint64_t cut = best[k - 1].key;
    best.erase(std::partition(best.begin(), best.end(), [&](const Ranked& r) { return r.key <= cut; }), best.end());
  }
  for (auto& r : best) r.item = &m.item(r.index);
  const auto order = [](const Ranked& a, const Ranked& b) {
    if (a.key != b.key) return a.key < b.key;
    return compare_path_text(a.item->path(), a.item->matcher_chars(), b.item->path(), b.item->matcher_chars()) < 0;
  };
  if (best.size() > k) {
    std::partial_sort(best.begin(), best.begin() + k, best.end(), order);
    best.resize(k);
  } else {
    std::sort(best.begin(), best.end(), order);
  }

  out.reserve(best.size());
  const Pattern& pattern = keyed_->pattern();
  for (const auto& ranked : best) {
    const Item& item = *ranked.item;
    FuzzyMatchResult result;
    result.path = std::string(item.path());
    result.score = UINT32_MAX - static_cast<std::uint32_t>(ranked.key >> 32);
    result.folder = item.folder;
    // Matches may still be those of an earlier pattern while a pass runs:
    // positions go as far as the current terms match.
    for (const auto& term : pattern.terms) {
      if (!positions_->positions(term, item.text(), result.positions)) break;
    }
    out.push_back(std::move(result));
  }
  return out;
}

}  // namespace vesk::fuzzy_file_search
