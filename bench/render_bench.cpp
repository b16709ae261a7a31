// Drawing the interactive frame over a long session: a transcript of 10,000
// messages (Markdown replies with tables and code, 2,000 tool runs with
// diffs) in a 200×50 frame. Prints the cold frame, the p99 of a keystroke
// frame and of a frame after a streamed delta to a 20 KB reply, the bytes
// the render cache keeps against the transcript's text, the Markdown
// throughput, and the time of a few hostile replies.
#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/clock.hpp"
#include "terminal/cell_buffer.hpp"
#include "tools/line_diff.hpp"
#include "tui/app.hpp"
#include "tui/frame.hpp"
#include "tui/markdown.hpp"
#include "tui/transcript_view.hpp"

using namespace vesk;
using Clock = std::chrono::steady_clock;

namespace {

// Wall-clock milliseconds from `start` to now.
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Processor time of this thread: on a busy machine the wall clock also
// counts the time other processes held the core, so both are printed.
double thread_cpu_ms() {
  // Seconds and nanoseconds are joined into milliseconds: 1 s and 500,000,000 ns give 1,500 ms.
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Takes a copy, sorts it and picks index size·99/100: of 500 keystroke frames the 496th smallest
// (index 495), of 300 delta frames index 297.
double p99(std::vector<double> v) {
  std::ranges::sort(v);
  return v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

// One assistant reply of the Markdown kinds the renderer handles: heading, emphasis, link, nested
// list, quote, an aligned table and a code block. `{{` and `}}` are fmt's escaped braces, and `i`
// varies the numbers in it.
std::string reply(int i) {
  return fmt::format(
      "## Step {}\n\nThe change touches **three** files and keeps the `Config` type; see "
      "[the notes](https://example.com/{}) for the *reasons* behind it.\n\n"
      "- first point about the parser\n- second point, a little longer so that it wraps at narrow widths\n"
      "  1. nested one\n  2. nested two\n\n> quoted remark about the design\n\n"
      "| file | lines | state |\n|---|--:|:-:|\n| src/a.cpp | {} | done |\n| src/b.cpp | 12 | open |\n\n"
      "```cpp\nint main() {{\n  return {};\n}}\n```\n",
      i, i, i * 3, i % 7);
}

// The Line object plus its spans' capacity, plus each span's text only when its capacity passes
// 15, the size libstdc++ keeps inside the string itself; the +1 is the terminator.
std::size_t line_bytes(const terminal::Line& line) {
  std::size_t n = sizeof(terminal::Line) + line.spans.capacity() * sizeof(terminal::Span);
  for (const auto& s : line.spans) n += s.text.capacity() > 15 ? s.text.capacity() + 1 : 0;
  return n;
}

// The bytes a cached step's lines hold: packed, or as lines.
std::size_t step_line_bytes(const tui::draw::RenderedStep& step) {
  // A packed step reports its own heap bytes; otherwise its lines are counted one by one.
  if (step.packed().size() > 0) return step.packed().heap_bytes();
  std::size_t n = 0;
  for (const auto& l : step.rest().lines) n += line_bytes(l);
  return n;
}

// Only assistant, user and tool cells count toward the text; a tool cell adds its headline, detail
// and any result.
std::size_t cell_text(const tui::Cell& cell) {
  std::size_t n = 0;
  if (auto* a = cell.get_if<tui::Cell::Assistant>()) n += a->text.size();
  if (auto* u = cell.get_if<tui::Cell::User>()) n += u->text.size();
  if (auto* t = cell.get_if<tui::Cell::Tool>()) n += t->headline.size() + t->detail.size() + (t->result ? t->result->size() : 0);
  return n;
}

// Blocks the allocator maps on their own (large ones, such as the cache's
// table of entries) are in use too, but not counted among the others.
std::size_t heap_in_use() {
  // `uordblks` is what is handed out from the arena, `hblkhd` what is mapped on its own.
  const auto info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

}  // namespace

int main() {
  auto clock = std::make_shared<support::FakeClock>();
  auto app = std::move(tui::App::create(nullptr, "/work/app", clock).first);
  std::string old_text;
  for (int l = 0; l < 60; ++l) old_text += fmt::format("line {} of the file\n", l);
  // Of the 10,000 cells, i%5 == 0 gives 2,000 edit tool runs, i%5 == 1 gives 2,000 user messages,
  // and the other 6,000 are assistant replies.
  for (int i = 0; i < 10000; ++i) {
    if (i % 5 == 0) {
      std::string new_text = old_text;
      new_text.replace(new_text.find("line 30"), 7, fmt::format("line {}", i));
      const auto diff = tools::line_diff(old_text, new_text);
      app.transcript.cells.push_back(tui::Cell::Tool{fmt::format("c{}", i), "edit", "src/file.cpp", "", diff.hunk,
                                                      protocol::ToolStatus::Ok});
    } else if (i % 5 == 1) {
      app.transcript.cells.push_back(tui::Cell::user(fmt::format("please look at item {} and fix it", i)));
    } else {
      app.transcript.cells.push_back(tui::Cell::assistant(reply(i)));
    }
  }
  std::size_t text = 0;
  for (const auto& c : app.transcript.cells) text += cell_text(c);

  terminal::Buffer buffer(terminal::Size{200, 50});
  // The heap grows between here and the end of the cold frame by what that frame caches, which is
  // credited to the render cache.
  const std::size_t heap_before = heap_in_use();
  auto start = Clock::now();
  double cpu = thread_cpu_ms();
  tui::draw::draw_frame(app, buffer);
  const double cold = ms_since(start);
  const double cold_cpu = thread_cpu_ms() - cpu;
  const std::size_t cache_heap = heap_in_use() - heap_before;

  // Entries without a step are skipped; the rest add the bytes their lines hold.
  std::size_t cached_lines = 0;
  for (const auto& e : app.render_cache->entries) {
    if (!e.step) continue;
    cached_lines += step_line_bytes(*e.step);
  }

  std::vector<double> keys;
  std::vector<double> keys_cpu;
  // 500 keystrokes cycle through a to z, each followed by a whole frame over the unchanged
  // transcript.
  for (int k = 0; k < 500; ++k) {
    app.input.insert_char(U'a' + static_cast<char32_t>(k % 26));
    start = Clock::now();
    cpu = thread_cpu_ms();
    tui::draw::draw_frame(app, buffer);
    keys.push_back(ms_since(start));
    keys_cpu.push_back(thread_cpu_ms() - cpu);
  }

  // The empty reply is filled to at least 20,000 bytes and drawn once before timing, so each of
  // the 300 frames that follow sees only the appended " more words".
  app.transcript.cells.push_back(tui::Cell::assistant(""));
  std::vector<double> deltas;
  std::vector<double> deltas_cpu;
  std::string base_reply;
  while (base_reply.size() < 20000) base_reply += reply(static_cast<int>(base_reply.size()));
  app.transcript.cells.back().get_if<tui::Cell::Assistant>()->text = base_reply;
  tui::draw::draw_frame(app, buffer);
  for (int k = 0; k < 300; ++k) {
    app.transcript.cells.back().get_if<tui::Cell::Assistant>()->text += " more words";
    start = Clock::now();
    cpu = thread_cpu_ms();
    tui::draw::draw_frame(app, buffer);
    deltas.push_back(ms_since(start));
    deltas_cpu.push_back(thread_cpu_ms() - cpu);
  }

  std::string mixed;
  while (mixed.size() < (4u << 20)) mixed += reply(static_cast<int>(mixed.size() % 1000));
  start = Clock::now();
  cpu = thread_cpu_ms();
  const auto lines = tui::draw::markdown::render(mixed, 120, {});
  const double md_ms = ms_since(start);
  const double md_cpu = thread_cpu_ms() - cpu;

  fmt::print("transcript: {} cells, {:.1f} MB of text\n", app.transcript.cells.size(), text / 1e6);
  fmt::print("cold frame: {:.1f} ms ({:.1f} ms processor)\n", cold, cold_cpu);
  fmt::print("keystroke frame p99: {:.2f} ms ({:.2f} ms processor)\n", p99(keys), p99(keys_cpu));
  fmt::print("streamed delta frame p99 (20 KB reply): {:.2f} ms ({:.2f} ms processor)\n", p99(deltas),
             p99(deltas_cpu));
  fmt::print("render cache: heap {:.1f} MB ({:.2f}x text), lines {:.1f} MB\n", cache_heap / 1e6,
             static_cast<double>(cache_heap) / static_cast<double>(text), cached_lines / 1e6);
  // Megabytes divided by seconds: 4.19 MB in 200 ms would print 21.0 MB/s.
  fmt::print("markdown: {:.1f} MB/s ({:.1f} MB/s of processor time; {} lines)\n", mixed.size() / 1e6 / (md_ms / 1000),
             mixed.size() / 1e6 / (md_cpu / 1000), lines.size());

  // "|" and then 32,000 times "a|" give a row of 32,000 cells; the list line is 20,000 markers
  // before its "x", and the comment text is 50,000 openers with no closer.
  std::string row = "|";
  for (int i = 0; i < 32000; ++i) row += "a|";
  std::string lists;
  for (int i = 0; i < 20000; ++i) lists += "- ";
  lists += "x\n";
  std::string comments;
  for (int i = 0; i < 50000; ++i) comments += "<!--";
  const std::pair<const char*, std::string> hostile[] = {
      {"20,000 nested quotes", std::string(20000, '>') + " deep\n"},
      {"20,000 nested list items", lists},
      {"a 32,000-cell table row", row + "\n|-|\n" + row + "\n"},
      {"50,000 comment openers", comments},
  };
  for (const auto& [name, doc] : hostile) {
    // `out` is still alive when the heap is read again, so its lines count as held.
    const std::size_t before = heap_in_use();
    start = Clock::now();
    const auto out = tui::draw::markdown::render(doc, 200, {});
    const double took = ms_since(start);
    fmt::print("{}: {:.1f} ms, {:.2f} MB held\n", name, took, (heap_in_use() - before) / 1e6);
  }
}
