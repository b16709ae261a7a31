#include "sandbox/git_setting_collector.hpp"

#include <gtest/gtest.h>

#include "sandbox/program_settings.hpp"

namespace vesk::sandbox {
namespace {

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
