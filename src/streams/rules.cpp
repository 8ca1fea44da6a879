/*
 * Changes a stream document's jansson objects in place: one function replaces old Profile values,
 * the other adds the SRTPKeyType that the key's length gives. Both return false only after
 * printing why, and set `*changed` only once a new value is stored; they never clear it, so one
 * flag can gather several upgrades.
 */
#include "streams/rules.hpp"

#include <cstdio>
#include <cstring>

#include "util/store/say.hpp"

bool upgrade_profile(json_t *object, bool *changed) {
  const char *profile = json_string_value(json_object_get(object, "Profile"));
  // Null for a missing Profile and for one that is not a string; either is left as it stands.
  if (profile == nullptr)
    return true;
  if (std::strcmp(profile, "default") == 0) {
    if (json_object_set_new(object, "Profile", json_string("normal")) != 0) {
      say("<3> Failed to update Profile from default to normal");
      return false;
    }
    *changed = true;
  } else if (std::strcmp(profile, "minimal") == 0) {
    if (json_object_set_new(object, "Profile", json_string("ultra-low")) != 0) {
      say("<3> Failed to update Profile from minimal to ultra-low");
      return false;
    }
    *changed = true;
  }
  return true;
}

namespace {

// The key is master key plus salt in hex digits: 2 * 30 or 2 * 46 bytes.
const char *srtp_type_for_key(const char *key) {
  // 16 key and 14 salt bytes make 60 digits, 32 and 14 make 92.
  switch (std::strlen(key)) {
  case 60:
    return "AES_CM_128_HMAC_SHA1_80";
  case 92:
    return "AES_CM_256_HMAC_SHA1_80";
  default:
    return nullptr;
  }
}

} // namespace

bool upgrade_srtp(json_t *srtp, bool *changed) {
  json_error_t error;
  const char *key = nullptr;
  const char *type = nullptr;
  // `s?` leaves `type` null when the entry is absent; both strings stay owned by `srtp`.
  if (json_unpack_ex(srtp, &error, 0, "{s:s, s?:s}", "SRTPKey", &key,
                     "SRTPKeyType", &type) != 0) {
    sayf("<3> Failed to unpack SRTP: %s\n", error.text);
    return false;
  }
  // A stored type is kept even when it does not match the key.
  if (type != nullptr)
    return true;
  type = srtp_type_for_key(key);
  if (type == nullptr) {
    sayf("<3> Unsupported SRTPKey length: %zu\n", std::strlen(key));
    return false;
  }
  if (json_object_set_new(srtp, "SRTPKeyType", json_string(type)) != 0) {
    say("<3> Failed to insert SRTP.SRTPKeyType");
    return false;
  }
  *changed = true;
  return true;
}
