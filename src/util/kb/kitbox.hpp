// The small utility layer the upgrade steps are written against: formatted
// strings, folder listings walked by callback, temporary names and account
// look-ups. None of these functions print; failures are reported through the
// result and errno.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

struct kb_list;

// Called once per element by kb_list_for_each; nonzero means success.
using kb_list_callback = int (*)(const kb_list *list, const char *element,
                                 std::size_t index, void *user);

// A new malloc'd string, or null when out of memory.
char *kb_strdup_printf(const char *format, ...)
    __attribute__((format(printf, 1, 2)));

// A new malloc'd "`folder`/`name`" for messages, with `name` escaped so that
// every byte of it is safe text on a line of the trail: control characters
// (below 0x20, 0x7f, and the C1 controls U+0080-U+009F), bidirectional
// overrides and isolates (U+202A-U+202E, U+2066-U+2069) and bytes that do
// not form valid UTF-8 are written as C escapes ("\n", "\x1b", "\xc2\x9b");
// every other character as it is. Null when out of memory.
char *kb_path_for_message(const char *folder, const char *name);

// Escapes the null-terminated `text`, held in a buffer of `size` bytes, as
// kb_path_for_message escapes names, in place; what does not fit is cut at a
// whole character or escape. For texts that quote what a file held (the
// parser's "near '...'").
void kb_escape_in_place(char *text, std::size_t size);

// A new malloc'd copy of `name` without a leading `prefix` and a trailing
// `suffix` (each removed only where present), or null when out of memory.
char *kb_str_extract(const char *name, const char *prefix, const char *suffix);

// Whether a symlink whose status is `link` may be followed: root or this
// process owns it. The service account may write in the configuration
// tree, and a link of its own must not make the tool read or write where it
// points.
bool kb_may_follow(const struct stat &link);

// Opens the path `name` relative to the open folder `at` with `flags`,
// resolving it one component at a time (O_PATH, O_NOFOLLOW): a symlink met
// anywhere on the way, also inside the target of a link already followed, is
// followed only when kb_may_follow allows it (EACCES otherwise), at most 40
// of them (ELOOP past that); a component on another file system than the
// folder it is found in (a mount inside the tree) fails with EACCES too,
// unless a link followed on the way led there. A file of an overlay, which
// has the device of its layer, is told by the overlay's mount ID; where the
// kernel reports none (before Linux 5.8), files of an overlay are taken. The
// last component itself is opened with O_NOFOLLOW and checked to be what was
// resolved. When `status` is not null it gets the opened file's status. Returns
// the descriptor, or -1 with errno set.
int kb_open_at(int at, const char *name, int flags,
               struct stat *status = nullptr);

// An open folder, the device it is on (its st_dev) and its mount ID (0:
// not known), as its holder keeps them.
struct kb_folder {
  int fd;
  dev_t device;
  std::uint64_t mount = 0;
};

// The mount ID of the open file `fd`, from what the kernel holds, in
// `*mount`: 0 where the kernel tells none (before Linux 5.8, some
// emulators). False with errno set when its status cannot be had.
bool kb_mount_id(int fd, std::uint64_t *mount);

// kb_open_at in `folder`, which spares a status of the folder per call: a
// name that is no link is judged by one status of its own, then opened.
int kb_open_in(kb_folder folder, const char *name, int flags,
               struct stat *status = nullptr);

// Lists the regular files (resolved as kb_open_at does; a dangling, looping
// or refused link is not a regular file) of the open folder `folder` whose
// names end in `suffix`, sorted by name in byte order. On the way it
// removes the leftover temporary files of an interrupted store (see
// kb_is_temp_name), as best effort: a leftover that cannot be removed is
// only skipped. `*list` must be null on entry and is set only on success.
// Returns zero with errno set on failure. The descriptor's offset is shared
// with a duplicate, so the listing starts from the folder's beginning itself.
int kb_get_files_in_folder_at(int folder, const char *suffix, kb_list **list);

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

// Whether `name` has the form kb_temp_name gives.
bool kb_is_temp_name(const char *name);

struct kb_account {
  uid_t uid;
  gid_t gid;
};

// Looks up user `owner` and group `group` (null: the owner's primary group).
// Returns zero with errno set (ENOENT for an unknown name) on failure.
int kb_look_up_account(const char *owner, const char *group,
                       kb_account *account);
