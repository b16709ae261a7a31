// Parses a 10 MB event stream the way a model reply arrives: in 16 KiB pieces
// from the HTTP client. Every reply goes through this parser, so its speed
// bounds how fast a stream can be decoded.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "support/sse_parser.hpp"

namespace {

// Frames shaped like streamed text deltas, with some multi-byte text.
std::string make_stream(std::size_t bytes, const char* line_end) {
  std::string out;
  std::size_t i = 0;
  while (out.size() < bytes) {
    out += "data: {\"id\":\"chatcmpl-1\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,";
    out += "\"delta\":{\"content\":\"token ";
    out += std::to_string(i++);
    out += " caf\xC3\xA9 \xE2\x82\xAC\"},\"finish_reason\":null}]}";
    out += line_end;
    out += line_end;
    if (i % 50 == 0) {
      out += ": keep-alive";
      out += line_end;
    }
  }
  return out;
}

double parse_mb_per_s(const std::string& stream, std::size_t piece, std::size_t& events) {
  constexpr int kRounds = 5;
  double best = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    auto start = std::chrono::steady_clock::now();
    vesk::support::SseParser parser;
    events = 0;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      if (!parser.feed(std::string_view(stream).substr(at, piece))) return 0;
      while (auto event = parser.next_event()) events += event->data.empty() ? 0 : 1;
    }
    if (!parser.finish()) return 0;
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return static_cast<double>(stream.size()) / (1024.0 * 1024.0) / best;
}

}  // namespace

int main() {
  constexpr std::size_t kBytes = 10u << 20;
  for (const char* line_end : {"\n", "\r\n"}) {
    const std::string stream = make_stream(kBytes, line_end);
    std::size_t events = 0;
    double rate = parse_mb_per_s(stream, 16 * 1024, events);
    std::printf("sse parse (%s line ends, 16 KiB pieces): %.1f MB/s, %zu events in %.1f MB\n",
                line_end[1] ? "CR LF" : "LF", rate, events, static_cast<double>(stream.size()) / (1 << 20));
  }
  const std::string stream = make_stream(kBytes, "\n");
  std::size_t events = 0;
  double rate = parse_mb_per_s(stream, 100, events);
  std::printf("sse parse (LF line ends, 100-byte pieces): %.1f MB/s\n", rate);
  return 0;
}
