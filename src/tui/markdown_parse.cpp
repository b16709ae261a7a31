/*
 * Turns a reply's markdown into a flat list of events for the drawing code. The text is first made
 * valid UTF-8 if it is not. It is then parsed by cmark-gfm with strikethrough, task lists and,
 * unless a row is too wide, tables. The tree is walked once, and each node gives start and end
 * events or one leaf event. Texts counts the walk and sizes one buffer, which the events' string
 * views point into and which the returned Document then owns. Each top-level block also records
 * the index of its first event and its source start line.
 */
#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "support/utf8.hpp"
#include "tui/markdown.hpp"

namespace vesk::tui::draw::markdown {
namespace {

using Kind = Event::Kind;

// The table extension's row parsing costs more than linear time in the
// number of cells; a reply with a row this wide is read without tables.
constexpr std::size_t kMaxPipesPerLine = 1000;

// True once any single line holds more than kMaxPipesPerLine pipes. The count restarts at each
// newline, so 600 pipes on each of two lines gives false, while a line of 1001 pipes returns true
// at the 1001st.
bool has_huge_row(std::string_view text) {
  std::size_t pipes = 0;
  for (char c : text) {
    if (c == '\n') pipes = 0;
    else if (c == '|' && ++pipes > kMaxPipesPerLine) return true;
  }
  return false;
}

// These deleters let unique_ptr free cmark's parser, tree and iterators with cmark's own free
// functions on every return path.
struct ParserDeleter {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
struct NodeDeleter {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};
struct IterDeleter {
  void operator()(cmark_iter* i) const { cmark_iter_free(i); }
};

// Gives an empty view when cmark returns no type string, so such a node matches none of the
// extension names compared in parse.
std::string_view type_of(cmark_node* node) {
  const char* s = cmark_node_get_type_string(node);
  return s ? std::string_view(s) : std::string_view{};
}

// True only for a paragraph directly inside a list item whose list cmark marks tight; any other
// paragraph, including one in a loose list, gets its own start and end events.
bool in_tight_item(cmark_node* paragraph) {
  cmark_node* item = cmark_node_parent(paragraph);
  if (!item || cmark_node_get_type(item) != CMARK_NODE_ITEM) return false;
  cmark_node* list = cmark_node_parent(item);
  return list && cmark_node_get_list_tight(list) != 0;
}

Event simple(Kind kind) { return Event{kind, {}, 0, std::nullopt, {}}; }

// Picks the nodes whose strings parse copies into Texts: literals of code blocks, text and inline
// code, and link URLs. Texts sizes its buffer from exactly these, so any node parse copies text
// from must be listed here for the buffer to hold every copy.
const char* literal_of(cmark_node* node) {
  switch (cmark_node_get_type(node)) {
    case CMARK_NODE_CODE_BLOCK:
    case CMARK_NODE_TEXT:
    case CMARK_NODE_CODE:
      return cmark_node_get_literal(node);
    case CMARK_NODE_LINK:
      return cmark_node_get_url(node);
    default:
      return nullptr;
  }
}

// The texts the events will hold, copied once into a buffer sized for all of
// them (counted first), so views into it stay valid.
class Texts {
 public:
  // Also counts the walk's steps: no step makes more than one event.
  explicit Texts(cmark_node* doc) {
    // Counts every enter and exit the iterator yields, and adds up the lengths of the strings
    // literal_of picks on entry. Leaves are only entered, so each string is counted once.
    std::size_t total = 0;
    std::unique_ptr<cmark_iter, IterDeleter> iter(cmark_iter_new(doc));
    for (auto ev = cmark_iter_next(iter.get()); ev != CMARK_EVENT_DONE; ev = cmark_iter_next(iter.get())) {
      ++steps_;
      if (ev != CMARK_EVENT_ENTER) continue;
      if (const char* literal = literal_of(cmark_iter_get_node(iter.get()))) total += std::strlen(literal);
    }
    // One allocation for all the texts, never resized, so views handed out by copy stay valid; it
    // is at least one byte even when the reply has no text.
    buffer_.reset(new char[std::max<std::size_t>(total, 1)]);
  }
  // This is an upper bound on the events parse makes, and parse uses it to reserve the event
  // vector.
  std::size_t steps() const { return steps_; }
  // `literal` copied in; it directly follows the text copied in before it.
  std::string_view copy(const char* literal) {
    // A null literal copies nothing and yields an empty view at the current end of the buffer.
    const std::string_view s = literal ? literal : "";
    char* at = buffer_.get() + used_;
    // Writes at the end of what is used; the constructor's total must cover the sum of all copies.
    std::memcpy(at, s.data(), s.size());
    used_ += s.size();
    return {at, s.size()};
  }
  // Hands the buffer to the Document; the views point at the heap array itself, so they stay valid
  // after the move.
  std::unique_ptr<char[]> release() { return std::move(buffer_); }

 private:
  std::unique_ptr<char[]> buffer_;
  // Bytes written so far; each copy starts here.
  std::size_t used_ = 0;
  // Iterator events seen by the constructor, exits included.
  std::size_t steps_ = 0;
};

// Copies the literal, then either appends a new event of the given kind or, for text after text,
// widens the previous view.
void add_text(std::vector<Event>& out, Texts& texts, Kind kind, const char* literal) {
  const std::string_view s = texts.copy(literal);
  // cmark hands out runs of text in several pieces where a delimiter did
  // not match; they read as one run. The last text copied in was that run's,
  // so the new piece continues it in the buffer.
  if (kind == Kind::text && !out.empty() && out.back().kind == Kind::text) {
    // Nothing else was copied between the two pieces, so widening covers both: a 3-byte run at
    // offset 10 followed by a 2-byte piece at 13 becomes one 5-byte view from 10.
    out.back().text = std::string_view(out.back().text.data(), out.back().text.size() + s.size());
    return;
  }
  Event e = simple(kind);
  e.text = s;
  out.push_back(std::move(e));
}

}  // namespace

// Tables are read unless some line has more than kMaxPipesPerLine pipes.
bool reads_tables(std::string_view text) { return !has_huge_row(text); }

Document parse(std::string_view raw) { return parse(raw, reads_tables(raw)); }

Document parse(std::string_view raw, bool tables) {
  static std::once_flag registered;
  // Registers the core extensions once per process, even when several threads parse at once,
  // before any is looked up by name.
  std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });
  std::string repaired;
  // Invalid UTF-8 is decoded lossily into repaired; text then views repaired, or raw when no
  // repair was needed.
  if (!support::utf8::is_valid(raw)) repaired = support::utf8::decode_lossy(raw);
  const std::string_view text = repaired.empty() ? raw : std::string_view(repaired);

  std::unique_ptr<cmark_parser, ParserDeleter> parser(cmark_parser_new(CMARK_OPT_DEFAULT));
  std::vector<const char*> wanted{"strikethrough", "tasklist"};
  if (tables) wanted.push_back("table");
  for (const char* name : wanted) {
    // An extension that cannot be found is skipped, and its syntax is then not recognised.
    if (auto* ext = cmark_find_syntax_extension(name)) cmark_parser_attach_syntax_extension(parser.get(), ext);
  }
  cmark_parser_feed(parser.get(), text.data(), text.size());
  std::unique_ptr<cmark_node, NodeDeleter> doc(cmark_parser_finish(parser.get()));
  Document parsed;
  // With no tree, the Document comes back with no events, blocks or texts.
  if (!doc) return parsed;
  Texts texts(doc.get());
  std::vector<Event>& out = parsed.events;
  // Reserving the step count means push_back never reallocates during the walk.
  out.reserve(texts.steps());

  std::unique_ptr<cmark_iter, IterDeleter> iter(cmark_iter_new(doc.get()));
  // The header row of the open table, while its cells are read.
  bool in_head = false;
  for (auto ev = cmark_iter_next(iter.get()); ev != CMARK_EVENT_DONE; ev = cmark_iter_next(iter.get())) {
    cmark_node* node = cmark_iter_get_node(iter.get());
    const bool enter = ev == CMARK_EVENT_ENTER;
    // Only entering a direct child of the document adds a block, so each top-level block gets one
    // entry.
    if (enter && cmark_node_parent(node) == doc.get()) {
      parsed.blocks.push_back(Block{out.size(), cmark_node_get_start_line(node)});
    }
    switch (cmark_node_get_type(node)) {
      case CMARK_NODE_HEADING: {
        Event e = simple(enter ? Kind::heading_start : Kind::heading_end);
        // The level goes on both the start and the end event.
        e.level = cmark_node_get_heading_level(node);
        out.push_back(std::move(e));
        continue;
      }
      case CMARK_NODE_PARAGRAPH:
        // A tight list's items hold their text directly: no paragraph ends
        // (and no blank lines) between them.
        if (!in_tight_item(node)) out.push_back(simple(enter ? Kind::paragraph_start : Kind::paragraph_end));
        continue;
      case CMARK_NODE_BLOCK_QUOTE:
        out.push_back(simple(enter ? Kind::quote_start : Kind::quote_end));
        continue;
      case CMARK_NODE_CODE_BLOCK:
        // A code block is a leaf, entered once, so it gives one event holding its whole literal.
        add_text(out, texts, Kind::code_block, cmark_node_get_literal(node));
        continue;
      case CMARK_NODE_LIST: {
        Event e = simple(enter ? Kind::list_start : Kind::list_end);
        if (enter && cmark_node_get_list_type(node) == CMARK_ORDERED_LIST) {
          // Only an ordered list's start event carries its first number, with negative values
          // clamped to 0. Bullet lists and end events leave start unset.
          e.start = static_cast<std::uint64_t>(std::max(cmark_node_get_list_start(node), 0));
        }
        out.push_back(std::move(e));
        continue;
      }
      case CMARK_NODE_ITEM:
        out.push_back(simple(enter ? Kind::item_start : Kind::item_end));
        continue;
      case CMARK_NODE_EMPH:
        out.push_back(simple(enter ? Kind::emphasis_start : Kind::emphasis_end));
        continue;
      case CMARK_NODE_STRONG:
        out.push_back(simple(enter ? Kind::strong_start : Kind::strong_end));
        continue;
      case CMARK_NODE_LINK: {
        Event e = simple(enter ? Kind::link_start : Kind::link_end);
        // The URL rides on link_start; the link's words follow as text events, and link_end has no
        // text.
        if (enter) e.text = texts.copy(cmark_node_get_url(node));
        out.push_back(std::move(e));
        continue;
      }
      case CMARK_NODE_TEXT:
        add_text(out, texts, Kind::text, cmark_node_get_literal(node));
        continue;
      case CMARK_NODE_CODE:
        add_text(out, texts, Kind::code, cmark_node_get_literal(node));
        continue;
      case CMARK_NODE_SOFTBREAK:
        out.push_back(simple(Kind::soft_break));
        continue;
      case CMARK_NODE_LINEBREAK:
        out.push_back(simple(Kind::hard_break));
        continue;
      case CMARK_NODE_THEMATIC_BREAK:
        out.push_back(simple(Kind::rule));
        continue;
      // Other node types go on to the extension checks by type name.
      default:
        break;
    }
    const auto type = type_of(node);
    if (type == "strikethrough") {
      out.push_back(simple(enter ? Kind::strike_start : Kind::strike_end));
    } else if (type == "table") {
      Event e = simple(enter ? Kind::table_start : Kind::table_end);
      if (enter) {
        const auto n = cmark_gfm_extensions_get_table_columns(node);
        const std::uint8_t* a = cmark_gfm_extensions_get_table_alignments(node);
        for (std::uint16_t i = 0; i < n; ++i) {
          // A null alignment array gives every column Align::none, and so does any byte other than
          // l, c or r.
          const char c = a ? static_cast<char>(a[i]) : 0;
          e.alignments.push_back(c == 'l'   ? Event::Align::left
                                 : c == 'c' ? Event::Align::center
                                 : c == 'r' ? Event::Align::right
                                            : Event::Align::none);
        }
      }
      out.push_back(std::move(e));
    } else if (type == "table_row" || type == "table_header") {
      // The header flag is fixed on entering a row and held through its cells, so the row's end
      // takes the same head or body kind as its start; it is cleared after the end.
      if (enter) in_head = type == "table_header" || cmark_gfm_extensions_get_table_row_is_header(node) != 0;
      out.push_back(simple(in_head ? (enter ? Kind::table_head_start : Kind::table_head_end)
                                   : (enter ? Kind::row_start : Kind::row_end)));
      if (!enter) in_head = false;
    } else if (type == "table_cell") {
      out.push_back(simple(enter ? Kind::cell_start : Kind::cell_end));
    }
    // HTML, images (their description arrives as text) and the task-list
    // marks are not drawn.
  }
  // Unhandled nodes add no event, so there may be fewer events than steps. The buffer moves into
  // the Document only after all views are made.
  parsed.texts = texts.release();
  return parsed;
}

}  // namespace vesk::tui::draw::markdown
