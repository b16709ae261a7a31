#include "http-client/curl_library.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace vesk::http_client {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(CurlLibrary, ALibraryThatCannotServeIsAnErrorValue) {
  struct Case {
    std::string soname;
    std::string reason;
  };
  const Case cases[] = {
      {"libvesk-no-such-curl.so.4", "libvesk-no-such-curl.so.4"},  // dlerror names the file
      {"libm.so.6", "libm.so.6 has no curl_global_init"},          // loads, but is not libcurl
  };
  for (const auto& c : cases) {
    auto lib = open_curl_library(c.soname);
    ASSERT_FALSE(lib) << c.soname;
    EXPECT_THAT(lib.error(), StartsWith("libcurl could not be loaded: ")) << c.soname;
    EXPECT_THAT(lib.error(), HasSubstr(c.reason)) << c.soname;
  }
}

// Whether libcurl is mapped into this process.
bool curl_mapped() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("libcurl") != std::string::npos) return true;
  }
  return false;
}

// In a child of its own, since a load cannot be undone: a held preload loads
// nothing until it is released, and then starts the strongest one asked for.
TEST(CurlLibraryDeathTest, AHeldPreloadWaitsForItsRelease) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (curl_mapped()) std::_Exit(2);
        hold_curl_preload();
        preload_curl();
        preload_curl(CurlPreload::load_set_up);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (curl_mapped()) std::_Exit(3);
        release_curl_preload();
        settle_curl_preload();
        std::_Exit(curl_mapped() ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(CurlLibrary, LoadsOnceForEveryThreadWhileTheBackgroundLoadRuns) {
  preload_curl();
  preload_curl();  // a second kick starts nothing new
  std::vector<const CurlLibrary*> seen(4, nullptr);
  {
    std::vector<std::jthread> threads;
    for (auto& slot : seen) {
      threads.emplace_back([&slot] {
        if (auto lib = curl_library()) slot = *lib;
      });
    }
  }
  ASSERT_NE(seen[0], nullptr);
  for (const CurlLibrary* lib : seen) EXPECT_EQ(lib, seen[0]);
  EXPECT_STREQ(seen[0]->easy_strerror(CURLE_OK), "No error");

  // Bound functions work, the URL API included.
  CURLU* url = seen[0]->url();
  ASSERT_NE(url, nullptr);
  ASSERT_EQ(seen[0]->url_set(url, CURLUPART_URL, "https://Example.COM:8443/v1", 0), CURLUE_OK);
  char* host = nullptr;
  ASSERT_EQ(seen[0]->url_get(url, CURLUPART_HOST, &host, 0), CURLUE_OK);
  EXPECT_STREQ(host, "Example.COM");
  seen[0]->free(host);
  seen[0]->url_cleanup(url);
}

TEST(CurlLibrary, TheOpenSslUnderLibcurlIsBoundAndSetUpOnce) {
  auto loaded = curl_library();
  ASSERT_TRUE(loaded) << loaded.error();
  auto ready = curl_set_up();
  ASSERT_TRUE(ready) << ready.error();
  EXPECT_EQ(*ready, *loaded);
  EXPECT_EQ(*curl_set_up(), *loaded);

  const CurlOpenSsl& ssl = (*ready)->openssl;
  ASSERT_TRUE(ssl.available());
  EXPECT_EQ(ssl.bio_new_file("/nonexistent/vesk-ca.pem", "r"), nullptr);
  ssl.err_clear_error();
}

TEST(CurlLibrary, ALibcurlOnAnotherTlsLibraryHasNoOpenSslTable) {
  // Debian's GnuTLS build, which git's packages bring along: OpenSSL's
  // libcrypto is under it (for SSH) but not libssl, and half a table is none.
  auto lib = open_curl_library("libcurl-gnutls.so.4");
  if (!lib) GTEST_SKIP() << lib.error();
  EXPECT_NE(lib->easy_init, nullptr);
  EXPECT_FALSE(lib->openssl.available());
  EXPECT_EQ(lib->openssl.bio_new_file, nullptr);
}

}  // namespace
}  // namespace vesk::http_client
