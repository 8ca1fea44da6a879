// A keyed hash of one 64-bit value (SipHash-2-4): without the key, no
// output tells anything of another, so a run can draw one key and derive
// as many unforeseeable values from it as it needs.
#pragma once

#include <cstdint>

struct kb_hash_key {
  std::uint64_t k0 = 0, k1 = 0;
};

// SipHash-2-4 of the 8 bytes of `message` in little-endian order.
std::uint64_t kb_keyed_hash(const kb_hash_key &key, std::uint64_t message);
