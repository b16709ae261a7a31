#include "config/toml_parser.hpp"

#include <map>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "config/toml_scan.hpp"
#include "support/utf8.hpp"

namespace vesk::config::toml {

namespace {

using detail::Cursor;

constexpr std::string_view kDuplicate = "duplicate key";

// While parsing, tables are node-based maps so that a key is found and added in
// logarithmic time and nodes never move; the finished tree becomes Values.
struct Node;

struct Slot {
  Span key_span;
  std::unique_ptr<Node> node;
};

// How a table came to be, which decides what may still add to it.
enum class Origin : std::uint8_t {
  implicit,  // named on the way to a header: a later header may still define it
  header,    // defined by [a] or as an element of [[a]]
  dotted,    // made by a dotted key; only that section may add to it
  closed,    // an inline table or a static array, and everything inside them
};

struct Node {
  Kind kind = Kind::table;
  Span span;
  Value leaf;  // strings, numbers, booleans, date-times
  std::map<std::string, Slot, std::less<>> table;
  std::vector<std::unique_ptr<Node>> items;
  Origin origin = Origin::implicit;
  std::size_t section = 0;  // for dotted tables: the section that made them
  bool array_of_tables = false;
};

std::unique_ptr<Node> make_table(Span span, Origin origin, std::size_t section) {
  auto node = std::make_unique<Node>();
  node->kind = Kind::table;
  node->span = span;
  node->origin = origin;
  node->section = section;
  return node;
}

// Depth is bounded by kMaxDepth, so this recursion is too.
Value to_value(Node& node) {
  switch (node.kind) {
    case Kind::array: {
      std::vector<Value> items;
      items.reserve(node.items.size());
      for (auto& item : node.items) items.push_back(to_value(*item));
      return Value::array(std::move(items), node.span);
    }
    case Kind::table: {
      std::vector<Entry> entries;
      entries.reserve(node.table.size());
      for (auto& [key, slot] : node.table) {
        entries.push_back(Entry{Key{key, slot.key_span}, to_value(*slot.node)});
      }
      return Value::table(std::move(entries), node.span);
    }
    default:
      return std::move(node.leaf);
  }
}

bool is_bare_key_char(char ch) {
  return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
         ch == '_' || ch == '-';
}

class Parser {
 public:
  explicit Parser(std::string_view text) : c_{.src = text, .pos = 0, .error = std::nullopt} {
    root_.span = Span{0, text.size()};
    root_.origin = Origin::header;
  }

  std::expected<Value, Error> run() {
    if (const auto bad = support::utf8::first_invalid(c_.src); bad != std::string_view::npos) {
      return failed(Error("invalid UTF-8", Span{bad, bad + 1}));
    }
    if (c_.starts_with("\xEF\xBB\xBF")) c_.pos = 3;  // a byte-order mark is not content
    current_ = &root_;
    current_depth_ = 0;
    if (!document()) return failed(std::move(*c_.error));
    return to_value(root_);
  }

 private:
  std::unexpected<Error> failed(Error error) {
    error.document = std::string(c_.src);
    return std::unexpected(std::move(error));
  }

  bool fail(std::string_view message, Span span) { return c_.fail(std::string(message), span); }

  bool too_deep(std::size_t depth, Span span) {
    if (depth <= kMaxDepth) return false;
    fail(fmt::format("nested deeper than {} levels", kMaxDepth), span);
    return true;
  }

  // ---- white space, comments, line ends ----

  void skip_ws() {
    while (c_.peek() == ' ' || c_.peek() == '\t') ++c_.pos;
  }

  bool comment() {
    if (c_.peek() != '#') return true;
    ++c_.pos;
    while (!c_.at_end()) {
      const auto b = static_cast<unsigned char>(c_.peek());
      if (b == '\n' || c_.starts_with("\r\n")) return true;
      if ((b < 0x20 && b != '\t') || b == 0x7F) return c_.fail_here("control character in comment");
      ++c_.pos;
    }
    return true;
  }

  // A line end, or the end of the text.
  bool line_end() {
    skip_ws();
    if (!comment()) return false;
    if (c_.at_end()) return true;
    if (c_.peek() == '\n') {
      ++c_.pos;
      return true;
    }
    if (c_.starts_with("\r\n")) {
      c_.pos += 2;
      return true;
    }
    return c_.fail_here("expected a line break");
  }

  // White space, comments and line breaks, as allowed inside arrays and (since
  // TOML 1.1) inline tables.
  bool skip_ws_comments_newlines() {
    while (true) {
      skip_ws();
      if (!comment()) return false;
      if (c_.peek() == '\n') {
        ++c_.pos;
      } else if (c_.starts_with("\r\n")) {
        c_.pos += 2;
      } else {
        return true;
      }
    }
  }

  // ---- document ----

  bool document() {
    while (true) {
      skip_ws();
      if (c_.at_end()) return true;
      if (c_.peek() == '[') {
        if (!header()) return false;
      } else if (c_.peek() != '#' && c_.peek() != '\n' && c_.peek() != '\r') {
        if (!key_value(*current_, current_depth_, current_section_)) return false;
      }
      if (!line_end()) return false;
    }
  }

  // ---- keys ----

  bool key(std::vector<Key>& out) {
    while (true) {
      skip_ws();
      const std::size_t start = c_.pos;
      const char ch = c_.peek();
      if (ch == '"' || ch == '\'') {
        auto text = detail::scan_string(c_, /*multiline=*/false);
        if (!text) return false;
        out.push_back(Key{std::move(*text), Span{start, c_.pos}});
      } else if (is_bare_key_char(ch)) {
        while (is_bare_key_char(c_.peek())) ++c_.pos;
        out.push_back(Key{std::string(c_.src.substr(start, c_.pos - start)), Span{start, c_.pos}});
      } else {
        return c_.fail_here("expected a key");
      }
      skip_ws();
      if (c_.peek() != '.') return true;
      ++c_.pos;
    }
  }

  // ---- headers ----

  bool header() {
    const std::size_t start = c_.pos;
    const bool array = c_.starts_with("[[");
    c_.pos += array ? 2 : 1;
    std::vector<Key> keys;
    if (!key(keys)) return false;
    if (!c_.starts_with(array ? "]]" : "]")) {
      return c_.fail_here(array ? "expected `]]` to end the header" : "expected `]` to end the header");
    }
    c_.pos += array ? 2 : 1;
    const Span span{start, c_.pos};
    current_section_ = ++sections_made_;

    Node* table = &root_;
    std::size_t depth = 0;
    for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
      auto it = table->table.find(keys[i].text);
      if (it == table->table.end()) {
        if (too_deep(depth + 1, keys[i].span)) return false;
        auto node = make_table(keys[i].span, Origin::implicit, current_section_);
        Node* next = node.get();
        table->table.emplace(keys[i].text, Slot{keys[i].span, std::move(node)});
        table = next;
        depth += 1;
        continue;
      }
      Node& node = *it->second.node;
      if (node.kind == Kind::table && node.origin != Origin::closed) {
        table = &node;
        depth += 1;
      } else if (node.kind == Kind::array && node.array_of_tables) {
        table = node.items.back().get();
        depth += 2;
      } else {
        return fail(kDuplicate, keys[i].span);
      }
    }

    const Key& last = keys.back();
    auto it = table->table.find(last.text);
    if (!array) {
      if (it == table->table.end()) {
        if (too_deep(depth + 1, last.span)) return false;
        auto node = make_table(span, Origin::header, current_section_);
        current_ = node.get();
        table->table.emplace(last.text, Slot{last.span, std::move(node)});
      } else {
        Node& node = *it->second.node;
        if (node.kind != Kind::table || node.origin != Origin::implicit) return fail(kDuplicate, last.span);
        node.origin = Origin::header;
        node.span = span;
        it->second.key_span = last.span;
        current_ = &node;
      }
      current_depth_ = depth + 1;
      return true;
    }

    if (too_deep(depth + 2, last.span)) return false;
    Node* list = nullptr;
    if (it == table->table.end()) {
      auto node = std::make_unique<Node>();
      node->kind = Kind::array;
      node->span = span;
      node->array_of_tables = true;
      list = node.get();
      table->table.emplace(last.text, Slot{last.span, std::move(node)});
    } else {
      list = it->second.node.get();
      if (list->kind != Kind::array || !list->array_of_tables) return fail(kDuplicate, last.span);
    }
    list->items.push_back(make_table(span, Origin::header, current_section_));
    current_ = list->items.back().get();
    current_depth_ = depth + 2;
    return true;
  }

  // ---- key/value pairs ----

  // Reads `key = value` into `table` (at `depth`); dotted keys make or extend
  // tables of this `section` only.
  bool key_value(Node& into, std::size_t depth, std::size_t section) {
    std::vector<Key> keys;
    if (!key(keys)) return false;
    if (c_.peek() != '=') return c_.fail_here("expected `=` after a key");
    ++c_.pos;
    skip_ws();

    Node* table = &into;
    for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
      auto it = table->table.find(keys[i].text);
      if (it == table->table.end()) {
        if (too_deep(depth + 1, keys[i].span)) return false;
        auto node = make_table(keys[i].span, Origin::dotted, section);
        Node* next = node.get();
        table->table.emplace(keys[i].text, Slot{keys[i].span, std::move(node)});
        table = next;
      } else {
        Node& node = *it->second.node;
        const bool extendable =
            node.kind == Kind::table &&
            (node.origin == Origin::implicit || (node.origin == Origin::dotted && node.section == section));
        if (!extendable) return fail(kDuplicate, keys[i].span);
        node.origin = Origin::dotted;
        node.section = section;
        table = &node;
      }
      depth += 1;
    }
    const Key& last = keys.back();
    if (table->table.contains(last.text)) return fail(kDuplicate, last.span);
    auto node = value(depth + 1);
    if (!node) return false;
    table->table.emplace(last.text, Slot{last.span, std::move(node)});
    return true;
  }

  // ---- values ----

  std::unique_ptr<Node> value(std::size_t depth) {
    const std::size_t start = c_.pos;
    const char ch = c_.peek();
    if (ch == '[' || ch == '{') {
      if (too_deep(depth, Span{start, start + 1})) return nullptr;
      return ch == '[' ? array(depth) : inline_table(depth);
    }
    auto node = std::make_unique<Node>();
    if (ch == '"' || ch == '\'') {
      auto text = detail::scan_string(c_, /*multiline=*/true);
      if (!text) return nullptr;
      node->leaf = Value::string(std::move(*text), Span{start, c_.pos});
    } else {
      auto scalar = detail::scan_scalar(c_);
      if (!scalar) return nullptr;
      node->leaf = std::move(*scalar);
    }
    node->kind = node->leaf.kind();
    node->span = node->leaf.span();
    node->origin = Origin::closed;
    return node;
  }

  std::unique_ptr<Node> array(std::size_t depth) {
    auto node = std::make_unique<Node>();
    node->kind = Kind::array;
    node->origin = Origin::closed;
    const std::size_t start = c_.pos;
    ++c_.pos;
    while (true) {
      if (!skip_ws_comments_newlines()) return nullptr;
      if (c_.peek() == ']') break;
      auto item = value(depth + 1);
      if (!item) return nullptr;
      node->items.push_back(std::move(item));
      if (!skip_ws_comments_newlines()) return nullptr;
      if (c_.peek() == ',') {
        ++c_.pos;
      } else if (c_.peek() != ']') {
        c_.fail_here("expected `,` or `]` in an array");
        return nullptr;
      }
    }
    ++c_.pos;
    node->span = Span{start, c_.pos};
    return node;
  }

  std::unique_ptr<Node> inline_table(std::size_t depth) {
    const std::size_t start = c_.pos;
    // Its own section: dotted keys inside may extend only what they made here,
    // and the section around it goes on after it.
    const std::size_t section = ++sections_made_;
    auto node = make_table(Span{start, start + 1}, Origin::header, section);
    ++c_.pos;
    if (!skip_ws_comments_newlines()) return nullptr;
    while (c_.peek() != '}') {
      if (!key_value(*node, depth, section)) return nullptr;
      if (!skip_ws_comments_newlines()) return nullptr;
      if (c_.peek() == ',') {
        ++c_.pos;
        if (!skip_ws_comments_newlines()) return nullptr;
      } else if (c_.peek() != '}') {
        c_.fail_here("expected `,` or `}` in an inline table");
        return nullptr;
      }
    }
    ++c_.pos;
    node->span = Span{start, c_.pos};
    node->origin = Origin::closed;
    close(*node);
    return node;
  }

  // Nothing may add to an inline table once it ends, nor to any table in it.
  // Recursion is bounded by the depth limit.
  static void close(Node& node) {
    node.origin = Origin::closed;
    for (auto& [key, slot] : node.table) {
      if (slot.node->kind == Kind::table) close(*slot.node);
    }
  }

  Cursor c_;
  Node root_;
  Node* current_ = nullptr;
  std::size_t current_depth_ = 0;
  // Sections are the root, each header and each inline table; dotted keys
  // may only extend tables that dotted keys of the same section made.
  std::size_t sections_made_ = 0;
  std::size_t current_section_ = 0;
};

}  // namespace

std::expected<Value, Error> parse(std::string_view text) { return Parser(text).run(); }

}  // namespace vesk::config::toml
