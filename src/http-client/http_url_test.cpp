/*
 * Tests for parse_http_url: each case pins the origin and path it derives, which credentials it
 * flags, and which addresses it refuses. The expectations show the rules: scheme and host are
 * lower-cased, a default port is dropped, and user info, query and fragment stay out of both
 * origin and path.
 */
#include "http-client/http_url.hpp"

#include <gtest/gtest.h>

namespace vesk::http_client {
namespace {

TEST(HttpUrl, OriginsOfTheSameServerAreEqual) {
  struct Case {
    std::string_view url;
    std::string_view origin;
    std::string_view path;
  };
  const Case cases[] = {
      {"HTTP://Host.Example/x", "http://host.example", "/x"},
      {"https://user@h:8443/x?y", "https://h:8443", "/x"},
      {"http://[::1]:9/x", "http://[::1]:9", "/x"},
      {"http://h:80/a", "http://h", "/a"},
      {"https://h:443", "https://h", "/"},
      {"https://h:0443/a/", "https://h", "/a/"},
      {"http://h:443/", "http://h:443", "/"},
      {"http://h/a/../b#f", "http://h", "/a/../b"},
  };
  for (const auto& c : cases) {
    auto parts = parse_http_url(c.url);
    ASSERT_TRUE(parts) << c.url << ": " << parts.error();
    EXPECT_EQ(parts->origin, c.origin) << c.url;
    EXPECT_EQ(parts->path, c.path) << c.url;
  }
  // Only a non-default port sets these apart, and that is enough to make the origins differ.
  EXPECT_NE(parse_http_url("http://h:81/a")->origin, parse_http_url("http://h/b")->origin);
}

TEST(HttpUrl, SaysWhetherCredentialsAreWrittenInIt) {
  // Only an @ in the authority counts; the one in "?user@other" sits in the query and flags
  // nothing.
  const std::pair<std::string_view, bool> cases[] = {
      {"https://h/x", false},    {"https://user@h/x", true},        {"https://:secret@h/x", true},
      {"https://u:p@h/x", true}, {"https://h/x?user@other", false},
  };
  for (const auto& [url, with] : cases) {
    auto parts = parse_http_url(url);
    ASSERT_TRUE(parts) << url << ": " << parts.error();
    EXPECT_EQ(parts->with_credentials, with) << url;
  }
}

TEST(HttpUrl, AddressesThatAreNoHttpUrlAreRefused) {
  // These cover a missing scheme, other schemes, a missing or blank host, a port above 65535 and a
  // port with a non-digit.
  for (std::string_view url : {"no-scheme", "ftp://h/x", "file:///etc/passwd", "https://", "https://a b/",
                               "http://h:99999/", "http://h:8x/"}) {
    EXPECT_FALSE(parse_http_url(url)) << url;
  }
}

}  // namespace
}  // namespace vesk::http_client
