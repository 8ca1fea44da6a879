// The small utility layer the upgrade steps are written against: formatted
// strings, folder listings walked by callback, and durable file replacement.
// None of these functions print; failures are reported through the result
// and errno.
#pragma once

#include <cstddef>
#include <sys/types.h>

struct kb_list;

// Called once per element by kb_list_for_each; nonzero means success.
using kb_list_callback = int (*)(const kb_list *list, const char *element,
                                 std::size_t index, void *user);

// A new malloc'd string, or null when out of memory.
char *kb_strdup_printf(const char *format, ...)
    __attribute__((format(printf, 1, 2)));

// A new malloc'd copy of `name` without a leading `prefix` and a trailing
// `suffix` (each removed only where present), or null when out of memory.
char *kb_str_extract(const char *name, const char *prefix, const char *suffix);

// Lists the regular files of `folder` (symlinks followed) whose names end in
// `suffix`, sorted by name in byte order. `*list` must be null on entry and
// is set only on success. Returns zero with errno set on failure, ENOENT when
// the folder does not exist.
int kb_get_files_in_folder(const char *folder, const char *suffix,
                           kb_list **list);

// Calls `callback` per element in order and stops at the first failure.
// A null list calls nothing and succeeds.
int kb_list_for_each(const kb_list *list, kb_list_callback callback,
                     void *user);

// Stores the element at `index`, or null past the end; zero past the end.
int kb_list_get(const kb_list *list, std::size_t index, const char **element);

std::size_t kb_list_size(const kb_list *list);

// Null does nothing.
void kb_list_free(kb_list *list);

// Replaces `path` atomically and durably with `length` bytes of `data`,
// owned by user `owner` and group `group` (null: the owner's primary group)
// with `mode`, whatever the umask. A symlink at `path` is replaced, not
// followed. On failure the file keeps its earlier content, no temporary
// file remains, errno tells why, and the result is zero.
int kb_write_file_with_sync_owner(const char *path, const void *data,
                                  std::size_t length, mode_t mode,
                                  const char *owner, const char *group);

// Marks the temporary files of kb_write_file_with_sync_owner: a name that
// starts with "." and contains this infix is one of ours.
inline constexpr const char kb_temp_infix[] = ".kbtmp.";

// Removes from `folder` the temporary files that an interrupted
// kb_write_file_with_sync_owner left behind: regular files named
// "." + name + kb_temp_infix + six letters or digits. Nothing else is
// touched. Returns zero with errno set on failure, ENOENT when the folder
// does not exist.
int kb_remove_temp_files(const char *folder);

// Flushes the folder that holds `path`, so that a rename of `path` is durable.
int kb_sync_parent_folder(const char *path);
