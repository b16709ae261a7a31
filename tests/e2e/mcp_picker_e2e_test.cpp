// The interface's /mcp picker through the built binary on a pseudo-terminal:
// where a confined server runs, and why, is longer than its row, and the
// picker shows it whole.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bwrap_probe.hpp"
#include "e2e_support.hpp"
#include "interactive_fixture.hpp"
#include "terminal/test_vterm.hpp"
#include "tests/support/python_mcp_server.hpp"

namespace vesk::e2e::mcp_picker {
namespace {

class McpPickerE2e : public InteractiveFixture {
 protected:
  void SetUp() override {
    InteractiveFixture::SetUp();
    std::ofstream(home_ / "config.toml") << "provider = \"x\"\nmodel = \"test-model\"\n"
                                         << "sandbox_mode = \"workspace_write\"\n"
                                         << "\n[providers.x]\nbase_url = \"" << server_.base_url() << "/v1\"\n"
                                         << "wire = \"chat_completions\"\n";
    // Answers the handshake and lists no tools: enough to be ready.
    std::ofstream(project_ / "srv.py") << test_support::python_mcp_server({});
    const nlohmann::json servers = {
        {"mcpServers", {{"srv", {{"command", "python3"}, {"args", {(project_ / "srv.py").string()}}}}}}};
    std::ofstream(home_ / ".mcp.json") << servers.dump();
  }

  // The picker's rows between its borders, joined by one space, runs of
  // spaces folded: a text wrapped over rows reads as one.
  std::string picker_text(const terminal::testing::VtermScreen& screen) const {
    std::string joined;
    bool inside = false;
    for (std::uint16_t y = 0; y < rows_; ++y) {
      std::string row;
      for (std::uint16_t x = 0; x < columns_; ++x) row += screen.at(x, y).symbol;
      if (row.starts_with("┌ mcp servers")) {
        inside = true;
      } else if (inside && row.starts_with("└")) {
        break;
      } else if (inside) {
        joined += " " + row;
      }
    }
    std::string folded;
    for (std::string_view rest = joined; !rest.empty();) {
      // A border is a blank between two rows.
      const bool border = rest.starts_with("│");
      const char c = border ? ' ' : rest.front();
      if (c != ' ' || !folded.ends_with(' ')) folded += c;
      rest.remove_prefix(border ? std::string_view("│").size() : 1);
    }
    return folded;
  }
};

TEST_F(McpPickerE2e, AConfinedServersWholeReasonIsShownAt80And120Columns) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "python3 is not installed";
  if (!bwrap_confines()) GTEST_SKIP() << "bwrap cannot confine commands here";
  const std::string reason = "runs in the sandbox, without the network: its command line names " +
                             (project_ / "srv.py").string() + ", which lies in this session's writable root " +
                             project_.string();
  for (const std::uint16_t columns : {80, 120}) {
    SCOPED_TRACE(columns);
    columns_ = columns;
    launch({}, {});
    EXPECT_TRUE(vesk_->wait_for_text(kPromptMark)) << vesk_->screen_text();
    vesk_->type("/mcp\r");
    std::string shown;
    const bool whole = vesk_->wait_until([&](const terminal::testing::VtermScreen& screen) {
      shown = picker_text(screen);
      return shown.find(reason) != std::string::npos;
    });
    EXPECT_TRUE(whole) << shown;
    vesk_->type("\x1b");
    vesk_->type("\x04");
    EXPECT_EQ(ended().value_or(-1), 0);
  }
}

}  // namespace
}  // namespace vesk::e2e::mcp_picker
