#include "sandbox/git_setting_collector.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sandbox/program_settings.hpp"

namespace vesk::sandbox {
namespace {

using namespace std::string_literals;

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

// git hands a key on as a C string: a NUL in a quoted subsection ends the
// key of every setting under the header, and what is left splits as any
// key does (the name past its last dot), however long the subsection.
TEST(GitSettingCollector, ReadsAKeyCutAtANulAsGitDoes) {
  const std::string long_sub(2 * GitSetting::kMostKeyBytes, 's');
  struct Case {
    std::string text;
    std::string section, subsection, name;
    bool has_subsection;
  } cases[] = {
      {"[core \"fsmonitor\0\"]\n\tx = prog\n"s, "core", "", "fsmonitor", false},
      {"[core \"FsMonitor\\\0\"] x = prog\n"s, "core", "", "FsMonitor", false},
      {"[core \"\0\"] fsmonitor = prog\n"s, "core", "", "", false},
      {"[filter \"lfs.clean\0.x\"] x = prog\n"s, "filter", "lfs", "clean", true},
      {"[filter.lfs \"clean\0\"] x = prog\n"s, "filter", "lfs", "clean", true},
      {"[filter \"" + long_sub + ".clean\0\"] x = prog\n"s, "filter", long_sub.substr(0, GitSetting::kMostKeyBytes - 7),
       "clean", true},
  };
  for (const auto& c : cases) {
    std::vector<GitSetting> got;
    std::string_view text = c.text;
    for_each_git_setting([&] { return std::exchange(text, {}); }, [&](const GitSetting& s) { got.push_back(s); });
    ASSERT_EQ(got.size(), 1u) << c.text.substr(0, 80);
    EXPECT_EQ(got[0].section, c.section) << c.text.substr(0, 80);
    EXPECT_EQ(got[0].has_subsection, c.has_subsection) << c.text.substr(0, 80);
    EXPECT_EQ(got[0].subsection, c.subsection) << c.text.substr(0, 80);
    EXPECT_EQ(got[0].name, c.name) << c.text.substr(0, 80);
    EXPECT_EQ(got[0].value, "prog") << c.text.substr(0, 80);
  }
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
      // A key cut at a NUL in its subsection, as git cuts it; git compares
      // keys in the case they are written in, and a subsection keeps its case.
      {"[core \"fsmonitor\0\"] x = prog"s, "core.fsmonitor"},
      {"[core \"FSMONITOR\0\"] x = prog"s, std::nullopt},
      {"[core \"fsmon\0itor\"] x = prog"s, std::nullopt},
      {"[filter \"lfs.clean\0\"] x = prog"s, "filter.*.clean"},
      {"[alias \"st\\\0\"] x = !sh"s, "alias.*"},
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
