#include "fuzzy-file-search/keyed_matcher.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "fuzzy-file-search/scorer.hpp"

namespace vesk::fuzzy_file_search {
namespace {

// Items per claim: small enough that a cancelled pass stops at once, large
// enough that the shared cursor is not contended.
constexpr std::size_t kClaim = 1024;
// What a match's length can hold; only ties between longer paths could
// rank differently, and no file system makes one.
constexpr std::uint32_t kMaxLength = (1u << 31) - 1;

}  // namespace

struct KeyedMatcher::Job {
  std::shared_ptr<const Pattern> pattern;
  std::shared_ptr<const ItemStore> store;
  std::vector<std::uint32_t> listed;  // scored first: the matches being narrowed
  std::uint32_t from = 0;             // then the items [from, to)
  std::uint32_t to = 0;
  bool replaces = false;  // the found matches replace the current ones (else they add to them)
  bool full = false;      // every item is rescored
  std::atomic<std::size_t> cursor{0};
  std::atomic<bool> cancelled{false};
  std::vector<std::vector<Match>> found;  // one list per worker

  std::size_t units() const { return listed.size() + (to - from); }
};

KeyedMatcher::KeyedMatcher(unsigned workers)
    : workers_(workers),
      store_(std::make_shared<ItemStore>()),
      pattern_(std::make_shared<const Pattern>()),
      matches_pattern_(pattern_) {}

std::expected<std::unique_ptr<KeyedMatcher>, std::string> KeyedMatcher::create(unsigned workers,
                                                                               const support::ThreadStarter& start) {
  std::unique_ptr<KeyedMatcher> matcher(new KeyedMatcher(std::max(1u, workers)));
  for (unsigned i = 0; i < matcher->workers_; ++i) {
    auto thread = start("fuzzy-match", [m = matcher.get(), i] { m->work(i); });
    if (!thread) return std::unexpected(std::move(thread.error()));
    matcher->threads_.push_back(std::move(*thread));
  }
  return matcher;
}

KeyedMatcher::~KeyedMatcher() {
  cancel();
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  work_cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void KeyedMatcher::work(unsigned worker) {
  Scorer scorer;
  std::uint64_t seen = 0;
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock lock(mu_);
      work_cv_.wait(lock, [&] { return stopping_ || job_serial_ != seen; });
      if (stopping_) return;
      seen = job_serial_;
      job = job_;
    }
    auto& out = job->found[worker];
    const std::size_t units = job->units();
    const Pattern& pattern = *job->pattern;
    const ItemStore& store = *job->store;
    scorer.use(pattern);
    while (!job->cancelled.load(std::memory_order_relaxed)) {
      const std::size_t begin = job->cursor.fetch_add(kClaim, std::memory_order_relaxed);
      if (begin >= units) break;
      const std::size_t end = std::min(begin + kClaim, units);
      for (std::size_t u = begin; u < end; ++u) {
        const std::uint32_t index =
            u < job->listed.size() ? job->listed[u] : job->from + static_cast<std::uint32_t>(u - job->listed.size());
        const Item& item = store.at(index);
        if (auto score = scorer.score(item.text())) {
          out.push_back({index, *score, std::min(item.length(), kMaxLength), item.folder});
        }
      }
    }
    {
      std::lock_guard lock(mu_);
      if (--unfinished_ == 0) done_cv_.notify_all();
    }
  }
}

void KeyedMatcher::start(std::shared_ptr<Job> job) {
  job->found.resize(workers_);
  {
    std::lock_guard lock(mu_);
    job_ = job;
    unfinished_ = workers_;
    ++job_serial_;
  }
  running_ = std::move(job);
  work_cv_.notify_all();
}

bool KeyedMatcher::wait(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return done_cv_.wait_until(lock, deadline, [&] { return unfinished_ == 0; });
}

void KeyedMatcher::cancel() {
  if (!running_) return;
  running_->cancelled.store(true, std::memory_order_relaxed);
  {
    std::unique_lock lock(mu_);
    done_cv_.wait(lock, [&] { return unfinished_ == 0; });
    job_.reset();
  }
  // The current matches are still those from before the cancelled pass:
  // what that pass was to do is still owed.
  if (running_->full) {
    rescore_pending_ = true;
  } else if (running_->replaces && !rescore_pending_) {
    narrow_pending_ = true;
  }
  running_.reset();
}

void KeyedMatcher::collect() {
  auto job = std::move(running_);
  {
    std::lock_guard lock(mu_);
    job_.reset();
  }
  std::size_t found = 0;
  for (const auto& part : job->found) found += part.size();
  if (job->replaces) {
    matches_.clear();
    matches_.shrink_to_fit();
  }
  matches_.reserve(matches_.size() + found);
  for (const auto& part : job->found) matches_.insert(matches_.end(), part.begin(), part.end());
  matches_upto_ = job->to;
  matches_pattern_ = job->pattern;
}

void KeyedMatcher::restart() {
  cancel();
  store_ = std::make_shared<ItemStore>();
  matches_.clear();
  matches_.shrink_to_fit();
  matches_upto_ = 0;
  matches_pattern_ = pattern_;
  rescore_pending_ = false;
  narrow_pending_ = false;
}

void KeyedMatcher::reparse(std::string_view query, bool extends) {
  cancel();
  // Extending a negated term admits more paths ("!ab" leaves out less than
  // "!a"), so its matches cannot be narrowed.
  if (!extends || pattern_->last_negated()) {
    rescore_pending_ = true;
    narrow_pending_ = false;
  } else if (!rescore_pending_) {
    narrow_pending_ = true;
  }
  pattern_ = std::make_shared<const Pattern>(parse_pattern(query));
}

KeyedMatcher::Status KeyedMatcher::tick(std::uint64_t timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  Status status;
  for (;;) {
    if (running_) {
      if (!wait(deadline)) break;
      collect();
      status.changed = true;
    }
    // Read before publishing: an injector that is gone by now has made all
    // its items ready, so the publish below sees them.
    status.fed = store_->live_injectors() > 0;
    const std::uint32_t published = store_->publish();
    auto job = std::make_shared<Job>();
    job->pattern = pattern_;
    job->store = store_;
    job->to = published;
    if (rescore_pending_) {
      job->replaces = true;
      job->full = true;
      job->from = 0;
    } else if (narrow_pending_) {
      job->replaces = true;
      job->listed.reserve(matches_.size());
      for (const auto& m : matches_) job->listed.push_back(m.index);
      job->from = matches_upto_;
    } else if (published > matches_upto_) {
      job->from = matches_upto_;
    } else {
      break;
    }
    rescore_pending_ = false;
    narrow_pending_ = false;
    start(std::move(job));
  }
  status.running = running_ != nullptr;
  return status;
}

}  // namespace vesk::fuzzy_file_search
