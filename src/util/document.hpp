#pragma once

#include <jansson.h>

// Dumps `document` in the stored form (two-space indent, four significant
// digits, no final newline) and durably replaces `path` with it, owned by
// `owner`. Prints its own "<3> " line on failure.
bool store_document(const char *path, const json_t *document,
                    const char *owner);
