#include "git/git_config_reader.hpp"

#include <gtest/gtest.h>
#include <stdio.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/ascii.hpp"
#include "tests/support/files_test_util.hpp"

namespace vesk::git {
namespace {

using namespace std::string_literals;

// The settings read whole, each as git lists them: "section.sub.key=value",
// or "section.sub.key" alone; and whether anything was irregular.
class GitListing final : public GitConfigEvents {
 public:
  std::vector<std::string> settings;
  bool irregular_seen = false;

  void header_begin() override {
    base_.clear();
    key_ended_ = false;
  }
  void header_name_byte(char c) override { base_ += support::ascii::lower(c); }
  void header_subsection_begin() override { base_ += '.'; }
  void header_subsection_byte(char c) override { base_ += c; }
  void header_key_ends() override { key_ended_ = true; }
  void header_end(GitConfigHeaderEnd) override {}
  void setting_begin(std::size_t) override { setting_ = key_ended_ ? base_ : base_ + "."; }
  void name_byte(char c) override { setting_ += c; }
  void value_begin() override { setting_ += '='; }
  void value_byte(char c) override { setting_ += c; }
  void setting_end(bool read_whole) override {
    if (read_whole) settings.push_back(setting_);
  }
  void irregular() override { irregular_seen = true; }

 private:
  std::string base_;
  bool key_ended_ = false;
  std::string setting_;
};

// What the reader makes of `text` handed to it in pieces of `piece` bytes.
GitListing listing_of(std::string_view text, std::size_t piece) {
  GitListing listing;
  read_git_config_pieces(
      [&] {
        const std::string_view got = text.substr(0, piece);
        text.remove_prefix(got.size());
        return got;
      },
      listing);
  return listing;
}

// What git itself lists of the file, in the same form; none when git
// refuses the file.
std::optional<std::vector<std::string>> git_listing_of(const std::string& text) {
  support::test::TempDir dir;
  const std::filesystem::path file = dir.path() / "config";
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

constexpr std::size_t kPieceSizes[] = {1, 3, std::size_t{1} << 20};

// Whatever git's syntax allows, the settings read are the ones git reads,
// with the same keys and values, however the text is cut into pieces.
TEST(GitConfigReader, ReadsTheSettingsGitReads) {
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
      // git hands a value on as a C string: it ends at a NUL, though what
      // follows it on the line is still read.
      "[core]\n\texcludesFile = /a\0/b\n"s,
      "[core]\n\texcludesFile = \"/a\0/b\" c ; d\n"s,
      "# \0\n[a]\n\tk = v\n"s,
      // And a key: a NUL in a quoted subsection ends the key of every
      // setting under the header there, the setting's own name and all.
      "[core \"fsmonitor\0\"]\n\tx = prog\n"s,
      "[core \"fsmon\0itor\"] x = 1\n[core \"a.B\\\0c\"] y = 2\n[core \"\0\"] z = 3\n[core] w = 4\n"s,
      "[a.B \"c.D\0e\"] f = g\n\th\n[i] j = k\n"s,
  };
  for (const auto& text : texts) {
    const auto by_git = git_listing_of(text);
    ASSERT_TRUE(by_git) << "git refuses: " << text;
    for (std::size_t piece : kPieceSizes) EXPECT_EQ(listing_of(text, piece).settings, *by_git) << text;
  }
}

// What git refuses, the reader calls irregular; where git stops at a line
// it cannot read, the reader goes on at the next, under the section it was
// in: no broken line hides what follows it.
TEST(GitConfigReader, CallsIrregularWhatGitRefusesAndReadsOnPastIt) {
  struct Case {
    std::string text;
    std::vector<std::string> read;
  };
  const std::vector<Case> cases = {
      {"[core]\n\tbroken line\n\tfsmonitor = evil\n", {"core.fsmonitor=evil"}},
      {"[core\n\tfsmonitor = evil\n", {"core.fsmonitor=evil"}},
      {"[core]\n\tpager = \"open quote\n\tfsmonitor = evil\n", {"core.fsmonitor=evil"}},
      {"[core]\n\tpager = bad \\q escape\n\tfsmonitor = evil\n", {"core.fsmonitor=evil"}},
      {"[core]\n\tbare # a comment after a key alone\n\tfsmonitor = evil\n", {"core.fsmonitor=evil"}},
      {"[core]\n\tbare ; a comment after a key alone\n\tfsmonitor = evil\n", {"core.fsmonitor=evil"}},
      {"[core]\n\tex\0cludesFile = /a\n\tfsmonitor = evil\n"s, {"core.fsmonitor=evil"}},
      {"[core]\n\t\0\n\tfsmonitor = evil\n"s, {"core.fsmonitor=evil"}},
      // A NUL in a section's name ends the header where git refuses it.
      {"[co\0re]\n\tfsmonitor = evil\n"s, {"co.fsmonitor=evil"}},
      {"[core.fs\0]\n\tmonitor = evil\n"s, {"core.fs.monitor=evil"}},
      // A part of a byte order mark: one or two of its three bytes.
      {"\xef[core]\n\tfsmonitor = evil\n", {"core.fsmonitor=evil"}},
      {"\xef\xbb[core]\n\tfsmonitor = evil\n", {"core.fsmonitor=evil"}},
      {"\xef\xbb\n[core]\n\tfsmonitor = evil\n", {"core.fsmonitor=evil"}},
      {"\xef", {}},
      {"\xef\xbb", {}},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(git_listing_of(c.text)) << "git reads: " << c.text;
    for (std::size_t piece : kPieceSizes) {
      const GitListing listing = listing_of(c.text, piece);
      EXPECT_EQ(listing.settings, c.read) << c.text;
      EXPECT_TRUE(listing.irregular_seen) << c.text;
    }
  }
}

}  // namespace
}  // namespace vesk::git
