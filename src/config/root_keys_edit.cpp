#include "config/root_keys_edit.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "config/toml_parser.hpp"
#include "config/toml_writer.hpp"
#include "config/writer.hpp"

namespace vesk::config::detail {

namespace {

// The root keys in the order the writer puts them.
constexpr std::array<std::string_view, 9> kRootOrder = {
    "provider",     "model",        "approval_policy",   "require_plan_approval",    "sandbox_mode",
    "instructions", "max_output_tokens", "reasoning_effort", "model_catalog_ttl_seconds"};

// The record without its root keys: what must be equal for an edit of root
// keys alone to be the whole change.
ConfigFile without_root_keys(ConfigFile file) {
  file.provider.reset();
  file.model.reset();
  file.approval_policy.reset();
  file.require_plan_approval.reset();
  file.sandbox_mode.reset();
  file.instructions.reset();
  file.max_output_tokens.reset();
  file.reasoning_effort.reset();
  file.model_catalog_ttl_seconds.reset();
  return file;
}

// Each root key's value as the writer writes it ("\"o3\"", "true", "8192"),
// none when unset.
std::array<std::optional<std::string>, kRootOrder.size()> root_values(const ConfigFile& file) {
  ConfigFile alone;
  alone.provider = file.provider;
  alone.model = file.model;
  alone.approval_policy = file.approval_policy;
  alone.require_plan_approval = file.require_plan_approval;
  alone.sandbox_mode = file.sandbox_mode;
  alone.instructions = file.instructions;
  alone.max_output_tokens = file.max_output_tokens;
  alone.reasoning_effort = file.reasoning_effort;
  alone.model_catalog_ttl_seconds = file.model_catalog_ttl_seconds;
  const std::string text = config_to_toml(alone);
  std::array<std::optional<std::string>, kRootOrder.size()> out;
  // The root lines come first, one "key = value" each (a multi-line string
  // continues over the following lines), in the fixed order.
  auto parsed = toml::parse(text);
  if (!parsed) return out;
  for (std::size_t i = 0; i < kRootOrder.size(); ++i) {
    if (const toml::Value* v = parsed->find(kRootOrder[i]); v && !v->is_table())
      out[i] = text.substr(v->span().begin, v->span().end - v->span().begin);
  }
  return out;
}

bool blank(char c) { return c == ' ' || c == '\t'; }

std::size_t line_start(std::string_view text, std::size_t at) {
  while (at > 0 && text[at - 1] != '\n') --at;
  return at;
}

// Just past the line feed that ends the line holding `at` (or the end).
std::size_t next_line(std::string_view text, std::size_t at) {
  const std::size_t feed = text.find('\n', at);
  return feed == std::string_view::npos ? text.size() : feed + 1;
}

// Where a new root line goes when no root key is present: above the first
// line that is neither blank nor a comment, and above the comments right on
// top of it, which most likely speak of that line.
std::size_t top_of_first_statement(std::string_view text) {
  std::vector<std::size_t> comment_run;  // starts of comment lines since the last blank one
  for (std::size_t at = 0; at < text.size(); at = next_line(text, at)) {
    std::size_t first = at;
    while (first < text.size() && blank(text[first])) ++first;
    if (first >= text.size() || text[first] == '\n' || text[first] == '\r') {
      comment_run.clear();
      continue;
    }
    if (text[first] == '#') {
      comment_run.push_back(at);
      continue;
    }
    return comment_run.empty() ? at : comment_run.front();
  }
  return text.size();
}

struct Splice {
  std::size_t begin;
  std::size_t end;
  std::string with;
};

}  // namespace

std::optional<std::string> edit_root_keys(std::string_view text, const ConfigFile& before, const ConfigFile& after) {
  if (config_to_toml(without_root_keys(before)) != config_to_toml(without_root_keys(after))) return std::nullopt;
  auto document = toml::parse(text);
  if (!document) return std::nullopt;

  const auto old_values = root_values(before);
  const auto new_values = root_values(after);

  // Where each root key sits in the text now: its value's span, and the
  // bounds of its line(s).
  struct Present {
    toml::Span value;
    std::size_t line_begin;
    std::size_t line_end;
  };
  std::array<std::optional<Present>, kRootOrder.size()> present;
  for (std::size_t i = 0; i < kRootOrder.size(); ++i) {
    const toml::Value* v = document->find(kRootOrder[i]);
    if (!v) continue;
    if (v->is_table()) return std::nullopt;  // a dotted key under the root's name: leave it to the renderer
    const toml::Entry* entry = nullptr;
    for (const auto& e : document->entries())
      if (e.key.text == kRootOrder[i]) entry = &e;
    if (!entry) return std::nullopt;
    const std::size_t begin = line_start(text, entry->key.span.begin);
    // Only whitespace before the key: the line is the key's own.
    for (std::size_t at = begin; at < entry->key.span.begin; ++at)
      if (!blank(text[at])) return std::nullopt;
    present[i] = Present{v->span(), begin, next_line(text, v->span().end)};
  }

  std::vector<Splice> splices;
  // New lines by where they go, each group in the fixed order.
  std::vector<std::pair<std::size_t, std::string>> inserts;
  for (std::size_t i = 0; i < kRootOrder.size(); ++i) {
    if (present[i].has_value() != old_values[i].has_value()) return std::nullopt;
    if (old_values[i] == new_values[i]) continue;
    const auto& now = present[i];
    if (now && new_values[i]) {
      splices.push_back({now->value.begin, now->value.end, *new_values[i]});
    } else if (now) {
      splices.push_back({now->line_begin, now->line_end, ""});
    } else if (new_values[i]) {
      // Beside the nearest present key: after one that comes earlier in the
      // fixed order, else before one that comes later, else above the first
      // statement.
      std::optional<std::size_t> at;
      for (std::size_t j = i; j-- > 0 && !at;)
        if (present[j]) at = present[j]->line_end;
      for (std::size_t j = i + 1; j < kRootOrder.size() && !at; ++j)
        if (present[j]) at = present[j]->line_begin;
      if (!at) at = top_of_first_statement(text);
      auto group = std::find_if(inserts.begin(), inserts.end(), [&](const auto& g) { return g.first == *at; });
      if (group == inserts.end()) group = inserts.insert(inserts.end(), {*at, std::string()});
      group->second += toml::format_key(kRootOrder[i]) + " = " + *new_values[i] + "\n";
    }
  }
  const bool has_root_keys = std::any_of(present.begin(), present.end(), [](const auto& p) { return p.has_value(); });
  for (auto& [at, lines] : inserts) {
    // A file whose last line has no line feed gets one before the new lines;
    // lines put above a table keep the blank line that sets tables apart.
    if (at == text.size() && !text.empty() && text.back() != '\n') lines = "\n" + lines;
    if (!has_root_keys && at < text.size()) lines += "\n";
    splices.push_back({at, at, std::move(lines)});
  }

  // Apply from the back so earlier offsets stay valid. An insertion can share
  // its place with the start of a removed line; the removal, pushed earlier,
  // goes first, so the new lines are not removed with it.
  std::stable_sort(splices.begin(), splices.end(), [](const Splice& a, const Splice& b) { return a.begin > b.begin; });
  std::string out(text);
  for (const auto& s : splices) out.replace(s.begin, s.end - s.begin, s.with);
  return out;
}

}  // namespace vesk::config::detail
