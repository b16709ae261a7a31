// Where an http(s) address goes, read by libcurl's URL parser: the one reader
// of origins, so that two places comparing servers (an MCP event stream's
// endpoint against its server, a protected resource against the server it
// stands for) agree on what counts as the same one.
//
//   auto a = http_client::parse_http_url("HTTPS://Example.com:0443/mcp?x");
//   // a->origin == "https://example.com", a->path == "/mcp"
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::http_client {

struct HttpUrlParts {
  std::string scheme;  // "http" or "https"
  std::string host;    // lower case; an IPv6 address in brackets
  // scheme://host, then ":port" only when the port is not the scheme's
  // default: "http://h:80" and "http://h" are one origin.
  std::string origin;
  std::string path;               // as written (no dot segments removed), "/" at the least
  bool with_credentials = false;  // a user name or password was written in it
};

// Fails with libcurl's reason for an address it refuses (white space, a bad
// port, no scheme), or when the scheme is neither http nor https. A user name
// or password in the address is no part of the origin.
std::expected<HttpUrlParts, std::string> parse_http_url(std::string_view url);

// An address of any scheme, as a proxy's may be ("socks5h://host"): scheme
// and host in lower case, the port only when one is written.
struct UrlAddress {
  std::string scheme;
  std::string host;
  std::optional<std::string> port;
};

// Fails with libcurl's reason, or when the address has no host.
std::expected<UrlAddress, std::string> parse_url_address(std::string_view url);

// `url` (any scheme) with its port set to `port`, as libcurl writes it back
// (with a "/" path where it had none); libcurl's reason when refused.
std::expected<std::string, std::string> url_with_port(std::string_view url, std::string_view port);

// `reference` (an address, or a path from the root with its query) read
// against `base` as a link on a page at `base` is; libcurl's reason when
// either is refused.
std::expected<std::string, std::string> http_url_against(std::string_view base, std::string_view reference);

}  // namespace vesk::http_client
