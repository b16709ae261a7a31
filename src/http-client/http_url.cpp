/*
 * Wraps libcurl's URL API in ParsedUrl, which owns one URL handle and frees it on destruction, and
 * builds four functions on it. Each one loads libcurl and returns its error if that fails, parses
 * the address with PATH_AS_IS or NON_SUPPORT_SCHEME, then reads the needed parts back.
 * parse_http_url and http_url_against keep the path's dot segments as written. parse_url_address
 * and url_with_port accept any scheme.
 */
#include "http-client/http_url.hpp"

#include <memory>
#include <optional>

#include <fmt/format.h>

#include "http-client/curl_library.hpp"
#include "support/ascii.hpp"

namespace vesk::http_client {

namespace {

class ParsedUrl {
 public:
  // The handle may be null if libcurl cannot allocate one; set_part then reports out of memory
  // instead of calling libcurl.
  explicit ParsedUrl(const CurlLibrary& curl) : curl_(curl), handle_(curl.url()) {}
  ~ParsedUrl() {
    if (handle_ != nullptr) curl_.url_cleanup(handle_);
  }
  ParsedUrl(const ParsedUrl&) = delete;
  ParsedUrl& operator=(const ParsedUrl&) = delete;

  // As written by default: a path's dot segments are the server's to read.
  std::expected<void, std::string> set(const std::string& url, unsigned int flags = CURLU_PATH_AS_IS) {
    return set_part(CURLUPART_URL, url, flags);
  }

  std::expected<void, std::string> set_part(CURLUPart part, const std::string& value, unsigned int flags = 0) {
    if (handle_ == nullptr) return std::unexpected(std::string("out of memory"));
    const CURLUcode code = curl_.url_set(handle_, part, value.c_str(), flags);
    if (code != CURLUE_OK) return std::unexpected(fmt::format("invalid url: {}", curl_.url_strerror(code)));
    return {};
  }

  // With an address already set, a relative one is read against it.
  std::expected<void, std::string> follow(const std::string& reference) { return set(reference); }

  // An absent part, such as a port that was never written, comes back as nullopt. libcurl's string
  // is copied, then freed with libcurl's own free.
  std::optional<std::string> get(CURLUPart part, unsigned int flags = 0) const {
    char* text = nullptr;
    if (curl_.url_get(handle_, part, &text, flags) != CURLUE_OK) return std::nullopt;
    std::string out(text);
    curl_.free(text);
    return out;
  }

 private:
  const CurlLibrary& curl_;
  CURLU* handle_;
};

}  // namespace

std::expected<HttpUrlParts, std::string> parse_http_url(std::string_view url) {
  auto curl = curl_library();
  if (!curl) return std::unexpected(std::move(curl.error()));
  ParsedUrl parsed(**curl);
  if (auto set = parsed.set(std::string(url)); !set) return std::unexpected(std::move(set.error()));
  HttpUrlParts parts;
  // The scheme is lowered, so "HTTPS" passes. A missing scheme reads as "" and is refused as
  // unsupported.
  parts.scheme = support::ascii::lower(parsed.get(CURLUPART_SCHEME).value_or(""));
  if (parts.scheme != "http" && parts.scheme != "https") {
    return std::unexpected(fmt::format("unsupported url scheme `{}`", parts.scheme));
  }
  parts.host = support::ascii::lower(parsed.get(CURLUPART_HOST).value_or(""));
  if (parts.host.empty()) return std::unexpected(std::string("invalid url: no host"));
  parts.origin = parts.scheme + "://" + parts.host;
  // libcurl gives the port as a number, so "0443" is 443, and none at all
  // when it is the scheme's default.
  if (auto port = parsed.get(CURLUPART_PORT, CURLU_NO_DEFAULT_PORT)) parts.origin += ":" + *port;
  parts.path = parsed.get(CURLUPART_PATH).value_or("/");
  // Only recorded as a flag; neither the user name nor the password goes into origin.
  parts.with_credentials = parsed.get(CURLUPART_USER) || parsed.get(CURLUPART_PASSWORD);
  return parts;
}

std::expected<UrlAddress, std::string> parse_url_address(std::string_view url) {
  auto curl = curl_library();
  if (!curl) return std::unexpected(std::move(curl.error()));
  ParsedUrl parsed(**curl);
  // This flag replaces the default PATH_AS_IS, so a scheme libcurl does not speak, such as
  // "socks5h", is still parsed.
  if (auto set = parsed.set(std::string(url), CURLU_NON_SUPPORT_SCHEME); !set) {
    return std::unexpected(std::move(set.error()));
  }
  UrlAddress address;
  address.scheme = support::ascii::lower(parsed.get(CURLUPART_SCHEME).value_or(""));
  address.host = support::ascii::lower(parsed.get(CURLUPART_HOST).value_or(""));
  if (address.host.empty()) return std::unexpected(std::string("invalid url: no host"));
  // Without a default-port flag, libcurl returns a port only when one is written in the address.
  address.port = parsed.get(CURLUPART_PORT);
  return address;
}

std::expected<std::string, std::string> url_with_port(std::string_view url, std::string_view port) {
  auto curl = curl_library();
  if (!curl) return std::unexpected(std::move(curl.error()));
  ParsedUrl parsed(**curl);
  if (auto set = parsed.set(std::string(url), CURLU_NON_SUPPORT_SCHEME); !set) {
    return std::unexpected(std::move(set.error()));
  }
  // libcurl checks the new port itself and gives its reason for a value it refuses.
  if (auto set = parsed.set_part(CURLUPART_PORT, std::string(port)); !set) {
    return std::unexpected(std::move(set.error()));
  }
  auto rebuilt = parsed.get(CURLUPART_URL);
  if (!rebuilt) return std::unexpected(std::string("invalid url"));
  return std::move(*rebuilt);
}

std::expected<std::string, std::string> http_url_against(std::string_view base, std::string_view reference) {
  auto curl = curl_library();
  if (!curl) return std::unexpected(std::move(curl.error()));
  ParsedUrl parsed(**curl);
  if (auto set = parsed.set(std::string(base)); !set) return std::unexpected(std::move(set.error()));
  if (auto set = parsed.follow(std::string(reference)); !set) return std::unexpected(std::move(set.error()));
  auto joined = parsed.get(CURLUPART_URL);
  if (!joined) return std::unexpected(std::string("invalid url"));
  return std::move(*joined);
}

}  // namespace vesk::http_client
