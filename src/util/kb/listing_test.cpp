/*
 * Runs folder listing, the callback walk and the temporary names against real folders built in a
 * TempTree. Most listing cases go through list_at, which opens the folder, lists it and closes it
 * again; the caller then hands the raw list to a ListPtr and compares the copies names_of makes.
 * Where the descriptor itself matters, a case opens its own: to list twice through one, to pass a
 * bad one, or to sweep without listing. The sweep case compares the folder's contents afterwards
 * as well, since a listing by suffix would not show what was removed or kept.
 */
#include "util/kb/listing.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/tree.hpp"
#include "util/kb/fd.hpp"
#include "util/kb/owned.hpp"
#include "util/kb/resolve.hpp"

namespace {

// Copies each name into a string of its own, so the result stays valid after the list is freed.
std::vector<std::string> names_of(const kb_list *list) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < kb_list_size(list); ++i) {
    const char *name = nullptr;
    EXPECT_TRUE(kb_list_get(list, i, &name));
    names.emplace_back(name);
  }
  return names;
}

// Lists `folder` as the steps do: through a descriptor held open.
int list_at(const std::string &folder, kb_list **list) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return 0;
  const int ok = kb_get_files_in_folder_at(
      fd, ".json", list, kb_sweep::temp_files, kb_root::host());
  // close() may change errno, so the listing's value is kept across it for a caller that looks at
  // why the call failed.
  const int saved = errno;
  close(fd);
  errno = saved;
  return ok;
}

TEST(KbListing, RegularFilesWithSuffixSortedByByteOrder) {
  TempTree tree;
  for (const char *name : {"b.json", "a.json", "Z.json", ".h.json", "a.json~",
                           "notes.txt", "json"})
    tree.write("f/" + std::string(name), "{}");
  tree.mkdir("f/dir.json");
  ASSERT_EQ(symlink("a.json", tree.path("f/link.json").c_str()), 0);
  ASSERT_EQ(symlink("missing", tree.path("f/dangling.json").c_str()), 0);
  ASSERT_EQ(symlink("dir.json", tree.path("f/dirlink.json").c_str()), 0);
  // Looping links are skipped like dangling ones, not a failed listing.
  ASSERT_EQ(symlink("loop.json", tree.path("f/loop.json").c_str()), 0);
  // These two point at each other, so neither ever reaches a file: the resolver gives up with
  // ELOOP once it has followed more than 40 links.
  ASSERT_EQ(symlink("pong.json", tree.path("f/ping.json").c_str()), 0);
  ASSERT_EQ(symlink("ping.json", tree.path("f/pong.json").c_str()), 0);

  kb_list *raw = nullptr;
  ASSERT_TRUE(list_at(tree.path("f"), &raw));
  ListPtr list(raw);
  // Byte order puts "." (0x2E) before "Z" (0x5A) before "a" (0x61). The link to a regular file
  // appears under its own name, not its target's.
  EXPECT_EQ(names_of(list.get()),
            (std::vector<std::string>{".h.json", "Z.json", "a.json", "b.json",
                                      "link.json"}));
  // Starts non-null so that the check for null proves the call stored it. Five names take indexes
  // 0 to 4, so 5 is the first past the end.
  const char *past_end = "sentinel";
  EXPECT_FALSE(kb_list_get(list.get(), 5, &past_end));
  EXPECT_EQ(past_end, nullptr);
}

// A second listing through the same descriptor starts from the beginning
// again, although duplicates share the read offset.
TEST(KbListing, EachListingStartsFromTheFirstEntry) {
  TempTree tree;
  tree.write("f/a.json", "{}");
  tree.write("f/b.json", "{}");
  const int fd = open(tree.path("f").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (int pass = 0; pass < 2; ++pass) {
    kb_list *raw = nullptr;
    ASSERT_TRUE(kb_get_files_in_folder_at(
        fd, ".json", &raw, kb_sweep::temp_files, kb_root::host()));
    // Frees this pass's list before the next pass, which starts with a null handle again.
    ListPtr list(raw);
    EXPECT_EQ(names_of(list.get()),
              (std::vector<std::string>{"a.json", "b.json"}))
        << "pass " << pass;
  }
  close(fd);
}

TEST(KbListing, FailureSetsErrnoAndLeavesHandleNull) {
  kb_list *list = nullptr;
  // Cleared first, so that EBADF can only come from the call below.
  errno = 0;
  EXPECT_FALSE(kb_get_files_in_folder_at(
      -1, ".json", &list, kb_sweep::temp_files, kb_root::host()));
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(list, nullptr);
}

// A link that another account owns is not followed, wherever it points;
// changing a link's owner needs root.
TEST(KbListing, LinksOfOtherAccountsAreNotRegularFiles) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "giving a link another owner needs root";
  }
  TempTree tree;
  tree.write("f/a.json", "{}");
  for (const char *name : {"own.json", "foreign.json"})
    ASSERT_EQ(symlink("a.json", tree.path("f/" + std::string(name)).c_str()),
              0);
  // lchown changes the link itself and leaves a.json with its owner, so only the link's owner can
  // be the reason for a refusal.
  ASSERT_EQ(lchown(tree.path("f/foreign.json").c_str(), 4242, 4242), 0);
  // Own, but the way on leads through the foreign one.
  ASSERT_EQ(symlink("foreign.json", tree.path("f/chain.json").c_str()), 0);

  kb_list *raw = nullptr;
  ASSERT_TRUE(list_at(tree.path("f"), &raw));
  ListPtr list(raw);
  // chain.json passes the owner check on its first hop and is refused on the second, at
  // foreign.json.
  EXPECT_EQ(names_of(list.get()),
            (std::vector<std::string>{"a.json", "own.json"}));

  // The listing only leaves a refused link out; opening the names directly shows the reason,
  // EACCES.
  const int folder = open(tree.path("f").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(folder, 0);
  const int own =
      kb_open_at(folder, "own.json", O_RDONLY | O_CLOEXEC, kb_root::host());
  EXPECT_GE(own, 0) << strerror(errno);
  errno = 0;
  EXPECT_EQ(
      kb_open_at(folder, "foreign.json", O_RDONLY | O_CLOEXEC, kb_root::host()),
      -1);
  EXPECT_EQ(errno, EACCES);
  close(own);
  close(folder);
}

// What record keeps between calls, passed through the `user` pointer. The default fail_at matches
// no index that occurs, so such a walk runs to the end.
struct Walk {
  std::vector<std::string> seen;
  std::size_t fail_at = SIZE_MAX;
};

// Notes the element before deciding, so the one that fails is in `seen` too.
int record(const kb_list *, const char *element, std::size_t index,
           void *user) {
  auto *walk = static_cast<Walk *>(user);
  walk->seen.emplace_back(element);
  return index == walk->fail_at ? 0 : 1;
}

TEST(KbWalk, StopsAtFirstFailureAndNullListSucceeds) {
  TempTree tree;
  for (const char *name : {"a.json", "b.json", "c.json"})
    tree.write(std::string("f/") + name, "{}");
  kb_list *raw = nullptr;
  ASSERT_TRUE(list_at(tree.path("f"), &raw));
  ListPtr list(raw);

  Walk all;
  EXPECT_TRUE(kb_list_for_each(list.get(), record, &all));
  EXPECT_EQ(all.seen, (std::vector<std::string>{"a.json", "b.json", "c.json"}));

  Walk stopped;
  // Index 0 succeeds, index 1 is noted and fails, and c.json is never visited.
  stopped.fail_at = 1;
  EXPECT_FALSE(kb_list_for_each(list.get(), record, &stopped));
  EXPECT_EQ(stopped.seen, (std::vector<std::string>{"a.json", "b.json"}));

  Walk none;
  EXPECT_TRUE(kb_list_for_each(nullptr, record, &none));
  EXPECT_TRUE(none.seen.empty());
}

TEST(KbTempName, FitsAndIsRecognised) {
  // With ".json" this makes 255 bytes. The dots, digits and ending take 1 + 1 + 16 + 6 = 24, so at
  // most 231 bytes of the name can stay.
  const std::string long_name(250, 'n');
  for (const std::string &name :
       {std::string("a.json"), std::string("conf.json"), long_name + ".json"}) {
    const std::string temp = kb_temp_name(name.c_str(), 0x0123456789abcdefULL);
    EXPECT_LE(temp.size(), 255u) << name;
    EXPECT_EQ(temp[0], '.');
    EXPECT_NE(temp.substr(temp.size() - 5), ".json");
    EXPECT_TRUE(kb_is_temp_name(temp.c_str())) << temp;
  }
  EXPECT_EQ(kb_temp_name("a.json", 0x1f), ".a.json.000000000000001f.kbtmp");
}

// The sweep deletes by this form, so a near miss that was recognised would cost somebody a file.
TEST(KbTempName, NothingElseLooksLikeOne) {
  for (const char *name : {
           "a.json",
           "a.json.000000000000001f.kbtmp",   // no leading dot
           "..000000000000001f.kbtmp",        // no document name
           ".a.json.00000000000001f.kbtmp",   // fifteen digits
           ".a.json.0000000000000001f.kbtmp", // seventeen
           ".a.json.000000000000001F.kbtmp",  // upper case
           ".a.json000000000000001f.kbtmp",   // no dot before the digits
           ".a.json.000000000000001f.kbtmp.json",
           ".notes.kbtmp.backup", // a user's file
           ".a.json.kbtmp.Ab12Cd",
       })
    EXPECT_FALSE(kb_is_temp_name(name)) << name;
}

// Listing a folder sweeps what an interrupted store left there, and only
// that: regular files named as temporary files are.
TEST(KbListing, SweepsLeftoverTemporaryFilesOnly) {
  TempTree tree;
  const std::string leftover = kb_temp_name("a.json", 7);
  const std::string folder_like = kb_temp_name("d.json", 8);
  const std::string link_like = kb_temp_name("l.json", 9);
  tree.write("f/a.json", "{}");
  tree.write("f/" + leftover, "{\"torn\": ");
  tree.write("f/.notes.kbtmp.backup", "kept");
  tree.mkdir("f/" + folder_like);
  // Points at a regular file, so a sweep that judged the target instead of the link would remove
  // it.
  ASSERT_EQ(symlink("a.json", tree.path("f/" + link_like).c_str()), 0);
  kb_list *raw = nullptr;
  ASSERT_TRUE(list_at(tree.path("f"), &raw));
  ListPtr list(raw);
  EXPECT_EQ(names_of(list.get()), std::vector<std::string>{"a.json"});
  std::vector<std::string> kept{".notes.kbtmp.backup", "a.json", folder_like,
                                link_like};
  // The names above are not in byte order: ".d.json" and ".l.json" sort before ".notes".
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(list_folder(tree.path("f")), kept);

  // The listing removed the first leftover, so a new one is needed to show that the sweep alone
  // does the same.
  tree.write("f/" + leftover, "{");
  const int fd = open(tree.path("f").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(kb_remove_temp_files_at(fd));
  close(fd);
  EXPECT_EQ(list_folder(tree.path("f")), kept);
}

} // namespace
