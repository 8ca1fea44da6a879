// Account look-ups through the name service. Prints nothing; failures are
// reported through the result and errno.
#pragma once

#include <cstddef>

#include <sys/types.h>

struct kb_account {
  uid_t uid;
  gid_t gid;
};

// Looks up user `owner` and group `group` (null: the owner's primary group).
// Returns zero with errno set (ENOENT for an unknown name) on failure.
int kb_look_up_account(const char *owner, const char *group,
                       kb_account *account);

// Where a look-up in an image's files failed, and why where errno cannot
// say it.
enum class kb_account_fault {
  error,       // errno says why (ENOENT: no such file)
  unknown,     // no entry of that name
  not_regular, // a FIFO, a device, a folder: never read
  bad_id,      // the entry's id is no decimal number that fits, or is -1
};
struct kb_account_failure {
  const char *file = nullptr; // "etc/passwd" or "etc/group"
  kb_account_fault fault = kb_account_fault::error;
};

// Files larger than this are refused (EFBIG) rather than read on: one that
// keeps growing is never read to its end.
inline constexpr std::size_t kb_account_file_limit = 16u << 20;

// Looks up `owner` and `group` as kb_look_up_account does, in the files
// etc/passwd and etc/group beneath the open folder `root`, which stands for
// "/" (an image's own accounts, not the name service's): links on the way
// stay beneath it. The files are opened without blocking and read only when
// they are regular files. The first entry of a name decides, and its ids
// must fit uid_t and gid_t without being -1, which fchown takes for "leave
// as it is". Returns zero on failure with `*failure` (when not null) saying
// which file and why, and errno set (ENOENT for an unknown name, EINVAL
// for a file that is not a regular one, ERANGE for an id refused).
int kb_look_up_account_beneath(int root, const char *owner, const char *group,
                               kb_account *account,
                               kb_account_failure *failure);
