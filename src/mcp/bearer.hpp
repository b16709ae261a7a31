// Where the bearer token of a remote MCP server comes from. The transports
// only ask; keeping, renewing and storing tokens is the sign-in's business.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/cancel_token.hpp"

namespace vesk::mcp {

class BearerSource {
 public:
  virtual ~BearerSource() = default;
  // The token to send now, if there is one; never fails.
  virtual std::optional<std::string> bearer(const support::CancelToken& cancel) = 0;
  // After the server refused a token: a renewed one to send once more, if any.
  virtual std::optional<std::string> refresh(const support::CancelToken& cancel) = 0;
};

// The credentials of one server (its name and URL), or none.
using BearerLookup =
    std::function<std::shared_ptr<BearerSource>(std::string_view server, std::string_view url)>;

}  // namespace vesk::mcp
