#include "provider-api/request.hpp"

#include <gtest/gtest.h>

namespace vesk::provider_api {
namespace {

protocol::Message said(std::string text) { return protocol::Message::of_text(protocol::Role::user, std::move(text)); }

TEST(MessageList, CopiesShareOneListAndAnAppendToASharedListCopiesItFirst) {
  MessageList session{said("one")};
  MessageList request = session;
  EXPECT_TRUE(request.shares_storage_with(session));
  EXPECT_EQ(&request.list(), &session.list());

  session.push_back(said("two"));
  EXPECT_FALSE(request.shares_storage_with(session));
  ASSERT_EQ(request.size(), 1u);  // what was sent stays as it was
  EXPECT_EQ(session.size(), 2u);
  EXPECT_EQ(session.back().text(), "two");

  // A list nobody else holds grows where it is.
  const void* before = &session.list();
  session.push_back(said("three"));
  EXPECT_EQ(&session.list(), before);

  EXPECT_EQ(MessageList({said("one")}), request);  // equal by value
  EXPECT_TRUE(MessageList().empty());
  EXPECT_FALSE(MessageList().shares_storage_with(MessageList()));
}

}  // namespace
}  // namespace vesk::provider_api
