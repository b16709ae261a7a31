#include "sandbox/new_program_settings.hpp"

#include <sys/stat.h>

#include <set>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

#include "sandbox/git_setting_collector.hpp"
#include "sandbox/program_settings.hpp"
#include "support/printable.hpp"

namespace vesk::sandbox {

namespace fs = std::filesystem;

namespace {

// The most settings that run a program shown of one file; the rest are
// counted, and what kinds they are named.
constexpr std::size_t kMostProgramSettingsShown = 16;

// A setting as the person is shown it: where it stands, its key and its
// value whole (a very long value as its start and end).
std::string shown_setting(const GitSetting& s) {
  std::string out = fmt::format("line {}: {}{}", s.line, support::printable(s.key()), s.key_cut ? "…" : "");
  if (!s.has_value) return out;
  out += " = " + support::printable(s.value);
  if (!s.value_end.empty()) {
    out += fmt::format(" …[{} bytes in all]… ", s.value_size) + support::printable(s.value_end);
  }
  return out;
}

// The new settings of one file that run a program: those git runs unasked
// first, then the rest, up to kMostProgramSettingsShown; each that stands
// twice, once.
class ProgramSettingsFound {
 public:
  void add(const GitSetting& s, const ProgramSetting& kind) {
    auto& list = kind.runs_unasked ? unasked_ : asked_;
    if (list.size() >= kMostProgramSettingsShown) {
      count_unlisted(kind.pattern);
    } else if (listed_.insert(s.digest).second) {
      list.push_back({shown_setting(s), kind.pattern});
    }
  }
  bool empty() const { return unasked_.empty() && asked_.empty() && unlisted_ == 0; }

  void tell(std::vector<std::string>& told) {
    std::size_t shown = 0;
    for (auto* list : {&unasked_, &asked_}) {
      for (const auto& one : *list) {
        if (shown++ < kMostProgramSettingsShown) {
          told.push_back("! " + one.text);
        } else {
          count_unlisted(one.pattern);
        }
      }
    }
    if (unlisted_ > 0) {
      std::string kinds;
      for (const auto& p : unlisted_kinds_) kinds += (kinds.empty() ? "" : ", ") + std::string(p);
      told.push_back(fmt::format("! … and {} more of them: {}", unlisted_, kinds));
    }
  }

 private:
  struct Listed {
    std::string text;
    std::string_view pattern;
  };
  void count_unlisted(std::string_view pattern) {
    ++unlisted_;
    unlisted_kinds_.insert(pattern);
  }

  std::vector<Listed> unasked_, asked_;
  std::unordered_set<LineDigest, LineDigestHash> listed_;
  std::size_t unlisted_ = 0;
  std::set<std::string_view> unlisted_kinds_;
};

// The settings that run a program a file held before; none when that is
// not known.
std::optional<DigestCounts> earlier_program_settings(const Earlier& earlier) {
  switch (earlier.is) {
    case Earlier::Is::nothing:
      return DigestCounts{};
    case Earlier::Is::text:
      return program_settings_in(pieces_of(earlier.text));
    case Earlier::Is::digests:
      return earlier.digests->program_settings;
    case Earlier::Is::held: {
      FilePieces file(earlier.fd);
      auto counts = program_settings_in(file.pieces());
      if (file.failed()) return std::nullopt;
      return counts;
    }
    case Earlier::Is::unknown:
      break;
  }
  return std::nullopt;
}

}  // namespace

std::optional<DigestCounts> program_settings_in(const Pieces& more) {
  DigestCounts counts;
  std::size_t kept = 0;
  for_each_git_setting(more, [&](const GitSetting& s) {
    if (kept <= kMostDigestedLines && program_setting(s)) {
      ++counts[s.digest];
      ++kept;
    }
  });
  if (kept > kMostDigestedLines) return std::nullopt;
  return counts;
}

void tell_new_program_settings(const Earlier& earlier, const fs::path& path, const std::string& shown,
                               std::vector<std::string>& told) {
  support::UniqueFd fd = open_entry(path);
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  auto before = earlier_program_settings(earlier);
  ProgramSettingsFound found;
  FilePieces now(fd.get());
  for_each_git_setting(now.pieces(), [&](const GitSetting& s) {
    const auto kind = program_setting(s);
    if (!kind) return;
    if (before) {
      const auto at = before->find(s.digest);
      if (at != before->end() && at->second > 0) {
        --at->second;
        return;
      }
    }
    found.add(s, *kind);
  });
  if (found.empty()) return;
  told.push_back(before ? fmt::format("vesk: sandbox: {} has new settings that make git run a program:", shown)
                        : fmt::format("vesk: sandbox: {} has settings that make git run a program (which of them "
                                      "are new is not known, so all are shown):",
                                      shown));
  found.tell(told);
}

}  // namespace vesk::sandbox
