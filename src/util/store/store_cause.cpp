#include "util/store/store_cause.hpp"

#include <cstring>

#include "util/store/say.hpp"

namespace {

// The line of each call that can fail, in the order of store_call; the
// first %s is the document's path (the detail for account and flush_folder,
// which name what failed), the second why.
struct cause_line {
  store_call call;
  const char *format;
  bool detail;
};

const cause_line lines[] = {
    {store_call::account, "<3> Failed to look up the account %s: %s\n", true},
    {store_call::create, "<3> Failed to create a temporary file for %s: %s\n",
     false},
    {store_call::write, "<3> Failed to write %s: %s\n", false},
    {store_call::mode, "<3> Failed to set the mode of %s: %s\n", false},
    {store_call::owner, "<3> Failed to set the owner of %s: %s\n", false},
    {store_call::status, "<3> Failed to read the status of %s: %s\n", false},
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

void print_store_cause(const store_cause &cause, const char *path) {
  if (cause.call == store_call::allocate) {
    say("<3> Out of memory");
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
