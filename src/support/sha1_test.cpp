/*
 * Checks sha1_hex against known digests, including a million-byte input and lengths around the
 * 64-byte block edge.
 */
#include "support/sha1.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vesk::support {
namespace {

TEST(Sha1, MatchesTheStandardDigests) {
  struct Case {
    std::string input;
    std::string digest;
  };
  // 55 bytes plus the 0x80 marker and the 8-byte length fill one 64-byte block exactly, and 56
  // needs a second block; 64 and 119 repeat the same edges one block later.
  const Case cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1'000'000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      // Around the block edges, as for SHA-256.
      {std::string(55, 'x'), "cef734ba81a024479e09eb5a75b6ddae62e6abf1"},
      {std::string(56, 'x'), "901305367c259952f4e7af8323f480d59f81335b"},
      {std::string(64, 'x'), "bb2fa3ee7afb9f54c6dfb5d021f14b1ffe40c163"},
      {std::string(119, 'x'), "4300320394f7ee239bcdce7d3b8bcee173a0cd5c"},
  };
  // A failure reports the input size instead of the input, so the million-byte case does not flood
  // the output.
  for (const Case& c : cases) EXPECT_EQ(sha1_hex(c.input), c.digest) << c.input.size() << " bytes";
}

}  // namespace
}  // namespace vesk::support
