// Decodes a generated 10 MB reply stream of each wire format the way a reply
// arrives (16 KiB pieces through the SSE parser, the format's decoder and the
// tool-name stage) and prints MB/s, next to the SSE parser alone on the same
// bytes: the difference is what the decoders cost.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "support/sse_parser.hpp"
#include "wire/chat_completions_decoder.hpp"
#include "wire/messages_decoder.hpp"
#include "wire/responses_decoder.hpp"
#include "wire/sse_frames.hpp"
#include "wire/tool_names.hpp"

namespace {

using vesk::provider_api::ProviderError;

constexpr std::size_t kBytes = 10u << 20;
constexpr std::size_t kPiece = 16 * 1024;

std::string event(const std::string& data) { return "data: " + data + "\n\n"; }

std::string token(std::size_t i) { return fmt::format("token {} caf\\u00e9 \xE2\x82\xAC ", i); }

// Mostly text deltas, with a tool call (fragmented arguments) every 200 events.
std::string chat_stream() {
  std::string out;
  std::size_t call = 0;
  // The size is checked before each event is appended, so a stream stops the first time it reaches
  // kBytes and runs a little past it, plus the closing events.
  for (std::size_t i = 0; out.size() < kBytes; ++i) {
    out += event(fmt::format(
        R"({{"id":"chatcmpl-1","object":"chat.completion.chunk","created":1700000000,"model":"m","choices":[{{"index":0,"delta":{{"content":"{}"}},"finish_reason":null}}]}})",
        token(i)));
    // After every 200th text event (i = 199, 399, ...) one tool call follows.
    if (i % 200 == 199) {
      out += event(fmt::format(
          R"({{"choices":[{{"index":0,"delta":{{"tool_calls":[{{"index":{},"id":"call_{}","type":"function","function":{{"name":"read_file","arguments":""}}}}]}}}}]}})",
          call, call));
      // The three fragments join into the escaped arguments object for src/main.cpp, cut inside
      // the key and inside the value, so the decoder must buffer arguments across events.
      for (const char* fragment : {R"({\"pa)", R"(th\":\"src/)", R"(main.cpp\"})"}) {
        out += event(fmt::format(
            R"({{"choices":[{{"index":0,"delta":{{"tool_calls":[{{"index":{},"function":{{"arguments":"{}"}}}}]}}}}]}})",
            call, fragment));
      }
      ++call;
    }
  }
  // The tail ends the turn as a tool-call turn, then sends usage in a chunk with no choices, then
  // the [DONE] sentinel.
  out += event(R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})");
  out += event(R"({"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":5}})");
  out += event("[DONE]");
  return out;
}

// Unlike the other two formats, text deltas and the first events here carry an "event:" line
// before their data line.
std::string messages_stream() {
  std::string out = "event: message_start\n" +
                    event(R"({"type":"message_start","message":{"id":"msg","usage":{"input_tokens":10,"output_tokens":1}}})");
  std::size_t index = 0;
  // Opens a text block at the current index; the loop reopens one after each tool block.
  auto open_text = [&] {
    out += "event: content_block_start\n" +
           event(fmt::format(R"({{"type":"content_block_start","index":{},"content_block":{{"type":"text","text":""}}}})", index));
  };
  open_text();
  for (std::size_t i = 0; out.size() < kBytes; ++i) {
    out += "event: content_block_delta\n" +
           event(fmt::format(R"({{"type":"content_block_delta","index":{},"delta":{{"type":"text_delta","text":"{}"}}}})",
                             index, token(i)));
    if (i % 200 == 199) {
      // Closing the text block advances index, and closing the tool block below advances it again,
      // so blocks run text 0, tool 1, text 2, and so on.
      out += event(fmt::format(R"({{"type":"content_block_stop","index":{}}})", index++));
      out += event(fmt::format(
          R"({{"type":"content_block_start","index":{},"content_block":{{"type":"tool_use","id":"toolu_{}","name":"read_file","input":{{}}}}}})",
          index, index));
      for (const char* fragment : {R"({\"pa)", R"(th\":\"src/)", R"(main.cpp\"})"}) {
        out += event(fmt::format(
            R"({{"type":"content_block_delta","index":{},"delta":{{"type":"input_json_delta","partial_json":"{}"}}}})", index,
            fragment));
      }
      out += event(fmt::format(R"({{"type":"content_block_stop","index":{}}})", index++));
      open_text();
    }
  }
  // A text block is always open here, because every tool segment ends by opening a new one.
  out += event(fmt::format(R"({{"type":"content_block_stop","index":{}}})", index));
  out += event(R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":5}})");
  out += event(R"({"type":"message_stop"})");
  return out;
}

std::string responses_stream() {
  std::string out = event(R"({"type":"response.created","sequence_number":0,"response":{"id":"resp","status":"in_progress"}})");
  std::size_t index = 0;
  for (std::size_t i = 0; out.size() < kBytes; ++i) {
    out += "event: response.output_text.delta\n" +
           event(fmt::format(
               R"({{"type":"response.output_text.delta","sequence_number":{},"item_id":"msg_0","output_index":{},"content_index":0,"delta":"{}"}})",
               i, index, token(i)));
    if (i % 200 == 199) {
      // index moves before and after each call, so text uses output indexes 0, 2, 4 ... and the
      // calls use 1, 3, 5 ...
      ++index;
      out += event(fmt::format(
          R"({{"type":"response.output_item.added","output_index":{},"item":{{"id":"fc_{}","type":"function_call","status":"in_progress","arguments":"","call_id":"call_{}","name":"read_file"}}}})",
          index, index, index));
      for (const char* fragment : {R"({\"pa)", R"(th\":\"src/)", R"(main.cpp\"})"}) {
        out += event(fmt::format(
            R"({{"type":"response.function_call_arguments.delta","item_id":"fc_{}","output_index":{},"delta":"{}"}})", index,
            index, fragment));
      }
      // The done event repeats the joined arguments whole, beside the fragments sent before it.
      out += event(fmt::format(
          R"({{"type":"response.function_call_arguments.done","item_id":"fc_{}","output_index":{},"arguments":"{{\"path\":\"src/main.cpp\"}}"}})",
          index, index));
      ++index;
    }
  }
  out += event(
      R"({"type":"response.completed","response":{"id":"resp","status":"completed","usage":{"input_tokens":10,"output_tokens":5}}})");
  return out;
}

// Hands out the stream in kPiece slices. It keeps a reference, so the string must outlive the
// body; in measure it is the caller's argument.
class MemoryBody final : public vesk::wire::BodySource {
 public:
  explicit MemoryBody(const std::string& bytes) : bytes_(bytes) {}
  std::expected<std::optional<std::string>, ProviderError> read_some() override {
    // End of body is an empty optional, not an error.
    if (at_ >= bytes_.size()) return std::optional<std::string>();
    std::string piece = bytes_.substr(at_, kPiece);
    at_ += piece.size();
    return std::optional<std::string>(std::move(piece));
  }

 private:
  const std::string& bytes_;
  std::size_t at_ = 0;
};

// Returns the fastest of five rounds; any setup inside run, such as building the request and tool
// names, is timed too.
template <class F>
double best_seconds(F&& run) {
  double best = 1e9;
  for (int round = 0; round < 5; ++round) {
    auto start = std::chrono::steady_clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

double mb_per_s(const std::string& stream, double seconds) {
  return static_cast<double>(stream.size()) / (1024.0 * 1024.0) / seconds;
}

template <class Decoder>
void measure(const char* name, const std::string& stream) {
  std::size_t items = 0;
  bool done = false;
  const double decode = best_seconds([&] {
    vesk::provider_api::ModelRequest request;
    // The one declared tool is named read_file, the name every generated tool call uses, so the
    // name stage has that name to restore.
    request.tools.push_back({"read_file", "", {}});
    auto names = vesk::wire::tool_names::ToolNames::for_request(request);
    auto chunks = vesk::wire::tool_names::restore_tool_names(
        vesk::wire::decode::make_stream<Decoder>(
            vesk::wire::sse_frames(std::make_unique<MemoryBody>(stream), "text/event-stream")),
        std::move(names));
    // The counters are reset each round, so the printed figures come from the last round alone.
    items = 0;
    done = false;
    while (auto item = chunks->next()) {
      ++items;
      // done describes only the last item: it holds only when the final item is a value that is a
      // Done chunk. An error or any other chunk at the end prints NO Done.
      done = item->has_value() && (*item)->template get_if<vesk::provider_api::StreamChunk::Done>() != nullptr;
    }
  });
  // The parser alone gets the same 16 KiB slices and drains its events after each feed, and its
  // results are discarded, so the difference from decode is the decoders' and name stage's cost.
  const double parse = best_seconds([&] {
    vesk::support::SseParser parser;
    for (std::size_t at = 0; at < stream.size(); at += kPiece) {
      (void)parser.feed(std::string_view(stream).substr(at, kPiece));
      while (parser.next_event()) {
      }
    }
    (void)parser.finish();
  });
  // The size is shown in MiB (1 << 20), the same unit mb_per_s divides by.
  std::printf("%-17s %.1f MB: decode %.1f MB/s (%zu items%s), SSE parser alone %.1f MB/s\n", name,
              static_cast<double>(stream.size()) / (1 << 20), mb_per_s(stream, decode), items,
              done ? ", ends with Done" : ", NO Done", mb_per_s(stream, parse));
}

}  // namespace

// Each format is measured on its own generated stream; the exit status is 0 whatever the figures
// or the Done flag show.
int main() {
  measure<vesk::wire::chat_completions::Decoder>("chat_completions", chat_stream());
  measure<vesk::wire::messages::Decoder>("messages", messages_stream());
  measure<vesk::wire::responses::Decoder>("responses", responses_stream());
  return 0;
}
