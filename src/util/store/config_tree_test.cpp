#include "util/store/config_tree.hpp"

#include <chrono>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/capture.hpp"
#include "support/tree.hpp"

namespace {

// A second run waits for the first; when the first has moved the folder
// aside meanwhile, the second finds no configuration folder.
TEST(ConfigTree, SecondRunWaitsForTheFirstAndSeesItsMove) {
  TempTree tree;
  tree.write("sonorel/conf.json", "{}");
  const target where = test_target(tree);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t first = fork();
  ASSERT_GE(first, 0);
  if (first == 0) {
    config_tree held;
    if (!open_config_tree(where, &held) || !held.root)
      _exit(1);
    (void)!write(ready[1], "x", 1);
    usleep(300 * 1000);
    _exit(rename(where.folder.c_str(), (where.folder + ".old").c_str()) == 0
              ? 0
              : 2);
  }
  char byte;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  config_tree second;
  ASSERT_TRUE(open_config_tree(where, &second));
  EXPECT_TRUE(exists(where.folder + ".old")) << "did not wait for the lock";
  EXPECT_FALSE(second.root);
  int status = -1;
  ASSERT_EQ(waitpid(first, &status, 0), first);
  EXPECT_EQ(status, 0);
  close(ready[0]);
  close(ready[1]);
}

TEST(ConfigTree, MissingFolderIsNoError) {
  TempTree tree;
  for (const std::string &folder :
       {tree.path("sonorel"), tree.path("gone/sonorel")}) {
    const target where{folder, current_user(), tree.path("lock")};
    config_tree opened;
    StdoutCapture out;
    EXPECT_TRUE(open_config_tree(where, &opened)) << folder;
    EXPECT_FALSE(opened.root);
    EXPECT_EQ(out.text(), "");
  }
}

TEST(ConfigTree, FolderThatIsAFileFails) {
  TempTree tree;
  tree.write("sonorel", "a plain file");
  const target where = test_target(tree);
  config_tree opened;
  StdoutCapture out;
  EXPECT_FALSE(open_config_tree(where, &opened));
  EXPECT_EQ(out.text(), "<3> Failed to open folder " + where.folder +
                            ": Not a directory\n");
}

// An administrator's symlink at the folder's path is followed once.
TEST(ConfigTree, SymlinkedFolderIsFollowed) {
  TempTree tree;
  tree.write("real/conf.json", "{}");
  ASSERT_EQ(symlink(tree.path("real").c_str(), tree.path("sonorel").c_str()),
            0);
  const target where = test_target(tree);
  config_tree opened;
  ASSERT_TRUE(open_config_tree(where, &opened));
  ASSERT_TRUE(opened.root);
  EXPECT_EQ(opened.root.path, where.folder);
  EXPECT_EQ(faccessat(opened.root.fd.get(), "conf.json", F_OK, 0), 0);
}

// The wait for a run that holds the lock is bounded: past it the run fails
// with a line naming the lock, before anything is opened.
TEST(ConfigTree, LockHeldLongerThanTheWaitFails) {
  TempTree tree;
  tree.write("sonorel/conf.json", "{}");
  target where = test_target(tree);
  where.lock_wait = std::chrono::milliseconds(300);
  config_tree first;
  ASSERT_TRUE(open_config_tree(where, &first));
  config_tree second;
  StdoutCapture out;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(open_config_tree(where, &second));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(out.text(), "<3> Failed to lock " + where.lock +
                            ": still held by another run after 0.3 s\n");
  EXPECT_GE(waited, where.lock_wait);
  EXPECT_LT(waited, where.lock_wait + std::chrono::seconds(2));
  EXPECT_FALSE(second.root);
}

// The lock file is the tool's own: made private, and one that another may
// open, or a link, is refused rather than used.
TEST(ConfigTree, LockFileIsPrivate) {
  TempTree tree;
  tree.write("sonorel/conf.json", "{}");
  const target where = test_target(tree);
  {
    config_tree opened;
    ASSERT_TRUE(open_config_tree(where, &opened));
    EXPECT_EQ(stat_of(where.lock).st_mode & 07777, 0600u);
  }
  struct Case {
    const char *name;
    void (*make)(const std::string &lock, const std::string &other);
    const char *cause;
  } cases[] = {
      {"Readable",
       [](const std::string &lock, const std::string &) {
         ASSERT_EQ(chmod(lock.c_str(), 0644), 0);
       },
       "Operation not permitted"},
      {"GroupReadable",
       [](const std::string &lock, const std::string &) {
         ASSERT_EQ(chmod(lock.c_str(), 0640), 0);
       },
       "Operation not permitted"},
      {"SecondName",
       [](const std::string &lock, const std::string &other) {
         ASSERT_EQ(unlink(other.c_str()), 0);
         ASSERT_EQ(link(lock.c_str(), other.c_str()), 0);
       },
       "Operation not permitted"},
      {"AnothersFile",
       [](const std::string &lock, const std::string &) {
         ASSERT_EQ(chown(lock.c_str(), 4242, 4242), 0);
       },
       "Operation not permitted"},
      {"Link",
       [](const std::string &lock, const std::string &other) {
         ASSERT_EQ(unlink(lock.c_str()), 0);
         ASSERT_EQ(symlink(other.c_str(), lock.c_str()), 0);
       },
       "Too many levels of symbolic links"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "AnothersFile" && geteuid() != 0)
      continue; // giving a file away needs root
    (void)unlink(where.lock.c_str());
    ASSERT_EQ(close(open(where.lock.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
    tree.write("other", "");
    c.make(where.lock, tree.path("other"));
    config_tree opened;
    StdoutCapture out;
    EXPECT_FALSE(open_config_tree(where, &opened));
    EXPECT_EQ(out.text(),
              "<3> Failed to lock " + where.lock + ": " + c.cause + "\n");
  }
}

} // namespace
