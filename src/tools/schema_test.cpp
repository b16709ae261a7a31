// The parameter schemas of the tools built here, against golden files.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "tools/edit.hpp"
#include "tools/read_file.hpp"
#include "tools/web_search.hpp"
#include "tools/write_file.hpp"

namespace vesk::tools {
namespace {

nlohmann::ordered_json golden(const std::string& name) {
  std::ifstream in(std::string(VESK_TESTDATA_DIR) + "/" + name + ".schema.json");
  return nlohmann::ordered_json::parse(in);
}

TEST(ToolSchemas, MatchTheirGoldenFiles) {
  const std::vector<std::shared_ptr<tool::ToolDyn>> tools = {
      tool::into_dyn(read_file::ReadFile{}),
      tool::into_dyn(write_file::WriteFile{}),
      tool::into_dyn(edit::Edit{}),
      tool::into_dyn(web_search::WebSearch(nullptr)),
  };
  for (const auto& each : tools) {
    // Compact text compares key order too.
    EXPECT_EQ(each->input_schema()->dump(), golden(each->id()).dump()) << each->id() << ":\n"
                                                                       << each->input_schema()->dump(2);
  }
}

}  // namespace
}  // namespace vesk::tools
