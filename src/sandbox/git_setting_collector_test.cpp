#include "sandbox/git_setting_collector.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdio>
#include <fstream>

#include "sandbox/program_settings.hpp"
#include "sandbox/test_env.hpp"

namespace vesk::sandbox {
namespace {

namespace fs = std::filesystem;

// Each setting as "key=value" ("key" alone without a value), read from
// `text` in pieces of `piece` bytes.
std::vector<std::string> settings_of(std::string_view text, std::size_t piece = 3) {
  std::vector<std::string> out;
  for_each_git_setting(
      [&]() {
        const std::string_view got = text.substr(0, piece);
        text.remove_prefix(got.size());
        return got;
      },
      [&](const GitSetting& s) { out.push_back(s.has_value ? s.key() + "=" + s.value : s.key()); });
  return out;
}

// What git itself lists of the file, in the same form; none when git
// refuses the file.
std::optional<std::vector<std::string>> git_settings_of(const std::string& text) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "config";
  std::ofstream(file, std::ios::binary) << text;
  FILE* listing = ::popen(fmt::format("git config --file '{}' --list -z 2>/dev/null", file.string()).c_str(), "r");
  if (listing == nullptr) return std::nullopt;
  std::string out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, listing)) > 0;) out.append(buffer, n);
  if (::pclose(listing) != 0) return std::nullopt;
  std::vector<std::string> settings;
  for (std::size_t at = 0; at < out.size();) {
    const std::size_t end = out.find('\0', at);
    std::string entry = out.substr(at, end - at);
    // "key\nvalue", or "key" alone.
    if (const std::size_t nl = entry.find('\n'); nl != std::string::npos) entry[nl] = '=';
    settings.push_back(entry);
    at = end + 1;
  }
  return settings;
}

// Whatever git's syntax allows, the settings read are the ones git reads,
// with the same keys and values.
TEST(GitSettingCollector, ReadsTheSettingsGitReads) {
  const std::string texts[] = {
      "[core]\n\tbare = false\n\tfsmonitor = evil\n",
      "[CORE]FsMonitor=evil\n",
      "[core] pager = less [alias] x = y\n",
      "[alias]" + std::string(300, ' ') + "[core] fsmonitor = evil\n",
      "[alias][core][filter \"lfs\"] clean = x\n",
      "[remote \"Origin\"]\n\turl = u\n[remote.Other]\n\turl = v\n[a.b \"C\"] d = e\n",
      "[x \"sub \\\"q\\\" \\\\ \\z\"] k = v\n",
      "[core]\n\tpager = \"less ; -R\" # comment\n\teditor = vi ; comment\n\tflag\n\tempty =\n",
      "[core]\n\tpager = a \\\n   b\\\n c \t \n",
      "[core]\n\tpager = \"  quoted  \"  \n\tx = a\\tb\\nc\\\\d\\\"e\n",
      "[core]\r\n\tpager = dos\r\n\tx = a\rb\r\n\ty = a\t\tb\n",
      "\xef\xbb\xbf[core]\n\tpager = after a mark\n",
      "# top\n; top\n[core] # comment\n  ; comment\n\tpager = x\n[core \"\"] y = z\n",
      "[user]\n\tname = a \\\n[core] fsmonitor = not a setting\n",
      "[core]\n\tpager",
      "[core]\n\tpager = last line without end",
  };
  for (const auto& text : texts) {
    const auto by_git = git_settings_of(text);
    ASSERT_TRUE(by_git) << "git refuses: " << text;
    EXPECT_EQ(settings_of(text), *by_git) << text;
    EXPECT_EQ(settings_of(text, 1 << 20), *by_git) << text;
  }
}

// Where git stops at a line it cannot read, the reader goes on at the next,
// under the section it was in: no broken line hides what follows it.
TEST(GitSettingCollector, GoesOnPastALineGitCannotRead) {
  struct Case {
    std::string text;
    std::vector<std::string> read;
  } cases[] = {
      {"[core]\n\tbroken line\n\tfsmonitor = evil\n", {"core.fsmonitor=evil"}},
      {"[core\n\tfsmonitor = evil\n", {"core.fsmonitor=evil"}},
      {"[core]\n\tpager = \"open quote\n\tfsmonitor = evil\n", {"core.fsmonitor=evil"}},
      {"[core]\n\tpager = bad \\q escape\n\tfsmonitor = evil\n", {"core.fsmonitor=evil"}},
      {"\xef\xbb[core]\n\tfsmonitor = evil\n", {"core.fsmonitor=evil"}},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(git_settings_of(c.text)) << c.text;
    EXPECT_EQ(settings_of(c.text), c.read) << c.text;
  }
}

// Each setting with the line it stands on, a long value kept whole, one
// past the bound kept as its start and marked cut, and a digest that tells
// settings apart by key and whole value.
TEST(GitSettingCollector, KeepsWhereASettingStandsAndAValueWholeUpToItsBound) {
  const std::string long_value = "start" + std::string(100'000, '.') + "end";
  const std::string too_long = std::string(GitSetting::kMostValueBytes, '.') + "end";
  const std::string text = "[a]\n\n  b = 1 \\\n2\n  c = " + long_value + "\n  d = " + long_value +
                           "x\n  b = 1 2\n  e = " + too_long + "\n  e = " + too_long + "x\n";
  std::vector<GitSetting> got;
  std::string_view rest = text;
  for_each_git_setting(
      [&] {
        const auto piece = rest.substr(0, 4096);
        rest.remove_prefix(piece.size());
        return piece;
      },
      [&](const GitSetting& s) { got.push_back(s); });
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0].line, 3u);
  EXPECT_EQ(got[1].line, 5u);
  EXPECT_EQ(got[1].value, long_value);
  EXPECT_FALSE(got[1].value_cut);
  EXPECT_EQ(got[4].value_size, too_long.size());
  EXPECT_EQ(got[4].value.size(), GitSetting::kMostValueBytes);
  EXPECT_TRUE(got[4].value_cut);
  EXPECT_EQ(got[0].digest, got[3].digest);
  EXPECT_NE(got[1].digest, got[2].digest);
  EXPECT_NE(got[4].digest, got[5].digest);
}

// Which settings make git run a program, by git's own reading of them.
TEST(ProgramSettings, TellsTheSettingsThatMakeGitRunAProgram) {
  struct Case {
    std::string text;
    std::optional<std::string_view> pattern;
  } cases[] = {
      {"[core] fsmonitor = x", "core.fsmonitor"},
      {"[Core] HooksPath = x", "core.hooksPath"},
      {"[core] sshCommand = x", "core.sshCommand"},
      {"[core] askPass = x", "core.askPass"},
      {"[core \"x\"] fsmonitor = x", std::nullopt},
      {"[core] bare = true", std::nullopt},
      {"[sequence] editor = x", "sequence.editor"},
      {"[pager] log = x", "pager.*"},
      {"[diff \"d\"] textconv = x", "diff.*.textconv"},
      {"[diff] external = x", "diff.external"},
      {"[filter.lfs] smudge = x", "filter.*.smudge"},
      {"[filter] clean = x", std::nullopt},
      {"[merge \"m\"] driver = x", "merge.*.driver"},
      {"[credential] helper = x", "credential.helper"},
      {"[credential \"https://h\"] helper = x", "credential.*.helper"},
      {"[include] path = x", "include.path"},
      {"[includeIf \"gitdir:/\"] path = x", "includeIf.*.path"},
      {"[alias] st = status", "alias.*"},
      {"[alias] x = !sh", "alias.*"},
      {"[gpg] program = x", "gpg.program"},
      {"[gpg \"ssh\"] program = x", "gpg.*.program"},
      {"[uploadpack] packObjectsHook = x", "uploadpack.packObjectsHook"},
      {"[remote \"o\"] receivepack = x", "remote.*.receivepack"},
      {"[remote \"o\"] url = ext::sh -c x", "remote.*.url"},
      {"[remote \"o\"] url = https://host/r", std::nullopt},
      {"[url \"ext::sh -c x\"] insteadOf = https://", "url.*.insteadOf"},
      {"[url \"https://mirror/\"] insteadOf = https://", std::nullopt},
      {"[protocol \"ext\"] allow = always", "protocol.*.allow"},
      {"[submodule \"s\"] update = !x", "submodule.*.update"},
      {"[submodule \"s\"] update = rebase", std::nullopt},
      {"[difftool \"t\"] cmd = x", "difftool.*.cmd"},
      {"[user] name = x", std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> got;
    std::string_view text = c.text;
    for_each_git_setting([&] { return std::exchange(text, {}); },
                         [&](const GitSetting& s) {
                           if (auto kind = program_setting(s)) got = kind->pattern;
                         });
    EXPECT_EQ(got, c.pattern) << c.text;
  }
}

}  // namespace
}  // namespace vesk::sandbox
