#include "tools/read_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "tools/test_dir.hpp"

namespace vesk::tools::read_file {
namespace {

using nlohmann::ordered_json;
using testing::TestDir;

struct Harness {
  TestDir dir;
  std::shared_ptr<tool::ToolDyn> tool = tool::into_dyn(ReadFile{});

  std::expected<tool::TypedToolOutput, tool::ToolError> call(const ordered_json& args) const {
    return tool->call(tool::ToolCallContext{std::nullopt, protocol::ToolCallId("c"), dir.abs(), {}},
                      support::JsonValue(args));
  }
  ordered_json value(const ordered_json& args) const {
    auto out = call(args);
    EXPECT_TRUE(out) << (out ? "" : out.error().message());
    return out ? *out->value : ordered_json();
  }
  std::string rendered(const ordered_json& args) const {
    auto out = call(args);
    EXPECT_TRUE(out) << (out ? "" : out.error().message());
    return out ? std::get<protocol::ContentBlock::Text>(out->content.at(0).value).text : std::string();
  }
  std::string error(const ordered_json& args) const {
    auto out = call(args);
    EXPECT_FALSE(out);
    return out ? std::string() : out.error().message();
  }
};

std::string lines(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += fmt::format("line {}\n", i);
  return out;
}

TEST(ReadFile, NumbersLinesInSixColumns) {
  Harness h;
  h.dir.write("a.rs", "fn main() {}\r\nlet x = 1;\nlast");
  auto v = h.value({{"path", "a.rs"}});
  EXPECT_EQ(v.dump(), ordered_json({{"path", "a.rs"},
                                    {"start_line", 1},
                                    {"line_count", 3},
                                    {"truncated", false},
                                    {"text", "     1\tfn main() {}\n     2\tlet x = 1;\n     3\tlast\n"}})
                          .dump());
}

TEST(ReadFile, PagesByOffsetAndLimit) {
  Harness h;
  h.dir.write("f.txt", lines(1, 3000));
  struct Case {
    ordered_json args;
    std::uint64_t start;
    std::uint64_t count;
    bool truncated;
  };
  const Case cases[] = {
      {{{"path", "f.txt"}}, 1, 2000, true},
      {{{"path", "f.txt"}, {"offset", 2001}}, 2001, 1000, false},
      {{{"path", "f.txt"}, {"offset", 0}, {"limit", 5}}, 1, 5, true},
      {{{"path", "f.txt"}, {"offset", nullptr}, {"limit", nullptr}}, 1, 2000, true},
      {{{"path", "f.txt"}, {"limit", 5000}}, 1, 2000, true},
      {{{"path", "f.txt"}, {"offset", 2996}, {"limit", 5}}, 2996, 5, false},
      {{{"path", "f.txt"}, {"offset", 2996}, {"limit", 4}}, 2996, 4, true},
      {{{"path", "f.txt"}, {"limit", 0}}, 1, 0, true},
      {{{"path", "f.txt"}, {"offset", 4000}}, 4000, 0, false},
      {ordered_json::array({"f.txt", 10, 2}), 10, 2, true},
  };
  for (const Case& c : cases) {
    auto v = h.value(c.args);
    EXPECT_EQ(v["start_line"], c.start) << c.args.dump();
    EXPECT_EQ(v["line_count"], c.count) << c.args.dump();
    EXPECT_EQ(v["truncated"], c.truncated) << c.args.dump();
  }
  EXPECT_EQ(h.value({{"path", "f.txt"}, {"limit", 0}})["text"], "");
  EXPECT_EQ(h.value({{"path", "f.txt"}, {"offset", 4000}})["text"], "(no lines in range)\n");
  const std::string shown = h.rendered({{"path", "f.txt"}});
  EXPECT_TRUE(shown.ends_with("  2000\tline 2000\n\n\u2026 truncated; continue with offset 2001"))
      << shown.substr(shown.size() - 60);
}

TEST(ReadFile, EmptyFileAndTrailingLineFeed) {
  Harness h;
  h.dir.write("empty", "");
  h.dir.write("two", "a\nb\n");
  auto empty = h.value({{"path", "empty"}});
  EXPECT_EQ(empty["line_count"], 0);
  EXPECT_EQ(empty["truncated"], false);
  EXPECT_EQ(empty["text"], "(no lines in range)\n");
  EXPECT_EQ(h.value({{"path", "empty"}, {"limit", 0}})["text"], "(no lines in range)\n");
  EXPECT_EQ(h.value({{"path", "two"}})["line_count"], 2);
}

TEST(ReadFile, ReadsOnlyTheFirst256KiB) {
  Harness h;
  std::string text;
  int n = 0;
  while (text.size() < 300 * 1024) text += fmt::format("{:09}\n", ++n);  // 10 bytes a line
  h.dir.write("big.txt", text);
  auto v = h.value({{"path", "big.txt"}, {"offset", 26214}});
  EXPECT_EQ(v["truncated"], false);
  // 262144 bytes hold 26214 whole lines and the first four bytes of the next.
  EXPECT_EQ(v["line_count"], 2);
  EXPECT_EQ(v["text"], " 26214\t000026214\n 26215\t0000\n");
}

TEST(ReadFile, StopsAfterTheLineThatPassesTheTextCap) {
  Harness h;
  std::string text;
  for (int i = 0; i < 100; ++i) text += std::string(1000, 'x') + "\n";
  h.dir.write("wide.txt", text);
  auto v = h.value({{"path", "wide.txt"}});
  // Each numbered line takes 1008 bytes: the 66th brings the text past 65536.
  EXPECT_EQ(v["line_count"], 66);
  EXPECT_EQ(v["truncated"], true);

  h.dir.write("long.txt", std::string(200 * 1024, 'y'));
  auto one = h.value({{"path", "long.txt"}});
  EXPECT_EQ(one["line_count"], 1);
  EXPECT_EQ(one["text"].get<std::string>().size(), 200 * 1024 + 8);
}

TEST(ReadFile, BinaryAndInvalidUtf8) {
  Harness h;
  std::string binary(150000, 'a');
  binary[100000] = '\0';
  h.dir.write("bin", binary);
  EXPECT_EQ(h.error({{"path", "bin"}}), "binary_file: bin: looks binary, not reading");
  h.dir.write("latin1", "caf\xe9\n");
  EXPECT_EQ(h.value({{"path", "latin1"}})["text"], "     1\tcaf\xef\xbf\xbd\n");
}

TEST(ReadFile, FailuresNameTheDisplayedPath) {
  Harness h;
  h.dir.mkdir("sub");
  EXPECT_EQ(h.error({{"path", "missing.txt"}}), "file_not_found: missing.txt: no such file");
  EXPECT_EQ(h.error({{"path", "sub"}}), "read_failed: sub: Is a directory");
  EXPECT_EQ(h.error({{"path", ""}}), "read_failed: .: Is a directory");
  EXPECT_EQ(h.error({{"path", 1}}), "invalid arguments for `read_file`: invalid type: integer `1`, expected a string");
  EXPECT_EQ(h.error(ordered_json::object()), "invalid arguments for `read_file`: missing field `path`");
  EXPECT_EQ(h.error({{"path", "a"}, {"offset", -1}}),
            "invalid arguments for `read_file`: invalid value: integer `-1`, expected u64");
  EXPECT_EQ(h.error({{"path", "a"}, {"offset", 1.5}}),
            "invalid arguments for `read_file`: invalid type: floating point `1.5`, expected u64");
}

TEST(ReadFile, ReadsOutsideTheWorkspaceShownAbsolute) {
  Harness h;
  TestDir other;
  other.write("x.txt", "hi\n");
  auto v = h.value({{"path", other.at("x.txt")}, {"unknown", true}});
  EXPECT_EQ(v["path"], other.at("x.txt"));
  h.dir.write("in/y.txt", "yo\n");
  EXPECT_EQ(h.value({{"path", h.dir.at("in/y.txt")}})["path"], "in/y.txt");
}

TEST(ReadFile, RefusesAFifoWithoutBlocking) {
  Harness h;
  ASSERT_EQ(::mkfifo(h.dir.at("pipe").c_str(), 0600), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(h.error({{"path", "pipe"}}), "read_failed: pipe: not a regular file");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // A device is never opened at all, so its refusal is not the system's text.
  EXPECT_EQ(h.error({{"path", "/dev/null"}}), "kernel_file: /dev/null: a device file; vesk does not read those");
  EXPECT_EQ(h.error({{"path", "/dev/tty"}}), "kernel_file: /dev/tty: a device file; vesk does not read those");
}

TEST(ReadFile, RefusesVesksOwnSecretFilesByAnyPath) {
  testing::SecretHome home;
  Harness h;
  int n = 0;
  for (const auto& name : home.secrets()) {
    const std::string link = fmt::format("link{}", n);
    const std::string hard = fmt::format("hard{}", n++);
    h.dir.symlink(home.dir.at(name), link);
    ASSERT_EQ(::link(home.dir.at(name).c_str(), h.dir.at(hard).c_str()), 0);
    for (const std::string& path : {home.dir.at(name), link, hard}) {
      EXPECT_EQ(h.error({{"path", path}}),
                fmt::format("credential_store: {}: vesk's own credential store. Reading credentials is refused; "
                            "ask the person for what you need instead.",
                            path));
    }
  }
  EXPECT_EQ(h.value({{"path", home.dir.at("config.toml")}})["text"], "     1\ts3cret config.toml\n");
}

TEST(ReadFile, DescriptionCapabilitiesAndApproval) {
  Harness h;
  EXPECT_EQ(h.tool->id(), "read_file");
  EXPECT_EQ(h.tool->capabilities(),
            (tool::ToolCapabilities{std::nullopt, true, tool::ApprovalRequirement::ByPolicy, tool::ToolKind::Read}));
  EXPECT_EQ(h.tool->call_approval(h.dir.abs(), support::JsonValue(ordered_json{{"path", "/etc/hosts"}})),
            tool::ApprovalRequirement::ByPolicy);
  EXPECT_EQ(h.tool->call_approval(h.dir.abs(), support::JsonValue(ordered_json{{"path", 1}})),
            tool::ApprovalRequirement::ByPolicy);
}

}  // namespace
}  // namespace vesk::tools::read_file
