/*
 * Splits a skill or command file into a front-matter block and a body. find_block finds a block
 * that starts at the very first byte with "---" and ends at the first later line feed followed by
 * "---". frontmatter and markdown_body both use it, so they always agree on where the block ends.
 * Each line inside the block that holds a colon becomes a key and value.
 */
#include "plugin/front_matter.hpp"

#include <optional>

#include "support/utf8.hpp"

namespace vesk::plugin {

namespace {

struct Block {
  std::string_view inner;  // after the opening dashes, up to the closing line feed
  std::size_t rest;        // just after the closing dashes
};

std::optional<Block> find_block(std::string_view text) {
  if (!text.starts_with("---")) return std::nullopt;
  const std::size_t close = text.find("\n---", 3);
  if (close == std::string_view::npos) return std::nullopt;
  // For "---\na: b\n---\nbody", close is 8, so inner is "\na: b" and rest is 12, which points at
  // the line feed before "body".
  return Block{text.substr(3, close - 3), close + 4};
}

std::string_view strip_quotes(std::string_view value) {
  // Every leading and trailing quote of either kind is removed, paired or not, so `"'a"` gives
  // `a`.
  value = support::utf8::trim_white_space(value);
  while (!value.empty() && (value.front() == '\'' || value.front() == '"')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\'' || value.back() == '"')) value.remove_suffix(1);
  return support::utf8::trim_white_space(value);
}

}  // namespace

std::map<std::string, std::string, std::less<>> frontmatter(std::string_view text) {
  std::map<std::string, std::string, std::less<>> out;
  auto block = find_block(text);
  if (!block) return out;
  std::string_view rest = block->inner;
  while (true) {
    const std::size_t end = rest.find('\n');
    // The first line read is whatever follows the opening dashes on that same line; on the last
    // line, end is npos and substr takes the rest.
    std::string_view line = rest.substr(0, end);
    // Every line of the block, the last too, is followed by a line feed.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view key = support::utf8::trim_white_space(line.substr(0, colon));
      std::string_view value = strip_quotes(line.substr(colon + 1));
      // Empty values are dropped, and a repeated key keeps its last value; the key itself may be
      // empty.
      if (!value.empty()) out.insert_or_assign(std::string(key), std::string(value));
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return out;
}

std::string_view markdown_body(std::string_view text) {
  auto block = find_block(text);
  if (!block) return text;
  std::string_view body = text.substr(block->rest);
  while (!body.empty() && body.front() == '\n') body.remove_prefix(1);
  return body;
}

}  // namespace vesk::plugin
