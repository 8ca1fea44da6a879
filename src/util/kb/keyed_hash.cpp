/*
 * Spreads the key over four state words, absorbs the message and then a length block, and folds
 * the finished state into 64 bits.
 */
#include "util/kb/keyed_hash.hpp"

namespace {

std::uint64_t rotate(std::uint64_t value, int bits) {
  // `bits` must be 1 to 63: at 0 the right shift would be by 64, which is undefined.
  return (value << bits) | (value >> (64 - bits));
}

struct sip_state {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = rotate(v1, 13) ^ v0;
    v0 = rotate(v0, 32);
    v2 += v3;
    v3 = rotate(v3, 16) ^ v2;
    v0 += v3;
    v3 = rotate(v3, 21) ^ v0;
    v2 += v1;
    v1 = rotate(v1, 17) ^ v2;
    v2 = rotate(v2, 32);
  }

  void compress(std::uint64_t block) {
    // The block enters v3 before the two rounds and v0 after them; the result depends on this
    // order.
    v3 ^= block;
    round();
    round();
    v0 ^= block;
  }
};

} // namespace

std::uint64_t kb_keyed_hash(const kb_hash_key &key, std::uint64_t message) {
  sip_state s{key.k0 ^ 0x736f6d6570736575ull, key.k1 ^ 0x646f72616e646f6dull,
              key.k0 ^ 0x6c7967656e657261ull, key.k1 ^ 0x7465646279746573ull};
  s.compress(message);
  s.compress(std::uint64_t{8} << 56); // the length, no bytes left over
  s.v2 ^= 0xff;
  for (int i = 0; i < 4; ++i)
    s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}
