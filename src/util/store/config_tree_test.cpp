#include "util/store/config_tree.hpp"

#include <chrono>
#include <string>

#include <fcntl.h>
#include <sys/resource.h>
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
  // The child writes its byte only once it holds the lock, so the parent's own attempt below is
  // sure to start behind it.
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
    // _exit runs no destructors, so the lock goes only when the kernel closes the child's
    // descriptors, after the rename has returned. The parent therefore can't get the lock and
    // still find the folder in place.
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
  // The first path lacks only the folder itself, the second its parent too, which open_config_tree
  // answers by returning early with `parent` empty.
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
  // The held path stays the configured one, while the descriptor reaches the files of the link's
  // target.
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
  // flock belongs to the open file description, and each call opens the lock file anew, so
  // `second` is shut out even within one process.
  ASSERT_TRUE(open_config_tree(where, &first));
  config_tree second;
  StdoutCapture out;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(open_config_tree(where, &second));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(out.text(), "<3> Failed to lock " + where.lock +
                            ": still held by another run after 0.3 s\n");
  // The lower bound is exact, as polling gives up only once the deadline has passed; the upper one
  // leaves slack for a busy machine.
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

// Staging 100 documents into the tree's folder, settling when full, under
// a hard limit of 64 descriptors of which `inherited` more are taken by
// the caller; 0 when all are staged and committed.
int stage_under_limit(const target &where, int inherited) {
  const rlimit limit{64, 64};
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
    return 2;
  for (int i = 0; i < inherited; ++i)
    if (open("/dev/null", O_RDONLY) < 0)
      return 3;
  config_tree tree;
  if (!open_config_tree(where, &tree))
    return 4;
  size_commit_window(&tree);
  const kb_account me{geteuid(), getegid()};
  for (int i = 0; i < 100; ++i) {
    const std::string name = "d" + std::to_string(i) + ".json";
    if (tree.group.full() && !tree.group.settle())
      return 5;
    if (!tree.group.stage(tree.root, name.c_str(), name, "{}", 2, 0640, me,
                          store_owner::conf))
      return 6;
  }
  commit_group::failure failed;
  return tree.group.commit(&failed) ? 0 : 7;
}

// The window is half of what the limit leaves: descriptors the caller
// passed on to the run (a service manager's, a shell's) fit in the rest.
TEST(ConfigTree, WindowLeavesRoomForInheritedDescriptors) {
  TempTree tree;
  tree.write("sonorel/conf.json", "{}");
  const target where = test_target(tree);
  std::fflush(stdout);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0)
    _exit(stage_under_limit(where, 20));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "6: a stage failed (EMFILE)";
  EXPECT_EQ(list_folder(where.folder).size(), 101u);
}

} // namespace
