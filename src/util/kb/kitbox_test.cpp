/*
 * Runs the kitbox functions on real files, folders, links and mounts in a temporary tree, and
 * compares their results, errno and what is left on disk with what is expected. Escapes and path
 * resolutions are tables whose rows feed parameterized tests; the other cases stand alone. Cases
 * that give a link another owner or mount something need root and are skipped without it. The
 * mounting cases pass a function and a context pointer to in_private_mounts, and that function
 * reports through its integer result: 0 when all went well, another number for where it stopped.
 * Lists and strings the functions allocate go straight into owning wrappers, ListPtr and CharPtr.
 */
#include "util/kb/kitbox.hpp"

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

namespace {

// Copies the names into strings of their own, so the result stays usable after the list is freed
// and compares with a plain vector.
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
  // Zero with the errno of open, the same way the listing itself reports a failure.
  if (fd < 0)
    return 0;
  const int ok = kb_get_files_in_folder_at(fd, ".json", list);
  // close may overwrite errno, so the listing's value is kept across it and put back for the
  // caller.
  const int saved = errno;
  close(fd);
  errno = saved;
  return ok;
}

TEST(KbListing, RegularFilesWithSuffixSortedByByteOrder) {
  TempTree tree;
  // Byte order puts '.' (0x2e) before 'Z' (0x5a) before 'a' (0x61), which a locale's order need
  // not do. "a.json~" holds the suffix but not at its end, and "json" lacks the dot.
  for (const char *name : {"b.json", "a.json", "Z.json", ".h.json", "a.json~",
                           "notes.txt", "json"})
    tree.write("f/" + std::string(name), "{}");
  // Has the suffix but is a folder, so matching the name alone would list it wrongly.
  tree.mkdir("f/dir.json");
  // The one link that ends at a regular file; it is listed under its own name, not its target's.
  ASSERT_EQ(symlink("a.json", tree.path("f/link.json").c_str()), 0);
  ASSERT_EQ(symlink("missing", tree.path("f/dangling.json").c_str()), 0);
  ASSERT_EQ(symlink("dir.json", tree.path("f/dirlink.json").c_str()), 0);
  // Looping links are skipped like dangling ones, not a failed listing.
  ASSERT_EQ(symlink("loop.json", tree.path("f/loop.json").c_str()), 0);
  // A loop of two links, where neither names itself, so comparing a link with its own target would
  // not find it.
  ASSERT_EQ(symlink("pong.json", tree.path("f/ping.json").c_str()), 0);
  ASSERT_EQ(symlink("ping.json", tree.path("f/pong.json").c_str()), 0);

  kb_list *raw = nullptr;
  ASSERT_TRUE(list_at(tree.path("f"), &raw));
  ListPtr list(raw);
  EXPECT_EQ(names_of(list.get()),
            (std::vector<std::string>{".h.json", "Z.json", "a.json", "b.json",
                                      "link.json"}));
  // Five names have the indexes 0 to 4, so 5 is the first past the end. The pointer starts
  // non-null to prove that the call stores null rather than leaving it alone.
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
  // Reading a folder moves the offset of its open file to the end. Without a rewind the second
  // pass would find no entries and return an empty list.
  for (int pass = 0; pass < 2; ++pass) {
    kb_list *raw = nullptr;
    ASSERT_TRUE(kb_get_files_in_folder_at(fd, ".json", &raw));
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
  EXPECT_FALSE(kb_get_files_in_folder_at(-1, ".json", &list));
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(list, nullptr);
}

// A link that another account owns is not followed, wherever it points;
// changing a link's owner needs root.
TEST(KbListing, LinksOfOtherAccountsAreNotRegularFiles) {
  // The process is root past this point, so account 4242, given to a link below, is neither root
  // nor the process's own, the two owners that kb_may_follow accepts.
  if (geteuid() != 0) {
    GTEST_SKIP() << "giving a link another owner needs root";
  }
  TempTree tree;
  tree.write("f/a.json", "{}");
  for (const char *name : {"own.json", "foreign.json"})
    ASSERT_EQ(symlink("a.json", tree.path("f/" + std::string(name)).c_str()),
              0);
  // lchown changes the link itself; chown would follow it and change a.json, leaving the link with
  // a permitted owner.
  ASSERT_EQ(lchown(tree.path("f/foreign.json").c_str(), 4242, 4242), 0);
  // Own, but the way on leads through the foreign one.
  ASSERT_EQ(symlink("foreign.json", tree.path("f/chain.json").c_str()), 0);

  kb_list *raw = nullptr;
  ASSERT_TRUE(list_at(tree.path("f"), &raw));
  ListPtr list(raw);
  EXPECT_EQ(names_of(list.get()),
            (std::vector<std::string>{"a.json", "own.json"}));

  const int folder = open(tree.path("f").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(folder, 0);
  // The counterpart to the refusal below: both links have the same target, so only the owner can
  // make the difference.
  const int own = kb_open_at(folder, "own.json", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(own, 0) << strerror(errno);
  errno = 0;
  EXPECT_EQ(kb_open_at(folder, "foreign.json", O_RDONLY | O_CLOEXEC), -1);
  EXPECT_EQ(errno, EACCES);
  close(own);
  close(folder);
}

// One row of the table: `text` goes in and `printed` must come out, while `name` becomes part of
// the test's name.
struct Escape {
  const char *name;
  const char *text, *printed;
};

// googletest finds this overload by argument type and prints the row's name in its messages
// instead of the bytes of the struct.
void PrintTo(const Escape &escape, std::ostream *out) { *out << escape.name; }

// Both tests on this fixture run over the same rows, which holds the allocating and the in-place
// function to the same escapes.
class KbEscape : public testing::TestWithParam<Escape> {};

// Names and quoted file content reach the journal: every byte must be text
// that cannot start a line, reorder it, or make it binary.
TEST_P(KbEscape, NameInAPath) {
  CharPtr path(kb_path_for_message("/f", GetParam().text));
  ASSERT_NE(path, nullptr);
  // The folder and the slash are expected unchanged; only the name after them is escaped.
  EXPECT_EQ(path.get(), std::string("/f/") + GetParam().printed);
}

TEST_P(KbEscape, TextInPlace) {
  // An escape turns one byte into at most four characters, and no row is longer than 40 bytes, so
  // nothing is cut here; cutting has its own test.
  char text[160];
  std::snprintf(text, sizeof text, "%s", GetParam().text);
  kb_escape_in_place(text, sizeof text);
  EXPECT_STREQ(text, GetParam().printed);
}

// Many rows sit on a border. U+00A0 follows the last C1 control, and U+2029, U+202F and U+2065 lie
// just outside the bidirectional ranges, so they stay text. Overlong forms, the surrogate U+D800
// and U+110000 have the shape of UTF-8 but are not valid, so each of their bytes is escaped. A
// backslash in the input is left single, so the output cannot always be turned back into the
// original bytes.
INSTANTIATE_TEST_SUITE_P(
    Bytes, KbEscape,
    testing::Values(
        Escape{"Plain", "a.json", "a.json"},
        Escape{"PrintableAsciiAndUtf8", "sp ace \\ \xc3\xa9 ~ \xf0\x9f\x98\x80",
               "sp ace \\ \xc3\xa9 ~ \xf0\x9f\x98\x80"},
        Escape{"NewlineShortForm", "a\nb", "a\\nb"},
        Escape{"ShortForms", "\a\b\t\v\f\r", "\\a\\b\\t\\v\\f\\r"},
        Escape{"OtherC0AndDel", "\x01\x1b[0m\x1f\x7f",
               "\\x01\\x1b[0m\\x1f\\x7f"},
        Escape{"C1Controls", "\xc2\x80\xc2\x9b\xc2\x9f",
               "\\xc2\\x80\\xc2\\x9b\\xc2\\x9f"},
        Escape{"NoBreakSpaceIsText", "\xc2\xa0", "\xc2\xa0"},
        Escape{"BidiOverrides", "\xe2\x80\xaa\xe2\x80\xae",
               "\\xe2\\x80\\xaa\\xe2\\x80\\xae"},
        Escape{"BidiIsolates", "\xe2\x81\xa6\xe2\x81\xa9",
               "\\xe2\\x81\\xa6\\xe2\\x81\\xa9"},
        Escape{"NeighboursOfBidiAreText",
               "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5",
               "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5"},
        Escape{"LoneContinuationAndInvalidBytes", "\x80\xfe\xff",
               "\\x80\\xfe\\xff"},
        Escape{"Overlong", "\xc0\xaf\xe0\x80\xaf", "\\xc0\\xaf\\xe0\\x80\\xaf"},
        Escape{"Surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        Escape{"BeyondUnicode", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        Escape{"CutShortAtTheEnd", "x\xe2\x80", "x\\xe2\\x80"},
        Escape{"CutShortBeforeText", "\xe2\x80y", "\\xe2\\x80y"}),
    [](const testing::TestParamInfo<Escape> &info) { return info.param.name; });

// What does not fit is cut before a whole escape, never inside one.
TEST(KbEscapeInPlace, CutsAtAWholeEscape) {
  // "ab" and one four-character escape take 6 bytes, 7 with the null. A second escape would need
  // 11 of the 8, so it is dropped whole and one byte stays unused.
  char text[8] = "ab\x1b\x1b";
  kb_escape_in_place(text, sizeof text);
  EXPECT_STREQ(text, "ab\\x1b");
  char two[6] = "\xc3\xa9\xc3\xa9\xc3";
  // The limit passed is 4, not the array's 6. The first two-byte character and the null take 3;
  // the second character would need 5 in all, so it goes entirely rather than leaving half a
  // character.
  kb_escape_in_place(two, 4);
  EXPECT_STREQ(two, "\xc3\xa9");
}

TEST(KbStrExtract, StripsPrefixAndSuffixWherePresent) {
  // The rows include a suffix that is the whole name, one that is not at the end, one only partly
  // there, and a name shorter than the suffix. An empty prefix removes nothing.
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
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got.get(), c.expected) << c.name;
  }
}

struct Walk {
  std::vector<std::string> seen;
  // No index reaches SIZE_MAX, so a walk left at the default never fails.
  std::size_t fail_at = SIZE_MAX;
};

int record(const kb_list *, const char *element, std::size_t index,
           void *user) {
  auto *walk = static_cast<Walk *>(user);
  // Noted before the result is decided, so the element that fails is in `seen` too.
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
  // Index 1 is b.json: it is still recorded, and c.json must not be reached.
  stopped.fail_at = 1;
  EXPECT_FALSE(kb_list_for_each(list.get(), record, &stopped));
  EXPECT_EQ(stopped.seen, (std::vector<std::string>{"a.json", "b.json"}));

  Walk none;
  EXPECT_TRUE(kb_list_for_each(nullptr, record, &none));
  EXPECT_TRUE(none.seen.empty());
}

// Carries the path of the replacement group file through the untyped context pointer.
struct BigGroupLookup {
  std::string group_file;
};

// The group database is swapped for one whose entry needs far more room than
// the lookup's first buffer.
int look_up_big_group(void *context) {
  auto *lookup = static_cast<BigGroupLookup *>(context);
  // Nothing here undoes the mount, so this function must only run inside a private mount
  // namespace; elsewhere it would replace the system's group file.
  if (mount(lookup->group_file.c_str(), "/etc/group", nullptr, MS_BIND,
            nullptr) != 0)
    return 2;
  kb_account account{};
  if (!kb_look_up_account("root", "biggroup", &account))
    return 1;
  // The number is the test's only clue to what went wrong, so wrong ids differ from a failed
  // lookup.
  return account.uid == 0 && account.gid == 64123 ? 0 : 4;
}

TEST(KbAccount, GroupWithManyMembers) {
  if (geteuid() != 0)
    GTEST_SKIP() << "mount namespaces need root";
  TempTree tree;
  // 20000 names of 7 to 11 characters and their commas make one line of about 229 kB. A lookup
  // that did not enlarge its buffer would fail on it.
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
  // The expected ids are read from the system's own databases, because they differ between
  // distributions.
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
  // The second pair has a known owner, so only the group can cause its failure.
  for (const auto &[owner, group] :
       {std::pair<const char *, const char *>{"no-such-user-xyz", nullptr},
        {"root", "no-such-group-xyz"}}) {
    // Cleared in each round, so the second pair cannot pass on the ENOENT of the first.
    errno = 0;
    EXPECT_FALSE(kb_look_up_account(owner, group, &account)) << owner;
    EXPECT_EQ(errno, ENOENT) << owner;
  }
}

TEST(KbTempName, FitsAndIsRecognised) {
  // With ".json" this makes a name of 255 bytes. The dots, 16 digits and ending add 24, so at most
  // 231 bytes of it can stay in the temporary name.
  const std::string long_name(250, 'n');
  for (const std::string &name :
       {std::string("a.json"), std::string("conf.json"), long_name + ".json"}) {
    const std::string temp = kb_temp_name(name.c_str(), 0x0123456789abcdefULL);
    EXPECT_LE(temp.size(), 255u) << name;
    EXPECT_EQ(temp[0], '.');
    // With that ending, a leftover would be listed as a document.
    EXPECT_NE(temp.substr(temp.size() - 5), ".json");
    EXPECT_TRUE(kb_is_temp_name(temp.c_str())) << temp;
  }
  // Small values are padded with zeros to the full 16 digits, which the recogniser insists on.
  EXPECT_EQ(kb_temp_name("a.json", 0x1f), ".a.json.000000000000001f.kbtmp");
}

TEST(KbTempName, NothingElseLooksLikeOne) {
  // Near misses, each departing from the form in one place, because a name wrongly recognised
  // would have its file deleted by the next listing.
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
  // The target is a regular file, so the sweep has to judge the link itself and not what it leads
  // to.
  ASSERT_EQ(symlink("a.json", tree.path("f/" + link_like).c_str()), 0);
  kb_list *raw = nullptr;
  ASSERT_TRUE(list_at(tree.path("f"), &raw));
  ListPtr list(raw);
  EXPECT_EQ(names_of(list.get()), std::vector<std::string>{"a.json"});
  std::vector<std::string> kept{".notes.kbtmp.backup", "a.json", folder_like,
                                link_like};
  // Vectors compare position by position, so the expected names are sorted as well.
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(list_folder(tree.path("f")), kept);

  // The listing above removed this file. It is put back so that the sweep alone has something to
  // remove, with the same names left afterwards.
  tree.write("f/" + leftover, "{");
  const int fd = open(tree.path("f").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(kb_remove_temp_files_at(fd));
  close(fd);
  EXPECT_EQ(list_folder(tree.path("f")), kept);
}

} // namespace

namespace {

// A fixture folder "f" with a document, a folder and links made by `build`;
// links of `foreign` are given another owner, which needs root.
struct Resolution {
  const char *name;
  // Must be true for a row whose `build` makes a foreign link, since changing the owner fails
  // without root.
  bool needs_root;
  // Runs once a.json and sub/b.json exist, and adds only what the case needs.
  void (*build)(const TempTree &tree);
  const char *path;
  int error; // 0: opens a.json or sub/b.json
};

void PrintTo(const Resolution &resolution, std::ostream *out) {
  *out << resolution.name;
}

// Used only in cases that run as root, where it is neither root nor the process's own account.
const uid_t stranger = 4242;

void link_as(const TempTree &tree, const std::string &target,
             const std::string &name, bool foreign = false) {
  // `name` is placed under f, but `target` is stored as given, and the kernel's rule applies: a
  // relative target counts from the folder the link is in.
  const std::string path = tree.path("f/" + name);
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << strerror(errno);
  if (foreign) {
    ASSERT_EQ(lchown(path.c_str(), stranger, stranger), 0) << strerror(errno);
  }
}

void nothing(const TempTree &) {}
void chain(const TempTree &tree) {
  link_as(tree, "l2", "l1");
  link_as(tree, "a.json", "l2");
}
// An absolute target restarts the walk at the root folder. Where the temporary tree is on another
// file system than "/", it also crosses a mount, which is allowed because an own link led there.
void absolute(const TempTree &tree) {
  link_as(tree, tree.path("f/a.json"), "l1");
}
// The target counts from f/sub, where the link is, so it leads to f/a.json.
void up_and_back(const TempTree &tree) { link_as(tree, "../a.json", "sub/up"); }
void linked_folder(const TempTree &tree) { link_as(tree, "sub", "dl"); }
// Makes a chain of exactly `count` links. For 3: h1 to h2, h2 to h3, h3 to a.json.
void hops(const TempTree &tree, int count) {
  for (int hop = 1; hop < count; ++hop)
    link_as(tree, "h" + std::to_string(hop + 1), "h" + std::to_string(hop));
  link_as(tree, "a.json", "h" + std::to_string(count));
}
void forty_hops(const TempTree &tree) { hops(tree, 40); }
void forty_one_hops(const TempTree &tree) { hops(tree, 41); }
void dangling(const TempTree &tree) { link_as(tree, "missing", "l1"); }
void foreign_in_place(const TempTree &tree) {
  link_as(tree, "a.json", "l1", true);
}
void foreign_second_hop(const TempTree &tree) {
  link_as(tree, "l2", "l1");
  link_as(tree, "a.json", "l2", true);
}
// The link itself is the process's own; the foreign one is a folder in the middle of its target,
// so checking only the first link or the last component would miss it.
void foreign_folder_in_target(const TempTree &tree) {
  link_as(tree, "sub", "fl", true);
  link_as(tree, "fl/b.json", "l1");
}
// Opened as dl/fl: the own link dl leads into sub, and the foreign link found there must still be
// judged.
void foreign_in_linked_folder(const TempTree &tree) {
  link_as(tree, "sub", "dl");
  link_as(tree, "../a.json", "sub/fl", true);
}

class KbOpenAt : public testing::TestWithParam<Resolution> {};

TEST_P(KbOpenAt, JudgesEveryLinkOnTheWay) {
  const Resolution &c = GetParam();
  if (c.needs_root && geteuid() != 0)
    GTEST_SKIP() << "giving a link another owner needs root";
  TempTree tree;
  tree.write("f/a.json", "A");
  tree.write("f/sub/b.json", "B");
  c.build(tree);
  unique_fd folder(open(tree.path("f").c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(folder);
  errno = 0;
  // Zeroed, so the later check for a regular file passes only if the call filled it in.
  struct stat status {};
  unique_fd fd(kb_open_at(folder.get(), c.path, O_RDONLY | O_CLOEXEC, &status));
  if (c.error != 0) {
    EXPECT_FALSE(fd);
    EXPECT_EQ(errno, c.error) << strerror(errno);
    return;
  }
  ASSERT_TRUE(fd) << strerror(errno);
  // One byte is read into two, which keeps the text null-terminated for the failure message.
  char text[2] = {};
  EXPECT_EQ(read(fd.get(), text, 1), 1);
  EXPECT_TRUE(text[0] == 'A' || text[0] == 'B') << text;
  EXPECT_TRUE(S_ISREG(status.st_mode));
}

// 40 and 41 hops stand on either side of the limit. "a.json/x" fails with ENOTDIR because a
// regular file cannot hold a name.
INSTANTIATE_TEST_SUITE_P(
    Paths, KbOpenAt,
    testing::Values(
        Resolution{"PlainFile", false, nothing, "a.json", 0},
        Resolution{"NameInAFolder", false, nothing, "sub/b.json", 0},
        Resolution{"OwnChain", false, chain, "l1", 0},
        Resolution{"AbsoluteTarget", false, absolute, "l1", 0},
        Resolution{"DotDotInTarget", false, up_and_back, "sub/up", 0},
        Resolution{"LinkedFolderOnTheWay", false, linked_folder, "dl/b.json",
                   0},
        Resolution{"FortyHops", false, forty_hops, "h1", 0},
        Resolution{"FortyOneHops", false, forty_one_hops, "h1", ELOOP},
        Resolution{"Dangling", false, dangling, "l1", ENOENT},
        Resolution{"FileAsFolder", false, nothing, "a.json/x", ENOTDIR},
        Resolution{"ForeignInPlace", true, foreign_in_place, "l1", EACCES},
        Resolution{"ForeignSecondHop", true, foreign_second_hop, "l1", EACCES},
        Resolution{"ForeignFolderInATarget", true, foreign_folder_in_target,
                   "l1", EACCES},
        Resolution{"ForeignInALinkedFolder", true, foreign_in_linked_folder,
                   "dl/fl", EACCES}),
    [](const testing::TestParamInfo<Resolution> &info) {
      // googletest takes only letters, digits and underscores here, and each name must be unique
      // within the suite.
      return info.param.name;
    });

// The context for both mounting checks of kb_open_at; `tree` is the root path, to which they
// append "/f".
struct MountCheck {
  std::string tree;
};

// In a private mount namespace: a tmpfs on f/sub is refused when reached by
// name, taken when an own link led there; a file bound onto another from
// the same file system is taken.
int open_across_mount(void *context) {
  const auto *check = static_cast<MountCheck *>(context);
  const std::string sub = check->tree + "/f/sub";
  // 255 stands for a failed preparation, apart from 1 to 4, which name the expectation that did
  // not hold.
  if (mount("tmpfs", sub.c_str(), "tmpfs", 0, "size=64k") != 0)
    return 255;
  // Created after the mount, because a mount hides what its folder held before. The plain open is
  // not subject to the resolver's rules.
  const int file = open((sub + "/b.json").c_str(), O_WRONLY | O_CREAT, 0600);
  if (file < 0 || close(file) != 0)
    return 255;
  unique_fd folder(
      open((check->tree + "/f").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  errno = 0;
  unique_fd by_name(kb_open_at(folder.get(), "sub/b.json", O_RDONLY));
  if (by_name || errno != EACCES)
    return 1;
  // Here the mount is the last component, not a folder passed through, and is refused just the
  // same.
  unique_fd folder_by_name(kb_open_at(folder.get(), "sub", O_RDONLY));
  if (folder_by_name || errno != EACCES)
    return 2;
  // ml is an own link to sub, so this reaches the very file that was refused by name.
  unique_fd through_link(kb_open_at(folder.get(), "ml/b.json", O_RDONLY));
  if (!through_link)
    return 3;
  // Only root binds within one file system; the device stays, and so does
  // the trust.
  const std::string own = check->tree + "/f/a.json";
  if (mount((check->tree + "/f/c.json").c_str(), own.c_str(), nullptr, MS_BIND,
            nullptr) != 0)
    return 255;
  unique_fd bound(kb_open_at(folder.get(), "a.json", O_RDONLY));
  return bound ? 0 : 4;
}

TEST(KbOpenAt, AMountInsideIsRefusedUnlessALinkLedThere) {
  if (geteuid() != 0)
    GTEST_SKIP() << "mount namespaces need root";
  TempTree tree;
  tree.mkdir("f/sub");
  tree.write("f/a.json", "A");
  tree.write("f/c.json", "C");
  ASSERT_EQ(symlink("sub", tree.path("f/ml").c_str()), 0);
  MountCheck check{tree.root()};
  EXPECT_EQ(in_private_mounts({}, open_across_mount, &check), 0);
}

} // namespace

namespace {

// Opens what is mounted in `tree` (see refuse_stalled_mounts): refused at
// once, and the listing passes the mounts by.
int check_stalled(const std::string &tree) {
  unique_fd folder(
      open((tree + "/f").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Without mount IDs (old kernels, qemu-user) a file of an overlay cannot
  // be told from a mount, and is opened.
  struct statx seen;
  struct statfs where;
  // True when the kernel gives a nonzero mount ID, or when the folder is not on an overlay, where
  // the device is enough to tell. Otherwise the doc.json round is left out, as opening it would
  // wait on the mount.
  const bool files_told =
      (statx(folder.get(), "", AT_EMPTY_PATH, STATX_MNT_ID, &seen) == 0 &&
       (seen.stx_mask & STATX_MNT_ID) != 0 && seen.stx_mnt_id != 0) ||
      (fstatfs(folder.get(), &where) == 0 &&
       where.f_type != OVERLAYFS_SUPER_MAGIC);
  // "sub/b.json" has to be refused at "sub" already, since looking up b.json would send a request
  // to the server that never answers.
  for (const char *name : {"sub", "sub/b.json", "doc.json"}) {
    if (!files_told && std::strcmp(name, "doc.json") == 0)
      continue;
    errno = 0;
    unique_fd fd(kb_open_at(folder.get(), name, O_RDONLY | O_NONBLOCK));
    if (fd || errno != EACCES)
      return 1;
  }
  kb_list *raw = nullptr;
  if (!kb_get_files_in_folder_at(folder.get(), ".json", &raw))
    return 2;
  ListPtr list(raw);
  // doc.json still counts although a mount covers it: the listing must neither wait for that mount
  // nor fail because of it.
  return kb_list_size(list.get()) == 2 ? 0 : 3; // a.json, doc.json
}

// A FUSE file system whose server never reads a request: every call that
// reaches it waits for good. Mounted on f/sub (a folder) and on f/doc.json
// (a file); the resolver must refuse both without one such call, and the
// listing must pass them by.
int refuse_stalled_mounts(void *context) {
  const auto *check = static_cast<MountCheck *>(context);
  // The modes are octal file types, folder and regular file. They must suit the mount point, as a
  // folder mounts only on a folder and a file only on a file.
  const std::pair<const char *, const char *> mounts[] = {
      {"sub", "40000"}, {"doc.json", "100000"}};
  for (const auto &[name, root_mode] : mounts) {
    // One server per mount; it stays open, unread, until the check ends.
    const int server = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (server < 0)
      return 254;
    // The option ties the mount to this open connection. If its last descriptor were closed, the
    // kernel would end the connection and calls would fail instead of waiting, so the case would
    // prove nothing.
    const std::string options = "fd=" + std::to_string(server) +
                                ",rootmode=" + root_mode +
                                ",user_id=0,group_id=0";
    if (mount("stall", (check->tree + "/f/" + name).c_str(), "fuse",
              MS_NOSUID | MS_NODEV, options.c_str()) != 0)
      return 254;
  }
  // A check that hangs is killed: under an emulator no other signal ends a
  // wait on such a mount.
  const pid_t checker = fork();
  // The child leaves with _exit, so it neither returns into the test run as a second copy nor
  // flushes output buffers inherited from the parent.
  if (checker == 0)
    _exit(check_stalled(check->tree));
  // 100 rounds of 0.1 seconds give the child about 10 seconds. WNOHANG keeps the parent from
  // waiting along with a child that hangs.
  for (int tick = 0; tick < 100; ++tick) {
    int status = 0;
    // Passes on the child's own result, 0 to 3; 5 means that a signal ended it.
    if (waitpid(checker, &status, WNOHANG) == checker)
      return WIFEXITED(status) ? WEXITSTATUS(status) : 5;
    usleep(100000);
  }
  (void)kill(checker, SIGKILL);
  (void)waitpid(checker, nullptr, 0);
  // The time ran out, so some call did reach a stalled mount or the child was far too slow.
  return 6;
}

TEST(KbOpenAt, AMountThatNeverAnswersDoesNotHoldTheRun) {
  if (geteuid() != 0)
    GTEST_SKIP() << "mounting needs root";
  TempTree tree;
  tree.mkdir("f/sub");
  tree.write("f/a.json", "{}");
  tree.write("f/doc.json", "{}");
  MountCheck check{tree.root()};
  const int result = in_private_mounts({}, refuse_stalled_mounts, &check);
  // Only a missing device or a refused mount gives 254, so a wrong answer or a hang still fails
  // the test.
  if (result == 254)
    GTEST_SKIP() << "no FUSE here";
  EXPECT_EQ(result, 0);
}

} // namespace
