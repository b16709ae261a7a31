/*
 * Checks sha256_hex against known digests around the same block edges as the SHA-1 test. It also
 * checks that sha256 returns the raw digest bytes in the order the hex text spells them.
 */
#include "support/sha256.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vesk::support {
namespace {

TEST(Sha256, MatchesTheStandardDigests) {
  struct Case {
    std::string input;
    std::string digest;
  };
  // 119 is 64 plus 55, so its padding ends the second block exactly, as 55 does for the first.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      // Around the block edges: the length still fits the last block (55),
      // needs one more (56, 63), or the input fills whole blocks (64, 120).
      {std::string(55, 'x'), "d5e285683cd4efc02d021a5c62014694958901005d6f71e89e0989fac77e4072"},
      {std::string(56, 'x'), "04c26261370ee7541549d16dee320c723e3fd14671e66a099afe0a377c16888e"},
      {std::string(63, 'x'), "75220b47218278e656f2013bb8f0c455a25eaf01e86c64924e9d48d89776d6f2"},
      {std::string(64, 'x'), "7ce100971f64e7001e8fe5a51973ecdfe1ced42befe7ee8d5fd6219506b5393c"},
      {std::string(119, 'x'), "000b48d4edf0fa7bee3c6236ecd2785baa5db4eeb8bb54341b029e0d9fa5fb0c"},
      {std::string(120, 'x'), "13f05a0b594787f5ecd315edc96141bd3243203d1b7d4f0836f37308b276ba98"},
  };
  // As in the SHA-1 test, a failure names the input length rather than the input.
  for (const Case& c : cases) EXPECT_EQ(sha256_hex(c.input), c.digest) << c.input.size() << " bytes";
  // The first raw byte for "abc" must equal the first hex pair of its text, which pins the byte
  // order of the array.
  EXPECT_EQ(sha256("abc")[0], 0xba);
}

}  // namespace
}  // namespace vesk::support
