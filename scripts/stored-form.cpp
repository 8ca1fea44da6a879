// Prints a JSON file as the tool would store it, so that a diff against a
// stored document shows only what changed, not the layout.
//
//   stored-form FILE
#include <cstdio>

#include <jansson.h>

#include "util/kb/owned.hpp"
#include "util/store/document.hpp"

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: stored-form FILE\n");
    return 2;
  }
  json_error_t error;
  JsonPtr document(json_load_file(argv[1], 0, &error));
  if (!document) {
    std::fprintf(stderr, "stored-form: %s: %s\n", argv[1], error.text);
    return 1;
  }
  CharPtr text;
  if (!dump_stored_form(document.get(), reals::rounded, &text, &error)) {
    std::fprintf(stderr, "stored-form: %s: cannot dump: %s\n", argv[1],
                 error.text);
    return 1;
  }
  return std::fputs(text.get(), stdout) < 0 || std::fflush(stdout) != 0;
}
