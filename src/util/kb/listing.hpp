// Folder listings walked by callback, the temporary names of interrupted
// stores and their sweep. None of these functions print; failures are
// reported through the result and errno.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "util/kb/resolve.hpp"

struct kb_list;

// Called once per element by kb_list_for_each; nonzero means success.
using kb_list_callback = int (*)(const kb_list *list, const char *element,
                                 std::size_t index, void *user);

// Lists the regular files (resolved as kb_open_at does; a dangling, looping
// or refused link is not a regular file) of the open folder `folder` whose
// names end in `suffix`, sorted by name in byte order. On the way it
// removes the leftover temporary files of an interrupted store (see
// kb_is_temp_name), as best effort: a leftover that cannot be removed is
// only skipped. `*list` must be null on entry and is set only on success.
// Returns zero with errno set on failure. The descriptor's offset is shared
// with a duplicate, so the listing starts from the folder's beginning itself.
// With kb_sweep::none nothing is removed (a run that only looks); `root`
// stands for "/" as links are resolved.
enum class kb_sweep { temp_files, none };
int kb_get_files_in_folder_at(int folder, const char *suffix, kb_list **list,
                              kb_sweep sweep, kb_root root);

// The sweep of kb_get_files_in_folder_at alone, for a folder that is not
// listed. Returns zero with errno set when the folder cannot be read.
int kb_remove_temp_files_at(int folder);

// Calls `callback` per element in order and stops at the first failure.
// A null list calls nothing and succeeds.
int kb_list_for_each(const kb_list *list, kb_list_callback callback,
                     void *user);

// Stores the element at `index`, or null past the end; zero past the end.
int kb_list_get(const kb_list *list, std::size_t index, const char **element);

std::size_t kb_list_size(const kb_list *list);

// Null does nothing.
void kb_list_free(kb_list *list);

// The temporary name under which a store writes `name` before renaming it:
// "." + `name` (cut to fit) + "." + 16 hex digits of `unique` + ".kbtmp",
// never longer than 255 bytes and never ending in ".json".
std::string kb_temp_name(const char *name, std::uint64_t unique);

// kb_temp_name with `unique` the keyed hash of a count of the process's
// names, its key drawn once per process at the first call (getrandom,
// without waiting for the kernel's pool; a mix of the clock and the
// process where it has none yet), so that no name can be foreseen.
std::string kb_random_temp_name(const char *name);

// Whether `name` has the form kb_temp_name gives.
bool kb_is_temp_name(const char *name);
