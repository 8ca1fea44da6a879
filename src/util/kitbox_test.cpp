/*
 * Exercises the utility layer on real folders, checking results, errno, file content and what
 * remains in the folder afterwards. Tests that touch files build their own TempTree, and most
 * writes go through write_text, with expect_only then looking for stray temporary files. Failures
 * are provoked for real, by missing names, a folder in the target's place or a mount, instead of
 * being simulated. Tests that change owners or mount something skip themselves unless run as root.
 */
#include "util/kitbox.hpp"

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/tree.hpp"
#include "util/owned.hpp"

namespace {

// Copies each name, so the result can outlive the list. It goes through kb_list_size and
// kb_list_get, which tests both along the way.
std::vector<std::string> names_of(const kb_list *list) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < kb_list_size(list); ++i) {
    const char *name = nullptr;
    EXPECT_TRUE(kb_list_get(list, i, &name));
    names.emplace_back(name);
  }
  return names;
}

TEST(KbListing, RegularFilesWithSuffixSortedByByteOrder) {
  TempTree tree;
  // "a.json~" has the suffix but not at its end, "json" is shorter than the suffix, and ".h.json"
  // shows that hidden files are listed too.
  for (const char *name : {"b.json", "a.json", "Z.json", ".h.json", "a.json~",
                           "notes.txt", "json"})
    tree.write("f/" + std::string(name), "{}");
  tree.mkdir("f/dir.json");
  // Link targets are relative to the folder "f". Only the first leads to a regular file; the other
  // two end at nothing and at a folder, so neither may be listed.
  ASSERT_EQ(symlink("a.json", tree.path("f/link.json").c_str()), 0);
  ASSERT_EQ(symlink("missing", tree.path("f/dangling.json").c_str()), 0);
  ASSERT_EQ(symlink("dir.json", tree.path("f/dirlink.json").c_str()), 0);

  kb_list *raw = nullptr;
  ASSERT_TRUE(kb_get_files_in_folder(tree.path("f").c_str(), ".json", &raw));
  ListPtr list(raw);
  // Byte order puts "." before "Z" and "Z" before "a", whatever the locale.
  EXPECT_EQ(names_of(list.get()),
            (std::vector<std::string>{".h.json", "Z.json", "a.json", "b.json",
                                      "link.json"}));
  // Starts non-null so that the check proves null was stored. With five names listed, index 5 is
  // the first past the end.
  const char *past_end = "sentinel";
  EXPECT_FALSE(kb_list_get(list.get(), 5, &past_end));
  EXPECT_EQ(past_end, nullptr);
}

TEST(KbListing, FailuresSetErrnoAndLeaveHandleNull) {
  TempTree tree;
  tree.write("plain", "");
  struct Case {
    std::string folder;
    int error;
  } cases[] = {{tree.path("missing"), ENOENT}, {tree.path("plain"), ENOTDIR}};
  for (const Case &c : cases) {
    kb_list *list = nullptr;
    // Cleared so that the value checked below must come from this call and not from the case
    // before.
    errno = 0;
    EXPECT_FALSE(kb_get_files_in_folder(c.folder.c_str(), ".json", &list));
    EXPECT_EQ(errno, c.error) << c.folder;
    EXPECT_EQ(list, nullptr);
  }
  // Passes when it simply returns.
  kb_list_free(nullptr);
}

TEST(KbStrExtract, StripsPrefixAndSuffixWherePresent) {
  // The rows cover a name equal to the suffix, a suffix in the middle, a name as long as the
  // suffix but different ("x.jso"), a prefix that is absent, and an empty name.
  struct Case {
    const char *name, *prefix, *suffix, *expected;
  } cases[] = {
      {"a.json", "", ".json", "a"},
      {".json", "", ".json", ""},
      {"a.json.bak", "", ".json", "a.json.bak"},
      {"x.jso", "", ".json", "x.jso"},
      {"pre-x.json", "pre-", ".json", "x"},
      {"x.json", "pre-", ".json", "x"},
      {"", "", ".json", ""},
  };
  for (const Case &c : cases) {
    CharPtr got(kb_str_extract(c.name, c.prefix, c.suffix));
    // A fully stripped name must come back as an empty string, since null is reserved for running
    // out of memory.
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got.get(), c.expected) << c.name;
  }
}

// State passed to `record` through the `user` pointer. The default `fail_at` is an index no list
// reaches, so every call succeeds unless a test sets it.
struct Walk {
  std::vector<std::string> seen;
  std::size_t fail_at = SIZE_MAX;
};

int record(const kb_list *, const char *element, std::size_t index,
           void *user) {
  auto *walk = static_cast<Walk *>(user);
  // Stored before the result is decided, so the element that fails is also in `seen`.
  walk->seen.emplace_back(element);
  return index == walk->fail_at ? 0 : 1;
}

TEST(KbWalk, StopsAtFirstFailureAndNullListSucceeds) {
  TempTree tree;
  for (const char *name : {"a.json", "b.json", "c.json"})
    tree.write(std::string("f/") + name, "{}");
  kb_list *raw = nullptr;
  ASSERT_TRUE(kb_get_files_in_folder(tree.path("f").c_str(), ".json", &raw));
  ListPtr list(raw);

  Walk all;
  EXPECT_TRUE(kb_list_for_each(list.get(), record, &all));
  EXPECT_EQ(all.seen, (std::vector<std::string>{"a.json", "b.json", "c.json"}));

  Walk stopped;
  // Failing at index 1 means "a.json" and "b.json" are visited and "c.json" never is.
  stopped.fail_at = 1;
  EXPECT_FALSE(kb_list_for_each(list.get(), record, &stopped));
  EXPECT_EQ(stopped.seen, (std::vector<std::string>{"a.json", "b.json"}));

  Walk none;
  EXPECT_TRUE(kb_list_for_each(nullptr, record, &none));
  EXPECT_TRUE(none.seen.empty());
}

// Passes the size explicitly, so text with a null byte inside is written whole. Returns the raw
// result and leaves errno for the caller to check.
int write_text(const std::string &path, const std::string &text,
               const char *owner, const char *group = nullptr) {
  return kb_write_file_with_sync_owner(path.c_str(), text.data(), text.size(),
                                       0640, owner, group);
}

// Only the target itself may remain: no temporary file of any name.
void expect_only(const TempTree &tree, std::vector<std::string> names) {
  EXPECT_EQ(list_folder(tree.path("f")), names);
}

TEST(KbWrite, ContentIsExactAndModeIgnoresUmask) {
  // The null byte is the 13th of 17. The explicit length keeps it and the "tail" behind it, so
  // code that treated the data as a C string would be caught.
  const std::string text("{\n  \"a\": 1\n}\0tail", 17);
  // Mask 0777 would strip every permission bit from a newly created file, so 0640 can only result
  // from setting the mode explicitly.
  for (mode_t mask : {0000, 0077, 0777}) {
    TempTree tree;
    // Longer than the 17 new bytes, so any remainder of the old content would show.
    tree.write("f/doc.json", "earlier content that is longer");
    mode_t saved = umask(mask);
    int ok = write_text(tree.path("f/doc.json"), text, current_user().c_str());
    // The umask belongs to the whole process, and a failed ASSERT leaves the test at once, so it
    // is restored before anything is asserted.
    umask(saved);
    ASSERT_TRUE(ok) << "umask " << mask;
    EXPECT_EQ(read_file(tree.path("f/doc.json")), text);
    // 07777 drops the file type and keeps the permission and special bits.
    EXPECT_EQ(stat_of(tree.path("f/doc.json")).st_mode & 07777, 0640u);
    expect_only(tree, {"doc.json"});
  }
}

TEST(KbWrite, CreatesMissingFileAndWritesEmptyText) {
  TempTree tree;
  tree.mkdir("f");
  // With length zero the write loop never runs, yet the file must still be created and renamed
  // into place.
  ASSERT_TRUE(write_text(tree.path("f/new.json"), "", current_user().c_str()));
  EXPECT_EQ(read_file(tree.path("f/new.json")), "");
  expect_only(tree, {"new.json"});
}

// The owner's primary group unless a group is named. Lookups are remembered
// between writes; each write must still get the account and group it names,
// in whatever order they come.
TEST(KbWrite, OwnerAndGroupOfEachWrite) {
  if (geteuid() != 0)
    GTEST_SKIP() << "changing the owner needs root";
  const passwd *nobody = getpwnam("nobody");
  const group *other = getgrnam("adm");
  ASSERT_NE(nobody, nullptr);
  ASSERT_NE(other, nullptr);
  // Copied out at once, because later lookups may reuse the storage that getpwnam and getgrnam
  // return.
  const uid_t nobody_uid = nobody->pw_uid;
  const gid_t nobody_gid = nobody->pw_gid, adm_gid = other->gr_gid;
  struct write_case {
    const char *owner, *group;
    uid_t uid;
    gid_t gid;
  };
  // The order is the test. The second row repeats the first and can be answered from memory; the
  // others each change the owner, the group or both. The fifth differs from the fourth only in
  // naming no group, so "adm" must not carry over.
  const write_case cases[] = {
      {"nobody", nullptr, nobody_uid, nobody_gid},
      {"nobody", nullptr, nobody_uid, nobody_gid},
      {"root", nullptr, 0, 0},
      {"nobody", "adm", nobody_uid, adm_gid},
      {"nobody", nullptr, nobody_uid, nobody_gid},
      {"root", "adm", 0, adm_gid},
  };
  TempTree tree;
  tree.mkdir("f");
  for (const write_case &write : cases) {
    // Also serves as the file's content, so the text left at the end tells which write was the
    // last to succeed.
    std::string label = std::string(write.owner) + ":" +
                        (write.group != nullptr ? write.group : "(primary)");
    ASSERT_TRUE(
        write_text(tree.path("f/doc.json"), label, write.owner, write.group))
        << label;
    struct stat status = stat_of(tree.path("f/doc.json"));
    EXPECT_EQ(status.st_uid, write.uid) << label;
    EXPECT_EQ(status.st_gid, write.gid) << label;
  }
  // A name that does not exist is never answered from what was remembered.
  errno = 0;
  EXPECT_FALSE(write_text(tree.path("f/doc.json"), "x", "no-such-user-xyz"));
  EXPECT_EQ(errno, ENOENT);
  // The owner matches the remembered entry and only the group differs, so a comparison by owner
  // alone would wrongly succeed.
  EXPECT_FALSE(
      write_text(tree.path("f/doc.json"), "x", "root", "no-such-group-xyz"));
  // Both failures happen during the lookup, so the last row's text is still there.
  EXPECT_EQ(read_file(tree.path("f/doc.json")), "root:adm");
}

struct BigGroupWrite {
  std::string group_file, path;
};

// The group database is swapped for one whose entry needs far more room than
// the lookup's first buffer.
int write_with_big_group(void *context) {
  auto *write = static_cast<BigGroupWrite *>(context);
  // Each early return has its own number, so the test's single comparison with 0 still tells which
  // step failed.
  if (mount(write->group_file.c_str(), "/etc/group", nullptr, MS_BIND,
            nullptr) != 0)
    return 2;
  // Confirms that the swapped database is in use before the write is tried, and supplies the gid
  // to expect.
  const group *big = getgrnam("biggroup");
  if (big == nullptr)
    return 3;
  const gid_t gid = big->gr_gid;
  if (!write_text(write->path, "x", "root", "biggroup"))
    return 1;
  return stat_of(write->path).st_gid == gid ? 0 : 4;
}

TEST(KbWrite, GroupWithManyMembers) {
  if (geteuid() != 0)
    GTEST_SKIP() << "mount namespaces need root";
  TempTree tree;
  std::string members;
  // The member list comes to about 229,000 characters, far beyond the 16384 bytes used when the
  // system gives no hint, so the lookup has to grow its buffer repeatedly.
  for (int i = 0; i < 20000; ++i)
    members += (i ? ",member" : "member") + std::to_string(i);
  tree.write("group",
             read_file("/etc/group") + "biggroup:x:64123:" + members + "\n");
  tree.mkdir("f");
  BigGroupWrite write{tree.path("group"), tree.path("f/doc.json")};
  EXPECT_EQ(in_private_mounts({}, write_with_big_group, &write), 0)
      << "1: the write failed, 2-3: no such group, 4: wrong group";
}

TEST(KbWrite, SymlinkIsReplacedNotFollowed) {
  TempTree tree;
  tree.write("f/real.json", "linked content");
  ASSERT_EQ(symlink("real.json", tree.path("f/doc.json").c_str()), 0);
  ASSERT_TRUE(
      write_text(tree.path("f/doc.json"), "new", current_user().c_str()));
  // The rename acts on the link's own name: "doc.json" becomes a file of its own, and "real.json"
  // keeps its text because nothing was written through the link.
  EXPECT_TRUE(S_ISREG(stat_of(tree.path("f/doc.json")).st_mode));
  EXPECT_EQ(read_file(tree.path("f/doc.json")), "new");
  EXPECT_EQ(read_file(tree.path("f/real.json")), "linked content");
  expect_only(tree, {"doc.json", "real.json"});
}

TEST(KbWrite, MissingUserFailsBeforeCreatingAnything) {
  TempTree tree;
  tree.write("f/doc.json", "old");
  errno = 0;
  EXPECT_FALSE(write_text(tree.path("f/doc.json"), "new", "no-such-user-xyz"));
  EXPECT_EQ(errno, ENOENT);
  // Here the user exists and only the group is missing, so the second lookup is the one that
  // fails. It too runs before a temporary file is made.
  EXPECT_FALSE(write_text(tree.path("f/doc.json"), "new",
                          current_user().c_str(), "no-such-group-xyz"));
  EXPECT_EQ(read_file(tree.path("f/doc.json")), "old");
  expect_only(tree, {"doc.json"});
}

TEST(KbWrite, MissingFolderFails) {
  TempTree tree;
  errno = 0;
  // The user is a real one, so ENOENT must come from the missing folder and not from the account
  // lookup. It also shows that a write does not create folders.
  EXPECT_FALSE(
      write_text(tree.path("gone/doc.json"), "x", current_user().c_str()));
  EXPECT_EQ(errno, ENOENT);
}

// Carries the arguments through the `context` pointer, as the callback takes nothing else.
struct ReadOnlyWrite {
  std::string path, user;
};

int write_expecting_erofs(void *context) {
  auto *write = static_cast<ReadOnlyWrite *>(context);
  errno = 0;
  int ok = write_text(write->path, "new", write->user.c_str());
  // Checks errno as well as the result, so a write that failed for some other reason does not
  // pass.
  return ok == 0 && errno == EROFS ? 0 : 1;
}

// Root ignores file modes, so a read-only mount makes the failure real.
TEST(KbWrite, ReadOnlyFolderFailsAndKeepsTarget) {
  if (geteuid() != 0)
    GTEST_SKIP() << "mount namespaces need root";
  TempTree tree;
  tree.write("f/doc.json", "old");
  ReadOnlyWrite write{tree.path("f/doc.json"), current_user()};
  // The account lookup has to succeed first; EROFS then comes from creating the temporary file in
  // "f".
  EXPECT_EQ(in_private_mounts({tree.path("f")}, write_expecting_erofs, &write),
            0)
      << "-1: no namespace, 1: the write did not fail with EROFS";
  EXPECT_EQ(read_file(write.path), "old");
  expect_only(tree, {"doc.json"});
}

TEST(KbWrite, TargetThatIsAFolderFailsAndLeavesNoTemporaryFile) {
  // A file cannot be renamed over a folder, so this write fails at its last step, after the
  // temporary file is complete. That makes it the case where TempFile has a finished file to clean
  // up.
  TempTree tree;
  tree.mkdir("f/doc.json");
  tree.write("f/doc.json/inner", "x");
  EXPECT_FALSE(
      write_text(tree.path("f/doc.json"), "new", current_user().c_str()));
  EXPECT_EQ(read_file(tree.path("f/doc.json/inner")), "x");
  expect_only(tree, {"doc.json"});
}

TEST(KbRemoveTempFiles, RemovesOnlyLeftoversOfInterruptedWrites) {
  TempTree tree;
  // ".x.kbtmp.000000" is the shortest name that qualifies: 15 characters, with a single one for
  // the target's name.
  const std::vector<std::string> leftovers{
      ".a.json.kbtmp.Ab12Cd", ".conf.json.kbtmp.zzzzzz", ".x.kbtmp.000000"};
  // Most entries break one condition of the name pattern. The folder and the link have fully
  // matching names, so only the check of their file type keeps them.
  const std::vector<std::string> kept{
      "a.json",
      "a.json.kbtmp.Ab12Cd",   // no leading dot
      ".kbtmp.Ab12Cd",         // no target name
      ".a.json.kbtmp.Ab12C",   // five random characters
      ".a.json.kbtmp.Ab12Cde", // seven
      ".a.json.kbtmp.Ab-2Cd",  // not a letter or digit
      ".a.json.kbtmp.Ab12Cd.json",
      ".a.json.kbtmp.dir123", // a folder
      ".a.json.kbtmp.link12", // a link to a kept file
      ".h.json",
  };
  for (const std::string &name : leftovers)
    tree.write("f/" + name, "partial");
  // The folder and the link are skipped here because they are created separately below.
  for (const std::string &name : kept)
    if (name != ".a.json.kbtmp.dir123" && name != ".a.json.kbtmp.link12")
      tree.write("f/" + name, "keep");
  tree.mkdir("f/.a.json.kbtmp.dir123");
  ASSERT_EQ(symlink("a.json", tree.path("f/.a.json.kbtmp.link12").c_str()), 0);

  ASSERT_TRUE(kb_remove_temp_files(tree.path("f").c_str()));
  std::vector<std::string> expected = kept;
  // The vectors are compared element by element, so the expected names need a fixed order.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(list_folder(tree.path("f")), expected);
  // The link's target must survive too, which shows that the removal did not follow the link.
  EXPECT_EQ(read_file(tree.path("f/a.json")), "keep");

  // A second pass finds nothing more to do.
  ASSERT_TRUE(kb_remove_temp_files(tree.path("f").c_str()));
  EXPECT_EQ(list_folder(tree.path("f")), expected);
}

// The leftover that a write cut short between creating and renaming its
// temporary file would leave: the real name pattern, not a guess at it.
TEST(KbRemoveTempFiles, RecognisesTheNamesOfRealTemporaryFiles) {
  TempTree tree;
  tree.write("f/doc.json", "old");
  // Built from the same pieces as in replace_file: a dot, the target's name, the infix and six X
  // characters. A change to that pattern has to be repeated here.
  std::string name = tree.path("f/.doc.json") + kb_temp_infix + "XXXXXX";
  // mkostemp picks the last six characters itself, so this checks that is_temp_name accepts what
  // the library really generates.
  int fd = mkostemp(name.data(), O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(close(fd), 0);
  ASSERT_TRUE(kb_remove_temp_files(tree.path("f").c_str()));
  EXPECT_EQ(list_folder(tree.path("f")), std::vector<std::string>{"doc.json"});
}

TEST(KbRemoveTempFiles, MissingFolderFailsWithEnoent) {
  TempTree tree;
  // Cleared first, so the ENOENT checked below is set by this call.
  errno = 0;
  EXPECT_FALSE(kb_remove_temp_files(tree.path("missing").c_str()));
  EXPECT_EQ(errno, ENOENT);
}

} // namespace
