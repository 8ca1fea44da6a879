// Owning handles for the C resources the steps acquire.
#pragma once

#include <cstdlib>
#include <memory>

#include <jansson.h>

#include "util/kb/listing.hpp"

struct JsonDecref {
  void operator()(json_t *json) const noexcept { json_decref(json); }
};
struct FreeDeleter {
  void operator()(void *pointer) const noexcept { std::free(pointer); }
};
struct ListFree {
  void operator()(kb_list *list) const noexcept { kb_list_free(list); }
};

using JsonPtr = std::unique_ptr<json_t, JsonDecref>; // owns one reference
using CharPtr = std::unique_ptr<char, FreeDeleter>;  // owns a malloc'd string
using ListPtr = std::unique_ptr<kb_list, ListFree>;
