// Why a store failed: the call that failed and its error, kept until the
// store's line is printed, so that "Failed to store PATH" follows a line
// that says why.
#pragma once

#include <string>

#include "util/kb/account.hpp"

enum class store_call : unsigned char {
  none,              // no call failed (a misuse, or a failure of another)
  allocate,          // out of memory
  account,           // looking up the owner; `detail` is its name
  create,            // creating the temporary file
  write,             // writing it
  mode,              // fchmod
  owner,             // fchown
  hold_open,         // the duplicate kept to read a reserved place back
  check,             // its writeback and close, checked for errors
  flush_file_system, // syncfs before the renames
  rename,            // the rename over the target
  flush_folder,      // fsync of a folder; `detail` is its path
  keep,              // keeping the document it replaces, as it was
  keep_set,          // opening, making or dropping the kept set; `detail`
                     // is its path
};

struct store_cause {
  store_call call = store_call::none;
  int error = 0;
  std::string detail;
};

// Prints the line of a failed look-up of the account `name` with `error`
// (ENOENT: there is no such account).
void print_account_failure(const char *name, int error);

// Prints the line of a failed look-up of the account `name` in the file
// `path` of a root, as `failure` and `error` tell it.
void print_account_failure_in(const char *name, const char *path,
                              kb_account_fault fault, int error);

// Prints the line of `cause` for the document `path`; nothing for none.
void print_store_cause(const store_cause &cause, const char *path);
