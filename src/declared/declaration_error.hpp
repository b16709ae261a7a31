// DeclarationError: why a `[providers.<name>]` declaration could not become a
// provider. Its message is what the user sees when start-up fails.
#pragma once

#include <string>
#include <variant>

namespace vesk::declared {

struct DeclarationError {
  struct BadCredentialName { std::string route, key; };
  struct BadCaCert { std::string route, path, error; };
  struct BadProxy { std::string route, proxy, error; };
  struct BadHttpClient { std::string route, error; };
  struct ReservedHeader { std::string route, header; };
  struct NoAddress { std::string route; };
  struct UnknownKind { std::string route, kind, known; };
  struct MissingHeaderEnv { std::string route, header, key; };

  std::variant<BadCredentialName, BadCaCert, BadProxy, BadHttpClient, ReservedHeader, NoAddress, UnknownKind,
               MissingHeaderEnv>
      value;

  std::string message() const;
};

}  // namespace vesk::declared
