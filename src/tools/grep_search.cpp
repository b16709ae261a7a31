#include "tools/grep_search.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "home-layout/home_layout.hpp"
#include "support/kernel_files.hpp"
#include "support/own_secrets.hpp"
#include "support/utf8.hpp"
#include "tools/file_paths.hpp"
#include "walk/dir_walk.hpp"

namespace vesk::tools::grep {
namespace {

namespace utf8 = vesk::support::utf8;

// Whether running the expression over many lines at once (in multi-line
// mode) finds every line that it matches alone. \A and \z would mean the
// buffer's ends there, and a flag group may turn multi-line mode off again;
// everything else only adds candidates, and every candidate line is tested
// on its own.
bool block_search_is_safe(std::string_view pattern) {
  if (pattern.find("\\A") != std::string_view::npos || pattern.find("\\z") != std::string_view::npos) return false;
  for (std::size_t at = pattern.find("(?"); at != std::string_view::npos; at = pattern.find("(?", at + 2)) {
    bool negated = false;
    for (std::size_t i = at + 2; i < pattern.size(); ++i) {
      const char c = pattern[i];
      if (c == '-') {
        negated = true;
      } else if (c == 'm' && negated) {
        return false;
      } else if (!std::isalpha(static_cast<unsigned char>(c))) {
        break;
      }
    }
  }
  return true;
}

// Where the first ill-formed UTF-8 sequence starts, or npos; runs of ASCII
// are skipped eight bytes at a time, since most source text is ASCII.
std::size_t first_invalid_utf8(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    if (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const auto decoded = utf8::decode_at(s, i);
    if (!decoded) return i;
    i += decoded->length;
  }
  return std::string_view::npos;
}

struct LineHit {
  std::uint64_t line;
  std::string text;
};

// Reads one file line by line through a buffer of kReadBuffer bytes and
// collects up to `cap` hits. Reading ends at the first line that is not
// UTF-8 or at a read error; what was found before stays.
class FileScanner {
 public:
  FileScanner(const Matcher& matcher, std::size_t cap, std::vector<LineHit>& out)
      : matcher_(matcher), cap_(cap), out_(out) {}

  void scan(int fd) {
    // One buffer per thread, reused from file to file; one grown by a very
    // long line is let go afterwards (the calling thread lives on).
    thread_local std::string buf;
    struct Shrink {
      std::string& b;
      ~Shrink() {
        if (b.size() > (std::size_t{1} << 20)) std::string().swap(b);
      }
    } shrink{buf};
    std::size_t len = 0;
    bool eof = false;
    // A file that grows while it is read is read no further than the size
    // limit, like one whose size was over it: the call must end, and a line
    // without end must not take the buffer with it.
    std::uint64_t left = kFileSizeLimit;
    while (!eof) {
      if (buf.size() < len + kReadBuffer) buf.resize(len + kReadBuffer);
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kReadBuffer, left));
      const ssize_t n = want == 0 ? 0 : ::read(fd, buf.data() + len, want);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      eof = n == 0;
      left -= static_cast<std::uint64_t>(n);
      const std::size_t old_len = len;
      len += static_cast<std::size_t>(n);
      std::size_t region_end = len;
      if (!eof) {
        const void* nl = ::memrchr(buf.data() + old_len, '\n', static_cast<std::size_t>(n));
        if (nl == nullptr) continue;  // the line goes on
        region_end = static_cast<std::size_t>(static_cast<const char*>(nl) - buf.data()) + 1;
      }
      if (!scan_region(std::string_view(buf.data(), region_end))) return;
      std::memmove(buf.data(), buf.data() + region_end, len - region_end);
      len -= region_end;
    }
  }

 private:
  // Complete lines (the last one may lack its line feed at the end of the
  // file). False once the file is done with.
  bool scan_region(std::string_view region) {
    bool last = false;
    if (const std::size_t bad = first_invalid_utf8(region); bad != std::string_view::npos) {
      const std::size_t nl = bad == 0 ? std::string_view::npos : region.rfind('\n', bad - 1);
      region = region.substr(0, nl == std::string_view::npos ? 0 : nl + 1);
      last = true;
    }
    const bool full = matcher_.block() != nullptr && std::memchr(region.data(), '\r', region.size()) == nullptr
                          ? scan_by_block(region)
                          : scan_by_line(region);
    lines_before_ += static_cast<std::uint64_t>(std::count(region.begin(), region.end(), '\n'));
    return !full && !last;
  }

  // True once the cap is reached.
  bool take(std::uint64_t line_number, std::string_view line) {
    out_.push_back(LineHit{line_number, hit_text(line)});
    return out_.size() >= cap_;
  }

  bool scan_by_line(std::string_view region) {
    std::uint64_t number = lines_before_;
    std::size_t pos = 0;
    while (pos < region.size()) {
      std::size_t end = region.find('\n', pos);
      const bool has_nl = end != std::string_view::npos;
      if (!has_nl) end = region.size();
      std::string_view line = region.substr(pos, end - pos);
      if (has_nl && line.ends_with('\r')) line.remove_suffix(1);
      ++number;
      if (matcher_.matches_line(line) && take(number, line)) return true;
      pos = end + 1;
    }
    return false;
  }

  // Lets the multi-line expression skip the lines that cannot match.
  bool scan_by_block(std::string_view region) {
    const re2::RE2& block = *matcher_.block();
    const re2::StringPiece text(region.data(), region.size());
    re2::StringPiece found;
    std::uint64_t number = lines_before_;
    std::size_t counted = 0;
    std::size_t pos = 0;
    while (pos < region.size()) {
      if (!block.Match(text, pos, region.size(), re2::RE2::UNANCHORED, &found, 1)) break;
      const auto at = static_cast<std::size_t>(found.data() - region.data());
      // After the last line feed the multi-line expression sees one more,
      // empty line that is not there.
      if (at == region.size() && region.ends_with('\n')) break;
      std::size_t start = at == 0 ? std::string_view::npos : region.rfind('\n', at - 1);
      start = start == std::string_view::npos ? 0 : start + 1;
      start = std::max(start, pos);
      std::size_t end = region.find('\n', at);
      const bool has_nl = end != std::string_view::npos;
      if (!has_nl) end = region.size();
      number += static_cast<std::uint64_t>(std::count(region.begin() + static_cast<std::ptrdiff_t>(counted),
                                                      region.begin() + static_cast<std::ptrdiff_t>(start), '\n'));
      counted = start;
      std::string_view line = region.substr(start, end - start);
      if (has_nl && line.ends_with('\r')) line.remove_suffix(1);
      if (matcher_.matches_line(line) && take(number + 1, line)) return true;
      pos = end + 1;
    }
    return false;
  }

  const Matcher& matcher_;
  std::size_t cap_;
  std::vector<LineHit>& out_;
  std::uint64_t lines_before_ = 0;
};

// The search path as it was judged, for opening what the walk finds below it.
struct SearchRoot {
  vesk::support::UniqueFd fd;  // O_PATH
  // Of its text, which every entry's path continues after a '/'; 0 for "/".
  std::size_t length = 0;
};

// Opens and scans one file; files that cannot be opened, are not regular,
// are over the size limit, lie on a process or kernel file system or are
// vesk's own secrets are skipped without a word.
void scan_file(const std::string& path, std::size_t depth, const SearchRoot& root, const Matcher& matcher,
               std::size_t cap, const vesk::support::OwnSecrets& secrets, std::vector<LineHit>& out) {
  // Below the root nothing is reached through a link: one swapped in since
  // the walk looked is not followed, like any link in the tree.
  auto opened = depth == 0 || !root.fd || path.size() <= root.length
                    ? vesk::support::open_regular(AT_FDCWD, path.c_str(), true)
                    : vesk::support::open_regular_below(root.fd.get(), path.c_str() + root.length + 1);
  if (!opened) return;
  const int fd = opened->get();
  struct stat st {};
  if (::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) > kFileSizeLimit) return;
  // Judged on what was opened: the search may have reached it through a
  // linked root or a hard link, where no name gives it away.
  if (secrets.covers_open(fd)) return;
  FileScanner(matcher, cap, out).scan(fd);
}

std::string display_of(const paths::AbsPath& root, const std::string& path) {
  auto abs = paths::AbsPath::from_bytes(std::string_view(path));
  if (abs) return files::display(root, *abs);
  return utf8::decode_lossy(path);
}

struct FileHits {
  std::string display;
  std::vector<std::string> hits;
};

}  // namespace

Matcher::Matcher(Matcher&&) noexcept = default;
Matcher& Matcher::operator=(Matcher&&) noexcept = default;
Matcher::~Matcher() = default;

std::expected<Matcher, std::string> Matcher::compile(std::string_view pattern) {
  re2::RE2::Options options;
  options.set_log_errors(false);
  Matcher matcher;
  matcher.line_ = std::make_unique<re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!matcher.line_->ok()) return std::unexpected(matcher.line_->error());
  if (block_search_is_safe(pattern)) {
    auto block = std::make_unique<re2::RE2>("(?m)" + std::string(pattern), options);
    if (block->ok()) matcher.block_ = std::move(block);
  }
  return matcher;
}

bool Matcher::matches_line(std::string_view line) const {
  return line_->Match(re2::StringPiece(line.data(), line.size()), 0, line.size(), re2::RE2::UNANCHORED, nullptr, 0);
}

std::string hit_text(std::string_view line) {
  const std::string_view trimmed = utf8::trim_white_space_end(line);
  if (trimmed.size() <= kHitTextCap) return std::string(trimmed);
  std::string cut(utf8::cut_at_boundary(trimmed, kHitTextCap));
  cut += "\u2026";
  return cut;
}

std::expected<SearchResult, tool::ToolError> search(const paths::AbsPath& root, const paths::AbsPath& search_path,
                                                    const Matcher& matcher, const std::optional<std::string>& glob,
                                                    const std::function<bool()>& cancellation_check,
                                                    unsigned threads) {
  vesk::walk::WalkOptions options;
  options.threads = threads;
  if (glob) {
    auto overrides = vesk::walk::GlobOverrides::build({*glob});
    if (!overrides) {
      return std::unexpected(tool::ToolError::custom("bad_glob", fmt::format("{}: {}", *glob, overrides.error())));
    }
    options.overrides = std::make_shared<const vesk::walk::GlobOverrides>(std::move(*overrides));
  }

  // The command sandbox hides these from shell commands; this search runs in
  // the process, where its masks do not reach.
  const auto secrets = vesk::home_layout::find_own_secrets(vesk::home_layout::vesk_home_dir());
  std::mutex mutex;
  std::vector<FileHits> files;
  std::size_t total = 0;
  bool truncated = false;
  std::atomic<std::size_t> committed = 0;
  std::atomic<bool> cancelled = false;
  const std::string root_text = vesk::walk::walk_root_path(search_path.str());
  SearchRoot opened_root{.length = root_text == "/" ? 0 : root_text.size()};
  if (auto looked = vesk::support::look_at(AT_FDCWD, search_path.c_str(), true)) opened_root.fd = std::move(*looked);

  vesk::walk::walk({search_path.str()}, options, [&](vesk::walk::WalkItem& item) {
    using vesk::walk::WalkStep;
    if (cancellation_check && cancellation_check()) {
      cancelled.store(true);
      return WalkStep::stop;
    }
    if (!item || item->kind != vesk::walk::EntryKind::file) return WalkStep::go_on;
    // One hit past the limit is enough to know that the list is cut.
    const std::size_t cap = kHitLimit + 1 - std::min(committed.load(), kHitLimit);
    std::vector<LineHit> found;
    scan_file(item->path, item->depth, opened_root, matcher, cap, secrets, found);
    if (found.empty()) return WalkStep::go_on;
    FileHits hits{display_of(root, item->path), {}};
    std::lock_guard lock(mutex);
    if (truncated) return WalkStep::stop;
    const std::size_t room = kHitLimit - total;
    if (found.size() > room) {
      truncated = true;
      found.resize(room);
    }
    total += found.size();
    committed.store(total);
    hits.hits.reserve(found.size());
    for (auto& hit : found) hits.hits.push_back(fmt::format("{}:{}:{}", hits.display, hit.line, hit.text));
    if (!hits.hits.empty()) files.push_back(std::move(hits));
    return truncated ? WalkStep::stop : WalkStep::go_on;
  });
  if (cancelled.load()) return std::unexpected(tool::ToolError::cancelled());

  // The walk's threads finish files in no fixed order; name order makes the
  // answer the same from one call to the next.
  std::sort(files.begin(), files.end(), [](const FileHits& a, const FileHits& b) { return a.display < b.display; });
  SearchResult result;
  result.truncated = truncated;
  result.hits.reserve(total);
  for (auto& file : files) {
    for (auto& hit : file.hits) result.hits.push_back(std::move(hit));
  }
  return result;
}

}  // namespace vesk::tools::grep
