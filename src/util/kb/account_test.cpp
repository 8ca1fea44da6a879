#include "util/kb/account.hpp"

#include <cerrno>
#include <string>

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mount.h>
#include <unistd.h>

#include "support/tree.hpp"

namespace {

struct BigGroupLookup {
  std::string group_file;
};

// The group database is swapped for one whose entry needs far more room than
// the lookup's first buffer.
int look_up_big_group(void *context) {
  auto *lookup = static_cast<BigGroupLookup *>(context);
  if (mount(lookup->group_file.c_str(), "/etc/group", nullptr, MS_BIND,
            nullptr) != 0)
    return 2;
  kb_account account{};
  if (!kb_look_up_account("root", "biggroup", &account))
    return 1;
  return account.uid == 0 && account.gid == 64123 ? 0 : 4;
}

TEST(KbAccount, GroupWithManyMembers) {
  if (geteuid() != 0)
    GTEST_SKIP() << "mount namespaces need root";
  TempTree tree;
  std::string members;
  for (int i = 0; i < 20000; ++i)
    members += (i ? ",member" : "member") + std::to_string(i);
  tree.write("group",
             read_file("/etc/group") + "biggroup:x:64123:" + members + "\n");
  BigGroupLookup lookup{tree.path("group")};
  EXPECT_EQ(in_private_mounts({}, look_up_big_group, &lookup), 0)
      << "1: the lookup failed, 2: no namespace, 4: wrong ids";
}

TEST(KbAccount, PrimaryOrNamedGroupAndUnknownNames) {
  const passwd *nobody = getpwnam("nobody");
  const group *adm = getgrnam("adm");
  ASSERT_NE(nobody, nullptr);
  ASSERT_NE(adm, nullptr);
  kb_account account{};
  ASSERT_TRUE(kb_look_up_account("nobody", nullptr, &account));
  EXPECT_EQ(account.uid, nobody->pw_uid);
  EXPECT_EQ(account.gid, nobody->pw_gid);
  ASSERT_TRUE(kb_look_up_account("nobody", "adm", &account));
  EXPECT_EQ(account.gid, adm->gr_gid);
  for (const auto &[owner, group] :
       {std::pair<const char *, const char *>{"no-such-user-xyz", nullptr},
        {"root", "no-such-group-xyz"}}) {
    errno = 0;
    EXPECT_FALSE(kb_look_up_account(owner, group, &account)) << owner;
    EXPECT_EQ(errno, ENOENT) << owner;
  }
}

} // namespace
