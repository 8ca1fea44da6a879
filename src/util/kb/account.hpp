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
