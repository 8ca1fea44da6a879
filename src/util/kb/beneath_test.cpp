// A folder that stands for "/": what the tree's links name stays below it,
// and the account comes from its own files.
#include <cerrno>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/tree.hpp"
#include "util/kb/account.hpp"
#include "util/kb/fd.hpp"
#include "util/kb/resolve.hpp"

namespace {

// `top` is the folder that stands for "/", and `folder`, two levels below it, is where the links
// under test are opened from. Links can thus climb to the root and try to go past it.
class Beneath : public testing::Test {
protected:
  void SetUp() override {
    tree.write("root/x-file", "inside");
    tree.mkdir("root/a/b");
    top.reset(open(tree.path("root").c_str(), O_RDONLY | O_DIRECTORY));
    folder.reset(open(tree.path("root/a/b").c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(top && folder);
  }
  // `target` is stored as written, so "/x-file" stays absolute; `name` counts from the temporary
  // tree and needs its "root/" prefix.
  void link(const char *target, const char *name) {
    ASSERT_EQ(symlink(target, tree.path(name).c_str()), 0);
  }
  // What `name` in root/a/b opens to, resolved with `root`.
  std::string opened(const char *name, int root) {
    // A negative `root` picks the host's "/". Content and errno both come back as text, so a
    // single comparison covers success and failure.
    unique_fd fd(kb_open_at(folder.get(), name, O_RDONLY,
                            root < 0 ? kb_root::host() : kb_root::at(root)));
    if (!fd)
      return "errno " + std::to_string(errno);
    char text[64];
    const ssize_t got = read(fd.get(), text, sizeof text);
    return std::string(text, got > 0 ? static_cast<std::size_t>(got) : 0);
  }

  // Declared before the descriptors, so it is destroyed after they are closed.
  TempTree tree;
  unique_fd top, folder;
};

TEST_F(Beneath, AnAbsoluteLinkStaysBelowTheRoot) {
  link("/x-file", "root/a/b/abs");
  EXPECT_EQ(opened("abs", top.get()), "inside");
  EXPECT_EQ(opened("abs", -1), "errno " + std::to_string(ENOENT))
      << "without a root the host's /x-file is meant";
}

TEST_F(Beneath, DotDotStopsAtTheRoot) {
  // Two of the six steps up from a/b reach the root; the other four must stay there for x-file to
  // be found.
  link("../../../../../../x-file", "root/a/b/up");
  EXPECT_EQ(opened("up", top.get()), "inside");
  link("/../../a/../x-file", "root/a/b/abs-up");
  EXPECT_EQ(opened("abs-up", top.get()), "inside");
}

TEST_F(Beneath, TheWayToTheTreeFollowsEveryLinkBelowTheRoot) {
  tree.mkdir("root/data/sonorel");
  // Makes /etc/sonorel lead to root/data/sonorel. Comparing inodes shows that the folder opened is
  // that very one.
  link("/data", "root/etc");
  unique_fd fd(kb_open_beneath(top.get(), "/etc/sonorel",
                               O_RDONLY | O_DIRECTORY, top.get()));
  ASSERT_TRUE(fd) << strerror(errno);
  struct stat opened_status, expected;
  ASSERT_EQ(fstat(fd.get(), &opened_status), 0);
  ASSERT_EQ(stat(tree.path("root/data/sonorel").c_str(), &expected), 0);
  EXPECT_EQ(opened_status.st_ino, expected.st_ino);
}

TEST_F(Beneath, TheAccountComesFromTheRootsOwnFiles) {
  // The owner's gid 4343 and the group's 4444 differ, so the result tells which file it came from.
  tree.write("root/image-etc/passwd",
             "root:x:0:0::/root:/bin/sh\nsonorel:x:4242:4343::/:/bin/false\n");
  tree.write("root/image-etc/group", "root:x:0:\nstaff:x:4444:\n");
  link("/image-etc", "root/etc"); // absolute: below the root
  kb_account account{};
  kb_account_failure failure;
  ASSERT_EQ(kb_look_up_account_beneath(top.get(), "sonorel", nullptr, &account,
                                       &failure),
            1)
      << strerror(errno);
  EXPECT_EQ(account.uid, 4242u);
  EXPECT_EQ(account.gid, 4343u);
  ASSERT_EQ(kb_look_up_account_beneath(top.get(), "sonorel", "staff", &account,
                                       &failure),
            1);
  EXPECT_EQ(account.gid, 4444u);
  // `account` still holds the ids found before, so only the result, errno and `failure` are
  // checked from here.
  errno = 0;
  EXPECT_EQ(kb_look_up_account_beneath(top.get(), "nobody-here", nullptr,
                                       &account, &failure),
            0);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_STREQ(failure.file, "etc/passwd");
  EXPECT_EQ(failure.fault, kb_account_fault::unknown);
}

// The fixture makes no etc folder. A missing file and a missing entry both give ENOENT, so only
// the fault tells them apart.
TEST_F(Beneath, NoAccountFilesIsNoAccount) {
  kb_account account{};
  kb_account_failure failure;
  errno = 0;
  EXPECT_EQ(kb_look_up_account_beneath(top.get(), "root", nullptr, &account,
                                       &failure),
            0)
      << "not the host's root";
  EXPECT_EQ(errno, ENOENT);
  EXPECT_STREQ(failure.file, "etc/passwd");
  EXPECT_EQ(failure.fault, kb_account_fault::error) << "no file, not no entry";
}

} // namespace
