/*
 * Table tests for hooks_from_document, HookEvent::parse and ResolvedHook::matches. hooks_of
 * renders each hook as event[matcher]command/timeout followed by ";", so every case compares a
 * single string and the output order is checked along with the content.
 */
#include "plugin/hook_definitions.hpp"

#include <gtest/gtest.h>

namespace vesk::plugin {
namespace {

std::string hooks_of(std::string_view document) {
  auto node = support::json::parse(document);
  // A document that fails to parse shows as "not json", which stays distinct from the empty string
  // of a rejected or hookless document.
  if (!node) return "not json";
  const auto root = paths::AbsPath::from_bytes("/p").value();
  std::string out;
  for (const auto& h : hooks_from_document(*node, "p", root)) {
    // The matcher is printed as written, so a group without one shows as "[]".
    out += std::string(h.event.text()) + "[" + h.matcher + "]" + h.command;
    // The timeout is appended only when present, so a null timeout ("c") stays distinct from zero
    // ("z/0").
    if (h.timeout) out += "/" + std::to_string(*h.timeout);
    out += ";";
  }
  return out;
}

TEST(HooksDocument, Table) {
  struct Case {
    const char* document;
    const char* hooks;
  } cases[] = {
      {R"({})", ""},
      {R"({"hooks":{}})", ""},
      {R"({"hooks":null})", ""},
      {R"({"hooks":[]})", ""},
      {R"({"hooks":{"PreToolUse":[{"matcher":"bash","hooks":[{"type":"command","command":"c","timeout":5}]}]}})",
       "PreToolUse[bash]c/5;"},
      // One fault anywhere drops the whole document.
      {R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"ok"}]}],"PreToolUse":[{"hooks":[{"type":"command","command":"c","timeout":-1}]}]}})",
       ""},
      {R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"c","timeout":5.0}]}]}})", ""},
      {R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"c","timeout":"5"}]}]}})", ""},
      {R"({"hooks":{"Stop":[{"matcher":null,"hooks":[{"type":"command","command":"c"}]}]}})", ""},
      {R"({"hooks":{"Stop":{}}})", ""},
      {R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"c","timeout":null},{"type":"command","command":"z","timeout":0}]}]}})",
       "Stop[]c;Stop[]z/0;"},
      // Wrong type, empty command and missing type are skipped; spaces are a command.
      {R"({"hooks":{"Stop":[{"hooks":[{"command":"a"},{"type":"Command","command":"b"},{"type":"command","command":""},{"type":"command","command":"  "}]}]}})",
       "Stop[]  ;"},
      // Event names in byte order, groups and commands in document order.
      {R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"s"}]}],"PreToolUse":[{"matcher":"b","hooks":[{"type":"command","command":"1"}]},{"matcher":"a","hooks":[{"type":"command","command":"2"}]}],"stop":[{"hooks":[{"type":"command","command":"u"}]}]}})",
       "PreToolUse[b]1;PreToolUse[a]2;Stop[]s;stop[]u;"},
  };
  // The streamed document names the failing case in the test output.
  for (const auto& c : cases) EXPECT_EQ(hooks_of(c.document), c.hooks) << c.document;
}

TEST(HookEvent, ParseIsExact) {
  EXPECT_EQ(HookEvent::parse("Stop").kind(), HookEvent::Kind::Stop);
  // A lowercase name, a leading space and an empty name are all unsupported, and each is returned
  // by text() unchanged.
  for (std::string_view other : {"stop", " Stop", ""}) {
    HookEvent e = HookEvent::parse(other);
    EXPECT_FALSE(e.supported());
    EXPECT_EQ(e.text(), other);
  }
}

TEST(HookMatcher, Table) {
  struct Case {
    const char* matcher;
    const char* tool;
    bool applies;
  } cases[] = {
      {"", "bash", true},        {"   ", "x", true},          {" * ", "x", true},
      {" bash | edit ", "edit", true}, {" bash | edit ", "Bash", false}, {"bash", "bash2", false},
      {"*|bash", "read", false},  {"*|bash", "*", true},       {"a||b", "", true},
      {"ba*", "bash", false},
  };
  for (const auto& c : cases) {
    // The matcher is the only field that varies; the event, command, root and absent timeout do
    // not affect matches.
    ResolvedHook hook{"p", HookEvent::of(HookEvent::Kind::PreToolUse), "c", c.matcher,
                      paths::AbsPath::from_bytes("/p").value(), std::nullopt};
    EXPECT_EQ(hook.matches(c.tool), c.applies) << "[" << c.matcher << "] " << c.tool;
  }
}

}  // namespace
}  // namespace vesk::plugin
