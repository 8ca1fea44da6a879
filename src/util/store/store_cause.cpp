/*
 * Turns the recorded cause of a failed store into at most one line on standard output, worded by
 * the call that failed.
 */
#include "util/store/store_cause.hpp"

#include <cstdio>
#include <cstring>

void print_store_cause(const store_cause &cause, const char *path) {
  // Taken before the switch for every cause, though none and allocate leave it unused; a later
  // strerror may overwrite the text, so it is not kept.
  const char *why = strerror(cause.error);
  const char *detail = cause.detail.c_str();
  // Without a default, a store_call value given no case here prints nothing.
  switch (cause.call) {
  case store_call::none:
    return;
  case store_call::allocate:
    puts("<3> Out of memory");
    return;
  case store_call::account:
    printf("<3> Failed to look up the account %s: %s\n", detail, why);
    return;
  case store_call::create:
    printf("<3> Failed to create a temporary file for %s: %s\n", path, why);
    return;
  case store_call::write:
    printf("<3> Failed to write %s: %s\n", path, why);
    return;
  case store_call::mode:
    printf("<3> Failed to set the mode of %s: %s\n", path, why);
    return;
  case store_call::owner:
    printf("<3> Failed to set the owner of %s: %s\n", path, why);
    return;
  case store_call::check:
    printf("<3> Failed to flush %s: %s\n", path, why);
    return;
  case store_call::flush_file_system:
    printf("<3> Failed to flush the file system of %s: %s\n", path, why);
    return;
  case store_call::rename:
    printf("<3> Failed to rename the temporary file of %s: %s\n", path, why);
    return;
  // The folder failed, not the document, so `detail` is named: EIO on /a gives "Failed to flush
  // the folder /a: Input/output error".
  case store_call::flush_folder:
    printf("<3> Failed to flush the folder %s: %s\n", detail, why);
    return;
  }
}
