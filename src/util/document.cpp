/*
 * Writes a JSON document to a path as indented text with mode 0640, printing a line when the dump
 * or the write fails.
 */
#include "util/document.hpp"

#include <cstdio>
#include <cstring>

#include "util/kitbox.hpp"
#include "util/owned.hpp"

bool store_document(const char *path, const json_t *document,
                    const char *owner) {
  // Reals keep four significant digits: 0.123456 is written as 0.1235.
  CharPtr text(json_dumps(document, JSON_INDENT(2) | JSON_REAL_PRECISION(4)));
  if (!text) {
    puts("<3> Failed to dump JSON");
    return false;
  }
  if (kb_write_file_with_sync_owner(path, text.get(), std::strlen(text.get()),
                                    0640, owner, nullptr) == 0) {
    printf("<3> Failed to store %s\n", path);
    return false;
  }
  return true;
}
