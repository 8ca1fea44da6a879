// Account look-ups through the name service. Prints nothing; failures are
// reported through the result and errno.
#pragma once

#include <sys/types.h>

struct kb_account {
  uid_t uid;
  gid_t gid;
};

// Looks up user `owner` and group `group` (null: the owner's primary group).
// Returns zero with errno set (ENOENT for an unknown name) on failure.
int kb_look_up_account(const char *owner, const char *group,
                       kb_account *account);

// Looks up `owner` and `group` as kb_look_up_account does, in the files
// etc/passwd and etc/group beneath the open folder `root`, which stands for
// "/" (an image's own accounts, not the name service's): links on the way
// stay beneath it. Returns zero with errno set (ENOENT for an unknown name,
// or a missing file) on failure.
int kb_look_up_account_beneath(int root, const char *owner, const char *group,
                               kb_account *account);
