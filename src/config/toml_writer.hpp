// Writes configuration files as TOML text in an order the caller fixes: root
// lines first, then one section per table in the order the sections were
// opened, a blank line before each. The configuration writer (config_to_toml)
// walks its record and calls this; there is no other TOML writer.
//
//   toml::Writer w;
//   w.root().text("model", "o3");
//   w.table({"providers", "my.lab"}).text("base_url", "http://x");  // [providers."my.lab"]
//   w.array_table({"dir"}).text("match", "~/work/**");               // [[dir]]
//   std::string text = w.render();
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::config::toml {

// A key as written in a line or a header: bare when it is made only of ASCII
// letters, digits, "-" and "_" (and not empty), else a quoted one-line string.
std::string format_key(std::string_view key);

// A text as a TOML string in the first form that holds it without escapes:
// "basic", 'literal', """multi-line basic""", '''multi-line literal'''; a text
// with a control character other than tab and line feed, or that fits none of
// them, as a basic string with escapes (multi-line when it holds a line feed).
// Reading the result gives the text back. Bytes that are not UTF-8 cannot be
// written in TOML at all and become U+FFFD.
std::string format_string(std::string_view text);

class Writer {
 public:
  // One table's lines, in the order they are added.
  class Section {
   public:
    Section& text(std::string_view key, std::string_view value);
    Section& boolean(std::string_view key, bool value);
    Section& integer(std::string_view key, std::uint64_t value);
    // On one line: ["a", "b"].
    Section& texts(std::string_view key, std::span<const std::string> values);

   private:
    friend class Writer;
    std::vector<std::string> path_;
    bool array_ = false;
    std::vector<std::string> lines_;
  };

  // The lines before the first header.
  Section& root() { return root_; }
  // Opens [a.b] at the end of the list of sections. A section with no line of
  // its own that has sub-sections after it (in the same item of every array
  // table above it) is not written: they name it.
  Section& table(std::vector<std::string> path);
  // Opens [[a.b]], always written.
  Section& array_table(std::vector<std::string> path);

  std::string render() const;

 private:
  // Whether a section after sections_[at] names its table on the way.
  bool named_later(std::size_t at) const;

  Section root_;
  std::deque<Section> sections_;  // a deque keeps returned references valid
};

}  // namespace vesk::config::toml
