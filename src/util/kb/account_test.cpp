/*
 * Checks the account look-up through the name service and the one that reads etc/passwd and
 * etc/group beneath a given root. Tests that mount something pass a plain function and a context
 * struct to in_private_mounts; the function answers with a number, 0 for success, which the test
 * then compares. The image look-ups are driven by tables: one puts things that are not usable
 * files in place of an account file, the other varies the ids in the entries. Each refused row is
 * checked for the file named, the fault and errno together.
 */
#include "util/kb/account.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/tree.hpp"
#include "util/kb/fd.hpp"

namespace {

// Carries the replacement file's path through the `void *` context of look_up_big_group.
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
  // The new group's gid differs from root's own, so 64123 in the result shows that the named group
  // replaced the primary one.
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
  // member0 to member19999 with their commas come to about 229 kB, so a buffer of 16384 bytes has
  // to double at least four times, still well below the 16 MiB at which the look-up stops growing
  // it.
  for (int i = 0; i < 20000; ++i)
    members += (i ? ",member" : "member") + std::to_string(i);
  tree.write("group",
             read_file("/etc/group") + "biggroup:x:64123:" + members + "\n");
  BigGroupLookup lookup{tree.path("group")};
  EXPECT_EQ(in_private_mounts({}, look_up_big_group, &lookup), 0)
      << "1: the lookup failed, 2: no namespace, 4: wrong ids";
}

TEST(KbAccount, PrimaryOrNamedGroupAndUnknownNames) {
  // The expected ids are asked of the host, since they differ between systems. Both pointers lead
  // into the C library's static storage; the look-up uses the _r calls with a buffer of its own,
  // so the entries stay intact for the comparisons.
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
  // The first row fails at the owner, the second only at the group, after root has been found.
  for (const auto &[owner, group] :
       {std::pair<const char *, const char *>{"no-such-user-xyz", nullptr},
        {"root", "no-such-group-xyz"}}) {
    // Cleared so that an ENOENT left by the row before cannot pass for this one's.
    errno = 0;
    EXPECT_FALSE(kb_look_up_account(owner, group, &account)) << owner;
    EXPECT_EQ(errno, ENOENT) << owner;
  }
}

// What may stand at an image's etc/passwd or etc/group in place of a file
// of entries: neither may hold the run, nor be read without end.
enum class stand_in { fifo, zero, urandom, folder, oversized };

// One row: `what` takes the place of `file`, and the look-up must then fail with `fault` and errno
// `error`. `file` serves both as the path below the root and as the name expected in the failure,
// so it has no leading slash.
struct StandIn {
  const char *name;
  const char *file; // "etc/passwd" or "etc/group"
  stand_in what;
  kb_account_fault fault;
  int error;
};

// Found by gtest through the argument's type; failures then show the row's name instead of its raw
// bytes.
void PrintTo(const StandIn &c, std::ostream *out) { *out << c.name; }

// `c` is borrowed from the running test's parameter and must outlive the call.
struct StandInLookup {
  std::string root;
  const StandIn *c;
};

// The look-up in a child of its own, under an alarm: a look-up that blocks
// is killed rather than holding the suite. 0 when it failed as the row
// says; 1 when it succeeded, 2 for another file, 3 another fault, 4
// another errno.
int look_up_over_stand_in(void *context) {
  const auto *lookup = static_cast<StandInLookup *>(context);
  const StandIn &c = *lookup->c;
  const std::string path = lookup->root + "/" + c.file;
  // Null for the FIFO, the folder and the oversized file, which the test has already put on disk.
  const char *device = c.what == stand_in::zero      ? "/dev/zero"
                       : c.what == stand_in::urandom ? "/dev/urandom"
                                                     : nullptr;
  // The device is bound over the regular file the test wrote, as a bind mount needs an existing
  // target. 255 is none of the results 1 to 4, so a failed mount is not taken for an answer of the
  // look-up.
  if (device != nullptr &&
      mount(device, path.c_str(), nullptr, MS_BIND, nullptr) != 0)
    return 255;
  (void)alarm(10);
  unique_fd root(open(lookup->root.c_str(), O_RDONLY | O_DIRECTORY));
  kb_account account{};
  kb_account_failure failure;
  errno = 0;
  // A group is always asked for, so that etc/group is read too; the rows about it get there only
  // because the owner's entry in etc/passwd is good.
  if (kb_look_up_account_beneath(root.get(), "sonorel", "staff", &account,
                                 &failure) != 0)
    return 1;
  if (failure.file == nullptr || std::strcmp(failure.file, c.file) != 0)
    return 2;
  // A wrong fault is reported before a wrong errno. errno is still the look-up's here, as only
  // strcmp was called in between.
  return failure.fault != c.fault ? 3 : errno != c.error ? 4 : 0;
}

class KbAccountStandIn : public testing::TestWithParam<StandIn> {};

TEST_P(KbAccountStandIn, FailsAtOnceNamingTheFile) {
  const StandIn &c = GetParam();
  if (geteuid() != 0)
    GTEST_SKIP() << "bind mounts of devices need root";
  TempTree tree;
  tree.write("root/etc/passwd", "sonorel:x:4242:4343::/:/bin/false\n");
  tree.write("root/etc/group", "staff:x:4444:\n");
  const std::string path = tree.path(std::string("root/") + c.file);
  switch (c.what) {
  case stand_in::fifo:
    // mkfifo fails on a name that exists. Nobody ever opens the FIFO for writing, so a plain
    // blocking open for reading would wait until the alarm.
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(mkfifo(path.c_str(), 0644), 0) << strerror(errno);
    break;
  case stand_in::folder:
    ASSERT_EQ(unlink(path.c_str()), 0);
    tree.mkdir(std::string("root/") + c.file);
    break;
  case stand_in::oversized: {
    // Entries of others past the limit, the account never among them.
    std::string lines;
    // Stops with the first line that takes the text past 16 MiB, which the look-up notices while
    // adding up what it reads. Each name holds the length so far, other0 and then other27, so no
    // two are alike.
    while (lines.size() <= kb_account_file_limit)
      lines +=
          "other" + std::to_string(lines.size()) + ":x:7:7::/:/bin/false\n";
    tree.write(std::string("root/") + c.file, lines);
    break;
  }
  case stand_in::zero:
  case stand_in::urandom:
    break; // mounted in the child
  }
  StandInLookup lookup{tree.path("root"), &c};
  EXPECT_EQ(in_private_mounts({}, look_up_over_stand_in, &lookup), 0)
      << "-1: killed by the alarm (blocked or read without end), or no "
         "namespace; 1: succeeded; 2: another file named; 3: another fault; "
         "4: another errno";
}

// FIFOs, devices and folders end at the look-up's check for a regular file, hence EINVAL before
// any read. The oversized files pass that check and fail in the read loop, hence `error` with
// EFBIG.
INSTANTIATE_TEST_SUITE_P(
    Files, KbAccountStandIn,
    testing::Values(StandIn{"PasswdFifo", "etc/passwd", stand_in::fifo,
                            kb_account_fault::not_regular, EINVAL},
                    StandIn{"GroupFifo", "etc/group", stand_in::fifo,
                            kb_account_fault::not_regular, EINVAL},
                    StandIn{"PasswdZero", "etc/passwd", stand_in::zero,
                            kb_account_fault::not_regular, EINVAL},
                    StandIn{"PasswdUrandom", "etc/passwd", stand_in::urandom,
                            kb_account_fault::not_regular, EINVAL},
                    StandIn{"GroupUrandom", "etc/group", stand_in::urandom,
                            kb_account_fault::not_regular, EINVAL},
                    StandIn{"PasswdFolder", "etc/passwd", stand_in::folder,
                            kb_account_fault::not_regular, EINVAL},
                    StandIn{"PasswdOversized", "etc/passwd",
                            stand_in::oversized, kb_account_fault::error,
                            EFBIG},
                    StandIn{"GroupOversized", "etc/group", stand_in::oversized,
                            kb_account_fault::error, EFBIG}),
    [](const testing::TestParamInfo<StandIn> &info) {
      // gtest accepts only letters, digits and underscores here, and each name must be unique
      // within the suite.
      return std::string(info.param.name);
    });

// An image's entries and the ids they give "sonorel" (with group "staff"
// when `group` is set). fchown takes -1 for "leave as it is", so an id
// that is -1, or that the C library would read as -1 or skip, is refused
// rather than leaving the documents root's.
struct Entries {
  const char *name;
  const char *passwd;
  const char *group;       // null: the primary group
  const char *failed_file; // null: found, with `uid` and `gid`
  // Compared only when the entry is to be found; refused rows just hold 0.
  uid_t uid;
  gid_t gid;
};

void PrintTo(const Entries &c, std::ostream *out) { *out << c.name; }

class KbAccountIds : public testing::TestWithParam<Entries> {};

// Needs no mounts and so runs without root. A row without a group passes a null group name, and
// the empty etc/group written for it is then never opened.
TEST_P(KbAccountIds, TakeOnlyIdsFchownSets) {
  const Entries &c = GetParam();
  TempTree tree;
  tree.write("root/etc/passwd", c.passwd);
  tree.write("root/etc/group", c.group != nullptr ? c.group : "");
  unique_fd root(open(tree.path("root").c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(root);
  kb_account account{};
  kb_account_failure failure;
  errno = 0;
  const int found = kb_look_up_account_beneath(
      root.get(), "sonorel", c.group != nullptr ? "staff" : nullptr, &account,
      &failure);
  if (c.failed_file == nullptr) {
    ASSERT_EQ(found, 1) << strerror(errno);
    EXPECT_EQ(account.uid, c.uid);
    EXPECT_EQ(account.gid, c.gid);
    return;
  }
  EXPECT_EQ(found, 0) << "uid " << account.uid << " gid " << account.gid;
  ASSERT_NE(failure.file, nullptr);
  EXPECT_STREQ(failure.file, c.failed_file);
  // The same for each refused row: the entry is found, and it is the id that fails, so the table
  // needs no columns for fault and errno.
  EXPECT_EQ(failure.fault, kb_account_fault::bad_id);
  EXPECT_EQ(errno, ERANGE);
}

// The largest id taken is 4294967294; 4294967295 equals -1 in 32 bits and is refused. 4294967296
// still has ten digits and fails by its value, while 18446744073709551617, which would wrap to 1
// in 64 bits, fails by its length. "-1" and "0x10" stop at the first character that is no digit.
// In "sonorel:x:42" the uid is good but the gid field is absent. The name must match whole, so
// sonorelx is passed over.
INSTANTIATE_TEST_SUITE_P(
    Images, KbAccountIds,
    testing::Values(
        Entries{"LargestUid", "sonorel:x:4294967294:7::/:/bin/false\n", nullptr,
                nullptr, 4294967294u, 7},
        Entries{"CommentsAndOthersFirst",
                "# sonorel:x:1:1::/:/bin/false\n\nsonorelx:x:2:2::/:/\n"
                "sonorel:x:42:43::/:/bin/false\n",
                nullptr, nullptr, 42, 43},
        Entries{"GroupFromGroupFile", "sonorel:x:42:43::/:/bin/false\n",
                "staff:x:4444:sonorel\n", nullptr, 42, 4444},
        Entries{"UidMinusOneAsUnsigned",
                "sonorel:x:4294967295:7::/:/bin/false\n", nullptr, "etc/passwd",
                0, 0},
        Entries{"UidMinusOne", "sonorel:x:-1:7::/:/bin/false\n", nullptr,
                "etc/passwd", 0, 0},
        Entries{"UidPast32Bits", "sonorel:x:4294967296:7::/:/bin/false\n",
                nullptr, "etc/passwd", 0, 0},
        Entries{"UidPast64Bits",
                "sonorel:x:18446744073709551617:7::/:/bin/false\n", nullptr,
                "etc/passwd", 0, 0},
        Entries{"UidEmpty", "sonorel:x::7::/:/bin/false\n", nullptr,
                "etc/passwd", 0, 0},
        Entries{"UidNotDecimal", "sonorel:x:0x10:7::/:/bin/false\n", nullptr,
                "etc/passwd", 0, 0},
        Entries{"GidMinusOneInPasswd",
                "sonorel:x:42:4294967295::/:/bin/false\n", nullptr,
                "etc/passwd", 0, 0},
        Entries{"GidMinusOneInGroup", "sonorel:x:42:43::/:/bin/false\n",
                "staff:x:4294967295:\n", "etc/group", 0, 0},
        Entries{"GidMinusOneInGroupText", "sonorel:x:42:43::/:/bin/false\n",
                "staff:x:-1:\n", "etc/group", 0, 0},
        Entries{"TooFewFields", "sonorel:x:42\n", nullptr, "etc/passwd", 0, 0},
        // The C library skips an entry it cannot read: the next one of the
        // same name must not decide in its place.
        Entries{"FirstEntryDecides",
                "sonorel:x:-1:7::/:/bin/false\nsonorel:x:0:0::/:/bin/sh\n",
                nullptr, "etc/passwd", 0, 0}),
    [](const testing::TestParamInfo<Entries> &info) {
      return std::string(info.param.name);
    });

} // namespace
