/*
 * Exercises the grep tool two ways: through its type-erased tool interface, as the agent would
 * call it, and through `search` and `Matcher` directly. `Harness` owns a fresh temporary
 * workspace, the tool and a cancel source, and its helpers each make one call and return the JSON
 * value, the hit list, the rendered text or the error message. Each helper also records a test
 * failure when the call did not succeed or fail as it expects. The tests pin the schema, argument
 * and error texts, which paths and globs are searched, line text trimming, the 200-hit cut,
 * agreement between multi-line and per-line matching, and prompt cancellation.
 */
#include "tools/grep.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "tools/grep_search.hpp"
#include "tools/test_dir.hpp"

namespace vesk::tools::grep {
namespace {

using nlohmann::ordered_json;
using testing::TestDir;

// Every test gets its own workspace. Calls use that workspace as root and the token of `turn`, so
// cancelling `turn` cancels later calls.
struct Harness {
  TestDir dir;
  std::shared_ptr<tool::ToolDyn> tool = tool::into_dyn(Grep{});
  vesk::support::CancelSource turn;

  // The context carries call id "c", the harness directory as workspace root and the turn's token.
  std::expected<tool::TypedToolOutput, tool::ToolError> call(const ordered_json& args) const {
    return tool->call(tool::ToolCallContext{std::nullopt, protocol::ToolCallId("c"), dir.abs(), turn.token()},
                      support::JsonValue(args));
  }
  // On failure this records the error message and returns null JSON, so the test goes on and
  // reports the mismatches that follow.
  ordered_json value(const ordered_json& args) const {
    auto out = call(args);
    EXPECT_TRUE(out) << (out ? "" : out.error().message());
    return out ? *out->value : ordered_json();
  }
  // A value without a "hits" key, such as the null from a failed call, gives an empty list.
  std::vector<std::string> hits(const ordered_json& args) const {
    return value(args).value("hits", std::vector<std::string>{});
  }
  // Takes the first content block and requires it to be text. `std::get` throws if it is some
  // other kind.
  std::string rendered(const ordered_json& args) const {
    auto out = call(args);
    EXPECT_TRUE(out) << (out ? "" : out.error().message());
    return out ? std::get<protocol::ContentBlock::Text>(out->content.at(0).value).text : std::string();
  }
  std::string error(const ordered_json& args) const {
    auto out = call(args);
    // gtest evaluates the streamed message only when the expectation fails, that is, when `out`
    // holds a value, so the dump never touches an error.
    EXPECT_FALSE(out) << out->value->dump();
    return out ? std::string() : out.error().message();
  }
};

// Each line is the word, a space and its 1-based number. For example, `numbered_lines(3, "hit")`
// gives "hit 1\nhit 2\nhit 3\n".
std::string numbered_lines(int count, std::string_view word) {
  std::string out;
  for (int i = 1; i <= count; ++i) out += fmt::format("{} {}\n", word, i);
  return out;
}

TEST(Grep, SchemaDescriptionAndCapabilities) {
  const auto tool = tool::into_dyn(Grep{});
  EXPECT_EQ(tool->id(), "grep");
  // Compared as the exact dump string, so key order, wording and spacing all count.
  EXPECT_EQ(
      tool->input_schema()->dump(),
      R"({"$schema":"http://json-schema.org/draft-07/schema#","title":"GrepArgs","type":"object","required":["pattern"],)"
      R"("properties":{"glob":{"description":"Restrict the search to paths matching this glob, e.g. `*.cpp`.",)"
      R"("default":null,"type":["string","null"]},"path":{"description":"Directory or file to search. Defaults to )"
      R"(the workspace root.","default":null,"type":["string","null"]},"pattern":{"description":"An RE2-syntax )"
      R"(regular expression to look for. Plain text is a valid regex, so a literal search needs no escaping unless )"
      R"(it contains regex metacharacters.","type":"string"}}})");
  // The description depends on which tools are listed. The `read_file` sentence is added only when
  // `read_file` is among them.
  const std::string alone = tool->description(tool::ListToolsContext{{"grep", "list_dir"}});
  EXPECT_EQ(alone,
            "Search files with a regular expression, skipping gitignored, binary, and very large files. Returns "
            "`file:line:text` hits.");
  const std::string with_read = tool->description(tool::ListToolsContext{{"grep", "read_file"}});
  EXPECT_EQ(with_read, alone + " Follow a hit with `read_file` to see its surrounding lines.");
  // Pins the full length, so any change of wording shows here.
  EXPECT_EQ(with_read.size(), 181u);
  EXPECT_EQ(tool->capabilities(), (tool::ToolCapabilities{.timeout_ms = std::nullopt,
                                                          .read_only = true,
                                                          .approval = tool::ApprovalRequirement::ByPolicy,
                                                          .kind = tool::ToolKind::Search}));
  EXPECT_TRUE(tool->should_list(tool::ListToolsContext{}));
  const auto root = *paths::AbsPath::from_bytes("/w");
  EXPECT_EQ(tool->call_approval(root, support::JsonValue(ordered_json{{"pattern", "x"}})),
            tool::ApprovalRequirement::ByPolicy);
  // Approval stays ByPolicy even when the arguments would not parse.
  EXPECT_EQ(tool->call_approval(root, support::JsonValue(ordered_json{{"pattern", 1}})),
            tool::ApprovalRequirement::ByPolicy);
}

TEST(Grep, ArgumentsThatDoNotReadAreInvalidArguments) {
  Harness h;
  h.dir.write("a.txt", "foo\n");
  // Each argument that cannot be read into the argument struct fails before any search. An empty
  // array reports its length against the three positional fields.
  const std::vector<std::pair<ordered_json, std::string>> cases = {
      {{{"path", "a.txt"}}, "invalid arguments for `grep`: missing field `pattern`"},
      {{{"pattern", 1}}, "invalid arguments for `grep`: invalid type: integer `1`, expected a string"},
      {{{"pattern", "foo"}, {"path", 1}},
       "invalid arguments for `grep`: invalid type: integer `1`, expected a string"},
      {{{"pattern", "foo"}, {"glob", true}},
       "invalid arguments for `grep`: invalid type: boolean `true`, expected a string"},
      {ordered_json::array(), "invalid arguments for `grep`: invalid length 0, expected struct GrepArgs with 3 elements"},
  };
  for (const auto& [args, message] : cases) EXPECT_EQ(h.error(args), message) << args.dump();
  // The array form gives the fields in order; unknown keys are ignored.
  EXPECT_EQ(h.hits(ordered_json::array({"foo", "a.txt"})), std::vector<std::string>{"a.txt:1:foo"});
  // In the array form the order is pattern, path, glob. A null path falls back to the default, the
  // workspace root.
  EXPECT_EQ(h.hits(ordered_json::array({"foo", nullptr, "*.txt"})), std::vector<std::string>{"a.txt:1:foo"});
  EXPECT_EQ(h.hits({{"pattern", "foo"}, {"context", 3}}), std::vector<std::string>{"a.txt:1:foo"});
}

TEST(Grep, BodyFailuresCarryTheirKindsAndTexts) {
  Harness h;
  h.dir.write("a.txt", "foo\n");
  // The order of these cases shows the order of checks. An empty pattern is reported before a
  // missing path, and "(" with a missing path gives path_not_found. So the path is resolved before
  // the expression is compiled.
  const std::vector<std::pair<ordered_json, std::string>> cases = {
      {{{"pattern", ""}, {"path", "missing"}}, "empty_pattern: pattern must not be empty"},
      {{{"pattern", "foo"}, {"path", "missing/dir"}}, "path_not_found: missing/dir: no such path"},
      {{{"pattern", "("}, {"path", "missing"}}, "path_not_found: missing: no such path"},
      {{{"pattern", "("}}, "invalid_pattern: `(` is not a valid regular expression: missing ): ("},
      {{{"pattern", "a{2,1}"}}, "invalid_pattern: `a{2,1}` is not a valid regular expression: invalid repetition size: {2,1}"},
      {{{"pattern", "foo"}, {"glob", "[a"}}, "bad_glob: [a: unclosed character class"},
      {{{"pattern", "foo"}, {"glob", "*.{md"}}, "bad_glob: *.{md: unclosed alternative group"},
      {{{"pattern", "foo"}, {"path", std::string("a\0b", 3)}}, std::string("bad_path: a\0b: path contains a NUL byte", 39)},
  };
  for (const auto& [args, message] : cases) EXPECT_EQ(h.error(args), message) << args.dump();
  auto out = h.call({{"pattern", "foo"}, {"glob", "[a"}});
  ASSERT_FALSE(out);
  // Besides its message, a glob failure carries the custom kind "bad_glob".
  EXPECT_EQ(out.error().custom_kind(), "bad_glob");
}

TEST(Grep, PathsSelectWhatIsSearchedAndHowHitsNameFiles) {
  Harness h;
  TestDir outside;
  h.dir.write("top.txt", "needle at top\n");
  h.dir.write("sub/inner.txt", "a\nneedle inside\n");
  h.dir.write("sub/skip.md", "needle in markdown\n");
  outside.write("far.txt", "needle far away\n");
  // Files come in byte order of their display path, so "sub/..." sorts before "top.txt" because
  // 's' < 't'.
  EXPECT_EQ(h.hits({{"pattern", "needle"}}), (std::vector<std::string>{"sub/inner.txt:2:needle inside",
                                                                        "sub/skip.md:1:needle in markdown",
                                                                        "top.txt:1:needle at top"}));
  EXPECT_EQ(h.hits({{"pattern", "needle"}, {"path", nullptr}}).size(), 3u);
  EXPECT_EQ(h.hits({{"pattern", "needle"}, {"path", "sub"}}),
            (std::vector<std::string>{"sub/inner.txt:2:needle inside", "sub/skip.md:1:needle in markdown"}));
  // A path outside the workspace is shown in its absolute form, not relative to the root.
  EXPECT_EQ(h.hits({{"pattern", "needle"}, {"path", outside.str()}}),
            std::vector<std::string>{outside.str() + "/far.txt:1:needle far away"});
  // A file is searched alone, and the glob does not filter it.
  EXPECT_EQ(h.hits({{"pattern", "needle"}, {"path", "sub/skip.md"}, {"glob", "*.txt"}}),
            std::vector<std::string>{"sub/skip.md:1:needle in markdown"});
  // The workspace root itself is checked too.
  Harness gone;
  // Deleting the workspace itself makes the default path fail, and the error names it ".".
  const std::string root = gone.dir.str();
  std::filesystem::remove_all(root);
  EXPECT_EQ(gone.error({{"pattern", "x"}}), "path_not_found: .: no such path");
}

TEST(Grep, GlobsSelectFiles) {
  Harness h;
  for (const char* f : {"a.md", "b.txt", "docs/c.md", "docs/deep/d.md", "x/docs/e.md", "f.rs"}) {
    h.dir.write(f, "hit\n");
  }
  struct Case {
    std::string glob;
    std::vector<std::string> files;
  };
  const std::vector<Case> cases = {
      {"*.md", {"a.md", "docs/c.md", "docs/deep/d.md", "x/docs/e.md"}},
      {"docs/*.md", {"docs/c.md"}},
      {"!*.md", {"b.txt", "f.rs"}},
      {"*.{rs,txt}", {"b.txt", "f.rs"}},
      {"", {"a.md", "b.txt", "docs/c.md", "docs/deep/d.md", "f.rs", "x/docs/e.md"}},
      {"# comment", {"a.md", "b.txt", "docs/c.md", "docs/deep/d.md", "f.rs", "x/docs/e.md"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> files;
    // The file is the text before the first ':', which works because none of these names holds a
    // colon.
    for (const auto& hit : h.hits({{"pattern", "hit"}, {"glob", c.glob}})) files.push_back(hit.substr(0, hit.find(':')));
    EXPECT_EQ(files, c.files) << c.glob;
  }
}

TEST(Grep, IgnoredHiddenLinkedAndLargeFilesAreNotSearched) {
  Harness h;
  h.dir.write(".gitignore", "ignored.txt\nbuild/\n");
  h.dir.write("ignored.txt", "hit\n");
  h.dir.write("build/out.txt", "hit\n");
  h.dir.write(".hidden/secret.txt", "hit\n");
  h.dir.write(".git/config", "hit\n");
  h.dir.write(".env", "hit\n");
  h.dir.write("kept.txt", "hit\n");
  // The file is 4 bytes short of the limit plus "\nhit", exactly kFileSizeLimit bytes, so it is
  // searched. The next file is one byte longer and is skipped.
  h.dir.write("exact.txt", std::string(kFileSizeLimit - 4, 'x') + "\nhit");
  h.dir.write("over.txt", std::string(kFileSizeLimit - 3, 'x') + "\nhit");
  h.dir.symlink(h.dir.at("kept.txt"), "link.txt");
  // Left out are the gitignored file and directory, the hidden directory, .git, the dotfile .env,
  // the file over the limit and the symlink. `^hit$` keeps the long x lines from matching.
  EXPECT_EQ(h.hits({{"pattern", "^hit$"}}), (std::vector<std::string>{"exact.txt:2:hit", "kept.txt:1:hit"}));
  // Named directly, a hidden directory is searched like any other.
  EXPECT_EQ(h.hits({{"pattern", "hit"}, {"path", ".hidden"}}), std::vector<std::string>{".hidden/secret.txt:1:hit"});
}

// What the sandbox hides from commands stays hidden from the search that
// runs in the process: by place, through links and under a linked home.
TEST(Grep, NeverReadsVesksOwnSecretFiles) {
  // Each run uses VESK_HOME as it is and again through a symlink, so the hidden files must stay
  // hidden by either route.
  for (const bool linked_home : {false, true}) {
    SCOPED_TRACE(linked_home ? "VESK_HOME through a link" : "VESK_HOME as it is");
    testing::SecretHome home;
    TestDir elsewhere;
    std::optional<testing::ScopedEnv> through_link;
    if (linked_home) {
      elsewhere.symlink(home.dir.str(), "home");
      through_link.emplace("VESK_HOME", elsewhere.at("home"));
    }
    Harness h;
    h.dir.write("notes.txt", "s3cret notes.txt\n");
    h.dir.symlink(home.dir.str(), "home-link");
    h.dir.symlink(home.dir.at("credentials.json"), "credentials-link");
    // `::link` makes a hard link, so clients-copy is the same file as mcp/clients.json under a
    // workspace name. The expected hits for "." leave it out.
    ASSERT_EQ(::link(home.dir.at("mcp/clients.json").c_str(), h.dir.at("clients-copy").c_str()), 0);
    const struct {
      std::string path;
      std::vector<std::string> hits;
    } cases[] = {
        {home.dir.str(), {home.dir.at("config.toml") + ":1:s3cret config.toml"}},
        {"home-link", {"home-link/config.toml:1:s3cret config.toml"}},
        {home.dir.at("mcp"), {}},
        {home.dir.at("credentials.json"), {}},
        {"credentials-link", {}},
        {".", {"notes.txt:1:s3cret notes.txt"}},
    };
    for (const auto& c : cases) EXPECT_EQ(h.hits({{"pattern", "s3cret"}, {"path", c.path}}), c.hits) << c.path;
  }
}

TEST(Grep, LineTextsAreTrimmedAtTheEndAndCutAt400Bytes) {
  Harness h;
  const std::string a399(399, 'a');
  h.dir.write("t.txt", "  lead and trail \t \r\n" + std::string(400, 'b') + "\n" + std::string(401, 'c') + "\n" +
                           a399 + "\xC3\xA9" + "\n" + a399.substr(1) + "\xC3\xA9" + "   \n" + "\tonly crlf\r\n" +
                           "bare\rcr inside\n" + "no newline at end\r");
  EXPECT_EQ(h.hits({{"pattern", "."}}),
            (std::vector<std::string>{"t.txt:1:  lead and trail", "t.txt:2:" + std::string(400, 'b'),
                                      "t.txt:3:" + std::string(400, 'c') + "\u2026",
                                      "t.txt:4:" + a399 + "\u2026",  // é would pass 400 bytes: cut before it
                                      "t.txt:5:" + a399.substr(1) + "\xC3\xA9", "t.txt:6:\tonly crlf", "t.txt:7:bare\rcr inside",
                                      "t.txt:8:no newline at end"}));
  // U+00A0 and U+2003 count as white space too.
  EXPECT_EQ(hit_text("x\u00A0\u2003"), "x");  // Unicode white space goes too
}

TEST(Grep, ReadingStopsAtTheFirstLineThatIsNotUtf8) {
  Harness h;
  h.dir.write("bad.txt", "hit 1\nhit 2\nhit \xFF 3\nhit 4\n");
  h.dir.write("nul.txt", std::string("hit\0with nul\n", 13));
  EXPECT_EQ(h.hits({{"pattern", "hit"}}), (std::vector<std::string>{"bad.txt:1:hit 1", "bad.txt:2:hit 2",
                                                                     std::string("nul.txt:1:hit\0with nul", 22)}));
}

TEST(Grep, StopsAtTwoHundredHitsAndSaysSo) {
  const std::string note = "\n\u2026 stopped at 200 matches, narrow the search";
  {
    Harness h;
    // Exactly 200 matches is not a cut: the flag stays false and no note is added.
    h.dir.write("exact.txt", numbered_lines(200, "hit"));
    auto v = h.value({{"pattern", "hit"}});
    EXPECT_EQ(v["hits"].size(), 200u);
    EXPECT_EQ(v["truncated"], false);
    EXPECT_FALSE(h.rendered({{"pattern", "hit"}}).ends_with(note));
  }
  {
    Harness h;
    h.dir.write("many.txt", numbered_lines(201, "hit"));
    auto v = h.value({{"pattern", "hit"}});
    EXPECT_EQ(v["hits"].size(), 200u);
    EXPECT_EQ(v["truncated"], true);
    EXPECT_EQ(v["hits"].back(), "many.txt:200:hit 200");
    const std::string text = h.rendered({{"pattern", "hit"}});
    EXPECT_TRUE(text.ends_with("many.txt:200:hit 200" + note)) << text.substr(text.size() - 80);
  }
  {
    // Spread over files searched side by side: still 200 and a true flag.
    Harness h;
    // 67 files × 3 lines = 201 matches spread over the walk's threads, one over the limit.
    for (int i = 0; i < 67; ++i) h.dir.write(fmt::format("d{}/f.txt", i), numbered_lines(3, "hit"));
    auto v = h.value({{"pattern", "hit"}});
    EXPECT_EQ(v["hits"].size(), 200u);
    EXPECT_EQ(v["truncated"], true);
  }
  {
    Harness h;
    // 50 × 4 = 200 matches, exactly the limit, so nothing is cut.
    for (int i = 0; i < 50; ++i) h.dir.write(fmt::format("d{}/f.txt", i), numbered_lines(4, "hit"));
    auto v = h.value({{"pattern", "hit"}});
    EXPECT_EQ(v["hits"].size(), 200u);
    EXPECT_EQ(v["truncated"], false);
  }
}

TEST(Grep, NoMatchRendersTheNote) {
  Harness h;
  h.dir.write("a.txt", "nothing here\n");
  // The value holds pattern, hits and truncated in that order. With no hits the rendered text is
  // the note alone.
  EXPECT_EQ(h.value({{"pattern", "foo"}}).dump(), R"({"pattern":"foo","hits":[],"truncated":false})");
  EXPECT_EQ(h.rendered({{"pattern", "foo"}}), "no matches for `foo`");
  // A blank is a pattern like any other.
  h.dir.write("b.txt", "two words\nnone\n");
  // Only lines containing a space match: "nothing here" and "two words", not "none".
  EXPECT_EQ(h.hits({{"pattern", " "}}), (std::vector<std::string>{"a.txt:1:nothing here", "b.txt:1:two words"}));
}

TEST(Grep, TheWorkedExample) {
  Harness h;
  std::string text;
  for (int i = 1; i < 12; ++i) text += "line\n";
  text += "    total  \n";
  h.dir.write("docs/guide.txt", text);
  EXPECT_EQ(h.rendered({{"pattern", "total"}}), "docs/guide.txt:12:    total");
}

// Lines are found by running the expression over many lines at once where
// that is safe; what it reports must be what testing each line alone gives.
TEST(Grep, HitsEqualTestingEveryLineOnItsOwn) {
  TestDir dir;
  std::string lf;
  // The seven kinds of line cycle. Kind 6 is 9000 q's plus text, so one line spans more than one
  // 8192-byte read buffer.
  for (int i = 0; i < 900; ++i) {
    switch (i % 7) {
      case 0: lf += fmt::format("fn item_{}() {{ return {}; }}\n", i, i * 3); break;
      case 1: lf += "\n"; break;
      case 2: lf += fmt::format("  // TODO: look at {} later\n", i); break;
      case 3: lf += std::string(static_cast<std::size_t>(i % 300), 'z') + "end\n"; break;
      case 4: lf += "word boundary\tword\n"; break;
      case 5: lf += fmt::format("Ünïcödé {} ä\n", i); break;
      default: lf += std::string(9000, 'q') + " long line\n"; break;  // longer than the read buffer
    }
  }
  std::string crlf;
  // The CRLF copy is checked against the expectation built from the LF lines, so a line's \r must
  // not reach the expression. Otherwise "later$" or "ä$" would miss.
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  dir.write("lf.txt", lf);
  dir.write("crlf.txt", crlf);
  // The list includes \A, \z and (?-m), which keep the multi-line copy out. "end\n" can never
  // match a single line. "x*" matches every line, including empty ones.
  const std::vector<std::string> patterns = {
      "TODO", "^$", "^fn", "later$", "\\bword\\b", "^\\s*//", "(?i)todo", "\\Afn", "end\\z", "(?-m)^fn", "\\d+;",
      "z{200,}", "\\pL+ \\d", "ä$", "word\\sword", "end\\n", "[^a-z]", "x*", "^q{1000}", "q long line$"};
  for (const auto& pattern : patterns) {
    auto matcher = Matcher::compile(pattern);
    ASSERT_TRUE(matcher) << pattern;
    re2::RE2 re(pattern);
    for (const char* file : {"lf.txt", "crlf.txt"}) {
      std::vector<std::string> expected;
      std::string_view rest = lf;
      // `lf` ends with '\n', so every `find` succeeds and the loop ends exactly when the text is
      // used up.
      for (int number = 1; !rest.empty(); ++number) {
        const std::size_t nl = rest.find('\n');
        const std::string_view line = rest.substr(0, nl);
        rest.remove_prefix(nl + 1);
        // Collecting while size ≤ 200 lets a 201st hit in, which is how `cut` below learns the
        // limit was passed.
        if (re2::RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), re) && expected.size() <= kHitLimit) {
          expected.push_back(fmt::format("{}:{}:{}", file, number, hit_text(line)));
        }
      }
      const bool cut = expected.size() > kHitLimit;
      if (cut) expected.resize(kHitLimit);
      auto found = search(dir.abs(), *paths::AbsPath::from_bytes(dir.at(file)), *matcher, std::nullopt, {});
      ASSERT_TRUE(found);
      EXPECT_EQ(found->truncated, cut) << pattern << " in " << file;
      EXPECT_EQ(found->hits, expected) << pattern << " in " << file;
    }
  }
}

TEST(Grep, CancellationEndsTheSearchWithNoHits) {
  Harness h;
  for (int i = 0; i < 40; ++i) h.dir.write(fmt::format("d{}/f.txt", i), "hit\n");
  auto matcher = Matcher::compile("hit");
  ASSERT_TRUE(matcher);
  std::atomic<int> asked = 0;
  // The check says true from its sixth call on. The result is a Cancelled error, not a partial
  // list of hits.
  auto found = search(h.dir.abs(), h.dir.abs(), *matcher, std::nullopt, [&] { return ++asked > 5; });
  ASSERT_FALSE(found);
  EXPECT_TRUE(found.error().is<tool::ToolError::Cancelled>());
  // The tool asks the turn's token.
  h.turn.cancel();
  EXPECT_EQ(h.error({{"pattern", "hit"}}), "cancelled");
}

TEST(Grep, CancellingALongSearchStopsItPromptly) {
  Harness h;
  // 400 files in 420 directories: an uncancelled search asks the check for each of them.
  const std::string body = numbered_lines(200, "no");
  // The files go into d0…d19 (i % 20), each in its own e{i}, making 20 + 400 = 420 directories.
  // With no line matching, every file is read to its end.
  for (int i = 0; i < 400; ++i) h.dir.write(fmt::format("d{}/e{}/f.txt", i % 20, i), body);
  auto matcher = Matcher::compile("never(?:found)");
  ASSERT_TRUE(matcher);
  std::atomic<int> checks = 0;
  auto found =
      search(h.dir.abs(), h.dir.abs(), *matcher, std::nullopt, [&] { return checks.fetch_add(1) + 1 > 50; });
  ASSERT_FALSE(found);
  EXPECT_TRUE(found.error().is<tool::ToolError::Cancelled>());
  // Counted, not timed, so a loaded machine cannot fail it: once cancelled,
  // only the walker threads' entries already in hand are looked at.
  EXPECT_LT(checks.load(), 50 + 100);
}

TEST(GrepOutput, RendersHitsWithTheStopNote) {
  // Hits are joined by newlines with no trailing newline.
  GrepOutput out{.pattern = "foo", .hits = {"a:1:foo", "b:2:foo"}, .truncated = false};
  EXPECT_EQ(std::get<protocol::ContentBlock::Text>(out.render().at(0).value).text, "a:1:foo\nb:2:foo");
  out.truncated = true;
  EXPECT_EQ(std::get<protocol::ContentBlock::Text>(out.render().at(0).value).text,
            "a:1:foo\nb:2:foo\n\u2026 stopped at 200 matches, narrow the search");
  // With no hits the note wins, even though `truncated` is still true.
  out.hits.clear();
  EXPECT_EQ(std::get<protocol::ContentBlock::Text>(out.render().at(0).value).text, "no matches for `foo`");
}

}  // namespace
}  // namespace vesk::tools::grep
