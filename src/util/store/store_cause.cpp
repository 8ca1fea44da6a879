#include "util/store/store_cause.hpp"

#include <cerrno>
#include <cstring>

#include "util/store/say.hpp"

namespace {

// The line of each call of a store that can fail, in the order of
// store_call; the first %s is the document's path (the detail for
// flush_folder, which names what failed), the second why.
struct cause_line {
  store_call call;
  const char *format;
  bool detail;
};

const cause_line lines[] = {
    {store_call::create, "<3> Failed to create a temporary file for %s: %s\n",
     false},
    {store_call::write, "<3> Failed to write %s: %s\n", false},
    {store_call::mode, "<3> Failed to set the mode of %s: %s\n", false},
    {store_call::owner, "<3> Failed to set the owner of %s: %s\n", false},
    {store_call::hold_open,
     "<3> Failed to keep the temporary file of %s open: %s\n", false},
    {store_call::check, "<3> Failed to flush %s: %s\n", false},
    {store_call::flush_file_system,
     "<3> Failed to flush the file system of %s: %s\n", false},
    {store_call::rename, "<3> Failed to rename the temporary file of %s: %s\n",
     false},
    {store_call::flush_folder, "<3> Failed to flush the folder %s: %s\n", true},
    {store_call::keep, "<3> Failed to keep the earlier content of %s: %s\n",
     false},
    {store_call::keep_set, "<3> Failed to keep earlier documents in %s: %s\n",
     true},
};

} // namespace

void print_account_failure(const char *name, int error) {
  // The name service says ENOENT, or nothing, of a name it does not know.
  sayf("<3> Failed to look up the account %s: %s\n", name,
       error == ENOENT ? "no such account" : strerror(error));
}

void print_account_failure_in(const char *name, const char *path,
                              kb_account_fault fault, int error) {
  const char *why = fault == kb_account_fault::unknown ? "no such account"
                    : fault == kb_account_fault::not_regular
                        ? "not a regular file"
                    : fault == kb_account_fault::bad_id ? "invalid id"
                                                        : strerror(error);
  sayf("<3> Failed to look up the account %s in %s: %s\n", name, path, why);
}

void print_store_cause(const store_cause &cause, const char *path) {
  if (cause.call == store_call::allocate) {
    say("<3> Out of memory");
    return;
  }
  if (cause.call == store_call::account) {
    print_account_failure(cause.detail.c_str(), cause.error);
    return;
  }
  for (const cause_line &line : lines) {
    if (line.call == cause.call) {
      sayf(line.format, line.detail ? cause.detail.c_str() : path,
           strerror(cause.error));
      return;
    }
  }
}
