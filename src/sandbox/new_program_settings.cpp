#include "sandbox/new_program_settings.hpp"

#include <sys/stat.h>

#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

#include "sandbox/git_setting_collector.hpp"
#include "sandbox/program_settings.hpp"
#include "support/printable.hpp"

namespace vesk::sandbox {

namespace fs = std::filesystem;

namespace {

// The most bytes shown of one file's settings that git runs unasked, and
// as many of the rest: far more than a person reads, and a wall of them is
// itself the warning. Past it the rest are counted and the person sent to
// the file: none is shown in part. Those git runs unasked have a share of
// their own, which no number of the others can use up.
constexpr std::size_t kMostShownSettingBytes = 16 * 1024 * 1024;

// A setting as the person is shown it: where it stands, its key and its
// value, escaped and whole; one too long to keep is said to be so.
std::string shown_setting(const GitSetting& s) {
  std::string out = fmt::format("line {}: {}{}", s.line, support::printable(s.key()), s.key_cut ? "…" : "");
  if (!s.has_value) return out;
  if (s.value_cut) {
    return out + fmt::format(" = <a value of {} bytes, too long to show: read it in the file before you run git here>",
                             s.value_size);
  }
  return out + " = " + support::printable(s.value);
}

// The new settings of one file that run a program, every one of them: those
// git runs unasked first, then the rest; each that stands twice, once.
class ProgramSettingsFound {
 public:
  void add(const GitSetting& s) {
    const auto kind = program_setting(s);
    if (!kind || !listed_.insert(s.digest).second) return;
    Listed& list = kind->runs_unasked ? unasked_ : asked_;
    if (list.bytes >= kMostShownSettingBytes) {
      ++list.unshown;
      return;
    }
    list.shown.push_back("! " + shown_setting(s));
    list.bytes += list.shown.back().size();
  }
  bool empty() const { return unasked_.shown.empty() && asked_.shown.empty(); }

  void tell(std::vector<std::string>& told) {
    for (Listed* list : {&unasked_, &asked_}) {
      for (auto& one : list->shown) told.push_back(std::move(one));
      if (list->unshown > 0) {
        told.push_back(
            fmt::format("! … and {} more of them past the {} MiB shown: read the file before you run git "
                        "here",
                        list->unshown, kMostShownSettingBytes >> 20));
      }
    }
  }

 private:
  struct Listed {
    std::vector<std::string> shown;
    std::size_t bytes = 0;
    std::size_t unshown = 0;
  };
  Listed unasked_, asked_;
  std::unordered_set<LineDigest, LineDigestHash> listed_;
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
    if (before) {
      const auto at = before->find(s.digest);
      if (at != before->end() && at->second > 0) {
        --at->second;
        return;
      }
    }
    found.add(s);
  });
  if (found.empty()) return;
  told.push_back(before ? fmt::format("vesk: sandbox: {} has new settings that make git run a program:", shown)
                        : fmt::format("vesk: sandbox: {} has settings that make git run a program (which of them "
                                      "are new is not known, so all are shown):",
                                      shown));
  found.tell(told);
}

}  // namespace vesk::sandbox
