#include "git/git_config.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace vesk::git {
namespace {

// Each section as "name", "name/subsection", then its settings as
// "key=value" or "key" alone.
std::vector<std::string> shown(const GitConfig& config) {
  std::vector<std::string> out;
  for (const auto& section : config.sections) {
    out.push_back(section.subsection ? section.name + "/" + *section.subsection : section.name);
    for (const auto& setting : section.settings) {
      out.push_back(setting.value ? setting.key + "=" + *setting.value : setting.key);
    }
  }
  return out;
}

TEST(GitConfig, ReadsSectionsAndSettingsAndSaysWhetherTheFileIsPlain) {
  struct Case {
    std::string_view text;
    std::vector<std::string> read;
    bool plain;
  };
  const std::vector<Case> cases = {
      {"# c\n[Core]\n\tExcludesFile = \"/a b\" ; c\n\tbare\n", {"core", "excludesfile=/a b", "bare"}, true},
      {"[remote \"Or\\\"i\"]\nurl=x\n[branch.Main]\n", {"remote/Or\"i", "url=x", "branch/Main"}, true},
      {"[a]\nb = \" x \"  y  \n", {"a", "b= x   y"}, true},
      {"[a]\nb = c\\\nd\n", {"a", "b=cd"}, false},
      {"[a]\nb = \\q\n", {"a", "b=q"}, false},
      {"[a]\nb = \"c\n", {"a", "b=c"}, false},
      {"[a] b = c\n", {"a", "b=c"}, false},
      {"[a]\nb # c\n", {"a", "b"}, false},
      {"[a]\n1b = c\n", {"a", "1b=c"}, false},
      {"b = c\n[a]\n", {"a"}, false},
      {"[a x]\nb = c\n", {}, false},
      {"[a\nb = c\n", {"a", "b=c"}, false},
      {"[a]\n\vb = c\n", {"a"}, false},
      {std::string_view("[a]\nb = c\0d\n", 12), {"a", "b=c"}, false},
      // As git reads them: "\b" is a backspace, a byte order mark starts the
      // file, and a line git refuses is not continued on the next.
      {"[a]\nb = x\\by\n", {"a", "b=x\by"}, true},
      {"\xef\xbb\xbf[a]\nb = c\n", {"a", "b=c"}, false},
      {"\xef[a]\nb = c\n", {"a", "b=c"}, false},
      {"\xef\xbb[a]\nb = c\n", {"a", "b=c"}, false},
      {"[a][b]\nc = d\n", {"a", "b", "c=d"}, false},
      {"[a]\n1b = c\\\nx = y\n", {"a", "1b=c", "x=y"}, false},
      // A NUL in a subsection ends the key there, as git reads it.
      {std::string_view("[core \"excludesFile\0x\"]\ny = /a\n[a \"b.c\0\"] d\n", 44),
       {"core", "excludesFile=/a", "a/b", "c"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    const GitConfig config = read_git_config(c.text);
    EXPECT_EQ(shown(config), c.read);
    EXPECT_EQ(config.plain, c.plain);
  }
}

}  // namespace
}  // namespace vesk::git
