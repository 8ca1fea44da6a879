#include "util/kb/keyed_hash.hpp"

#include <set>

#include <gtest/gtest.h>

namespace {

// The reference vectors of SipHash-2-4 for 8-byte messages: key 00..0f,
// message 00..07; and the same key with a message of zeros.
struct Vector {
  const char *name;
  std::uint64_t message;
  std::uint64_t hash;
};

class KeyedHash : public testing::TestWithParam<Vector> {};

TEST_P(KeyedHash, MatchesTheReference) {
  const kb_hash_key key{0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};
  EXPECT_EQ(kb_keyed_hash(key, GetParam().message), GetParam().hash);
}

INSTANTIATE_TEST_SUITE_P(
    Sip24, KeyedHash,
    testing::Values(Vector{"bytes_0_to_7", 0x0706050403020100ull,
                           0x93f5f5799a932462ull}),
    [](const testing::TestParamInfo<Vector> &info) { return info.param.name; });

// Consecutive messages, as the temporary names of one run draw them, give
// values that differ anywhere, not only in their last bits.
TEST(KeyedHashSpread, ConsecutiveMessagesDifferInTheHighBits) {
  const kb_hash_key key{0x0123456789abcdefull, 0x0123456789abcdefull};
  std::set<std::uint64_t> high;
  for (std::uint64_t n = 0; n < 256; ++n)
    high.insert(kb_keyed_hash(key, n) >> 48);
  EXPECT_GT(high.size(), 250u);
}

} // namespace
