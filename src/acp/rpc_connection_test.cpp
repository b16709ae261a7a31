/*
 * Tests the JSON-RPC connection through a WirePair, writing raw lines into its input and reading
 * what it wrote. The tests cover three things: matching replies to our outgoing requests by id,
 * writing each message as a single line with text that is not UTF-8 replaced, and passing incoming
 * requests and notifications to the handler with their ids and params unchanged.
 */
#include "acp/rpc_connection.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "acp/wire_pair_test_util.hpp"

namespace vesk::acp {
namespace {

TEST(RpcConnection, RepliesToOurRequestsAreMatchedByIdAndUnknownOnesDropped) {
  testing::WirePair wire;
  auto first = wire.connection->request("session/request_permission", {{"n", 1}});
  auto second = wire.connection->request("session/request_permission", {{"n", 2}});
  const auto a = wire.message(0);
  const auto b = wire.message(1);
  EXPECT_EQ(a["method"], "session/request_permission");
  EXPECT_NE(a["id"], b["id"]);
  // A reply whose id matches no outgoing request is dropped; neither pending request receives it.
  wire.write(R"({"jsonrpc":"2.0","id":"not-ours","result":{}})" "\n");
  wire.write(nlohmann::ordered_json({{"jsonrpc", "2.0"}, {"id", b["id"]}, {"error", {{"code", -1}, {"message", "no"}}}}).dump() + "\n");
  // This reply ends in CRLF, so the reader must accept a line ending in a carriage return as well
  // as a bare newline.
  wire.write(nlohmann::ordered_json({{"jsonrpc", "2.0"}, {"id", a["id"]}, {"result", {{"ok", true}}}}).dump() + "\r\n");
  auto got_first = first.recv();
  auto got_second = second.recv();
  ASSERT_TRUE(got_first && *got_first);
  EXPECT_EQ((**got_first)["ok"], true);
  ASSERT_TRUE(got_second);
  EXPECT_FALSE(*got_second);
  EXPECT_EQ(got_second->error().message, "no");
  // A request whose reply can no longer come is answered with an error.
  auto third = wire.connection->request("x", {});
  wire.close_input();
  auto got_third = third.recv();
  ASSERT_TRUE(got_third);
  EXPECT_FALSE(*got_third);
}

TEST(RpcConnection, OutputIsOneLinePerMessageWithTextThatIsNotUtf8Replaced) {
  testing::WirePair wire;
  EXPECT_TRUE(wire.connection->notify("session/update", {{"text", std::string("a\nb\xff")}}));
  // The newline inside the text is escaped, so the message stays on one line, and the invalid 0xff
  // byte comes out as the UTF-8 replacement character.
  EXPECT_EQ(wire.line(0), "{\"jsonrpc\":\"2.0\",\"method\":\"session/update\",\"params\":{\"text\":\"a\\nb\xef\xbf\xbd\"}}");
}

TEST(RpcConnection, IdsAreEchoedExactlyAndParamsPassedOn) {
  testing::WirePair wire;
  // Blank and whitespace-only lines are skipped, and the unknown "extra" member does not reject
  // the message.
  wire.write("\n  \n{\"jsonrpc\":\"2.0\",\"id\":1.50,\"method\":\"m\",\"params\":{\"a\":[1]},\"extra\":true}\n");
  wire.write("{\"jsonrpc\":\"2.0\",\"method\":\"n\"}\n");
  // An object is not an acceptable id, so this request gets Invalid Request and never reaches the
  // handler; its error is the only message written.
  wire.write("{\"jsonrpc\":\"2.0\",\"id\":{\"x\":1},\"method\":\"m\"}\n");
  EXPECT_EQ(wire.message(0)["error"]["code"], kInvalidRequest);
  // The handler's record is filled on the reader thread, so it is read under the same mutex.
  std::lock_guard guard(wire.handler.mutex);
  ASSERT_EQ(wire.handler.seen.size(), 2u);
  EXPECT_EQ(wire.handler.seen[0].method, "m");
  // The id 1.50 arrives as the number 1.5.
  EXPECT_EQ(*wire.handler.seen[0].id, 1.5);
  EXPECT_TRUE(wire.handler.seen[0].params.is_object());
  EXPECT_FALSE(wire.handler.seen[1].id);
}

}  // namespace
}  // namespace vesk::acp
