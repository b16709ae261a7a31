/*
 * Tests the Driver's contract, mostly with a ScriptDecoder whose frames are commands. The tests
 * check that the first terminal item wins and nothing follows it, that reading stops once the sink
 * is terminated, and that the body's end or a transport failure ends the stream with an error
 * after the chunks already queued.
 */
#include "wire/decode.hpp"

#include <gtest/gtest.h>

#include "wire/chat_completions_decoder.hpp"
#include "wire/test_fixtures.hpp"

namespace vesk::wire::decode {
namespace {

using provider_api::debug_form;

// Each frame is a command: "text:x", "finish", "abort:x", "nothing".
struct ScriptDecoder {
  // The prefixes are checked one after another; a frame that matches none, such as "nothing",
  // writes nothing.
  void on_frame(std::string_view data, Sink& sink) {
    if (data.starts_with("text:")) sink.push(StreamChunk::TextDelta{std::string(data.substr(5))});
    if (data == "finish") sink.finish(protocol::StopReason::EndTurn);
    if (data.starts_with("abort:")) sink.abort(ProviderError::protocol(std::string(data.substr(6))));
  }
  // on_end writes nothing, so a body ending without a terminal item gets the driver's generic
  // error.
  void on_end(Sink&) {}
};

TEST(DecodeDriver, FirstTerminalItemWinsAndNothingFollowsIt) {
  EXPECT_EQ(testing::decode_all<ScriptDecoder>({"text:a", "finish", "text:b"}),
            (std::vector<std::string>{R"(Ok(TextDelta("a")))", "Ok(Done(EndTurn))"}));
  EXPECT_EQ(testing::decode_all<ScriptDecoder>({"abort:one", "abort:two"}),
            (std::vector<std::string>{R"(Err(Protocol("one")))"}));

  // All of its writes happen in one on_frame call, so the Sink itself, not the driver, must drop
  // the second abort, the finish and the late push.
  struct TwoAborts {
    void on_frame(std::string_view, Sink& sink) {
      sink.push(StreamChunk::TextDelta{"before"});
      sink.abort(ProviderError::protocol("one"));
      sink.abort(ProviderError::protocol("two"));
      sink.finish(protocol::StopReason::EndTurn);
      sink.push(StreamChunk::TextDelta{"after"});
    }
    void on_end(Sink&) {}
  };
  EXPECT_EQ(testing::decode_all<TwoAborts>({"x"}),
            (std::vector<std::string>{R"(Ok(TextDelta("before")))", R"(Err(Protocol("one")))"}));
}

TEST(DecodeDriver, StopsReadingAfterTheTerminalItem) {
  auto frames = std::make_unique<testing::ListFrames>(std::vector<std::string>{"text:a", "finish", "abort:late"});
  // The raw pointer is taken before ownership moves into the driver, so the test can count reads
  // afterwards.
  testing::ListFrames* source = frames.get();
  Driver<ScriptDecoder> driver(std::move(frames));
  EXPECT_EQ(debug_form(*driver.next()), R"(Ok(TextDelta("a")))");
  EXPECT_EQ(debug_form(*driver.next()), "Ok(Done(EndTurn))");
  // Only two frames are read: after "finish" terminates the sink, the driver never asks for
  // "abort:late".
  EXPECT_EQ(source->reads, 2);
  // After the terminal item, next returns nothing and keeps returning nothing.
  EXPECT_FALSE(driver.next());
  EXPECT_FALSE(driver.next());
}

TEST(DecodeDriver, BodyEndWithoutTerminalGetsTheGenericError) {
  EXPECT_EQ(testing::decode_all<ScriptDecoder>({"text:a"}),
            (std::vector<std::string>{R"(Ok(TextDelta("a")))",
                                      R"(Err(Transient("the provider's stream ended without a terminal event")))"}));
}

TEST(DecodeDriver, TransportFailureComesAfterTheChunksBeforeIt) {
  auto items = testing::decode_all<chat_completions::Decoder>(
      {R"({"choices":[{"delta":{"content":"a"}}]})", R"({"choices":[{"delta":{"content":"b"}}]})"},
      ProviderError::transient("Transport error: connection reset"));
  EXPECT_EQ(items, (std::vector<std::string>{R"(Ok(TextDelta("a")))", R"(Ok(TextDelta("b")))",
                                             R"(Err(Transient("Transport error: connection reset")))"}));
}

}  // namespace
}  // namespace vesk::wire::decode
