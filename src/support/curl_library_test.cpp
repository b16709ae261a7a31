/*
 * Tests the table of libcurl functions that is loaded at run time. A library that is missing, or
 * one that loads but lacks the curl entry points, must come back as an error value with a fixed
 * prefix and its reason. Threads that call curl_library() while a background load runs must all
 * get the same table, and its functions, the URL API included, must work.
 */
#include "support/curl_library.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace vesk::support {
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
      {"libm.so.6", "libm.so.6 has no curl_global_init"},           // loads, but is not libcurl
  };
  // libm loads, so its failure comes from binding the table and not from dlopen; each reason still
  // follows the shared prefix.
  for (const auto& c : cases) {
    auto lib = open_curl_library(c.soname);
    ASSERT_FALSE(lib) << c.soname;
    EXPECT_THAT(lib.error(), StartsWith("libcurl could not be loaded: ")) << c.soname;
    EXPECT_THAT(lib.error(), HasSubstr(c.reason)) << c.soname;
  }
}

TEST(CurlLibrary, LoadsOnceForEveryThreadWhileTheBackgroundLoadRuns) {
  preload_curl();
  preload_curl();  // a second kick starts nothing new
  std::vector<const CurlLibrary*> seen(4, nullptr);
  {
    // The jthreads join when this block ends, so every slot is written before the checks; a slot
    // stays null if curl_library() fails.
    std::vector<std::jthread> threads;
    for (auto& slot : seen) {
      threads.emplace_back([&slot] {
        if (auto lib = curl_library()) slot = *lib;
      });
    }
  }
  ASSERT_NE(seen[0], nullptr);
  // Every thread got the same pointer, so one load served them all.
  for (const CurlLibrary* lib : seen) EXPECT_EQ(lib, seen[0]);
  EXPECT_STREQ(seen[0]->easy_strerror(CURLE_OK), "No error");

  // Bound functions work, the URL API included.
  CURLU* url = seen[0]->url();
  ASSERT_NE(url, nullptr);
  ASSERT_EQ(seen[0]->url_set(url, CURLUPART_URL, "https://Example.COM:8443/v1", 0), CURLUE_OK);
  char* host = nullptr;
  // url_get hands back a string that libcurl allocated, released below through the table's free.
  ASSERT_EQ(seen[0]->url_get(url, CURLUPART_HOST, &host, 0), CURLUE_OK);
  EXPECT_STREQ(host, "Example.COM");
  seen[0]->free(host);
  seen[0]->url_cleanup(url);
}

}  // namespace
}  // namespace vesk::support
