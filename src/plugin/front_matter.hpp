// The front matter of a skill or command file: `key: value` lines between a
// leading `---` and the next line that begins with `---`. Only single-line
// values; no other YAML is understood.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace vesk::plugin {

std::map<std::string, std::string, std::less<>> frontmatter(std::string_view text);
// The text after the front matter (leading line feeds removed), or all of it.
std::string_view markdown_body(std::string_view text);

}  // namespace vesk::plugin
