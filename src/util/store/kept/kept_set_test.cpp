#include "util/store/kept/kept_set.hpp"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/held.hpp"
#include "support/tree.hpp"
#include "util/store/commit.hpp"
#include "util/store/document.hpp"
#include "util/store/kept/kept_read.hpp"

namespace {

const upgrade_id first_upgrade{"2.0", "/old", ""};

// A tree "t/f" with documents a, b and c, its set "t/f.earlier", and a
// group that keeps there for `id`.
class KeptSet : public testing::Test {
protected:
  void SetUp() override {
    for (const char *name : {"a.json", "b.json", "c.json"})
      tree.write(std::string("f/") + name, std::string("old ") + name);
    ASSERT_EQ(chmod(tree.path("f/a.json").c_str(), 0604), 0);
    ASSERT_EQ(chmod(tree.path("f/b.json").c_str(), 0640), 0);
    parent = hold(tree.root());
    folder = hold(tree.path("f"));
  }
  void arm(kept_set *set, const upgrade_id &id) {
    set->place(parent.fd.get(), "f.earlier", tree.path("f.earlier"));
    set->name_folder(&folder, "");
    set->keep_for(id);
    folder.kept = set;
  }
  // Stages `texts` (name, text) in a group keeping for `id` and commits.
  bool commit(const upgrade_id &id,
              const std::vector<std::pair<std::string, std::string>> &texts,
              commit_group::failure *failed = nullptr) {
    kept_set set;
    arm(&set, id);
    commit_group group(8);
    group.keep_earlier_in(&set);
    for (const auto &[name, text] : texts)
      EXPECT_TRUE(group.stage(folder, name.c_str(), name, text.data(),
                              text.size(), 0640, me(), store_owner::conf));
    commit_group::failure ignored;
    return group.commit(failed != nullptr ? failed : &ignored);
  }
  std::string kept(const std::string &name) {
    return read_file(tree.path("f.earlier/" + name));
  }

  TempTree tree;
  held_folder parent, folder;
};

TEST_F(KeptSet, KeepsTheEarlierFileItselfBeforeTheRename) {
  const ino_t earlier = stat_of(tree.path("f/a.json")).st_ino;
  ASSERT_TRUE(commit(first_upgrade, {{"a.json", "new a"}}));
  EXPECT_EQ(read_file(tree.path("f/a.json")), "new a");
  EXPECT_EQ(kept("a.json"), "old a.json");
  const struct stat status = stat_of(tree.path("f.earlier/a.json"));
  EXPECT_EQ(status.st_ino, earlier) << "a link, not a copy";
  EXPECT_EQ(status.st_mode & 07777, 0604u);
  EXPECT_EQ(status.st_nlink, 1u);
  EXPECT_EQ(stat_of(tree.path("f.earlier")).st_mode & 07777, 0700u);
  EXPECT_EQ(kept("upgrade"), "{\n  \"Release\": \"2.0\",\n  \"OldPrefix\": "
                             "\"/old\",\n  \"NewPrefix\": \"\"\n}");
}

TEST_F(KeptSet, NeedsNothingForTheSameBytesOrANewDocument) {
  ASSERT_TRUE(
      commit(first_upgrade, {{"b.json", "old b.json"}, {"d.json", "new d"}}));
  EXPECT_FALSE(exists(tree.path("f.earlier"))) << "nothing was kept";
  ASSERT_TRUE(commit(first_upgrade, {{"b.json", "old b.jsoN"}}));
  EXPECT_EQ(kept("b.json"), "old b.json") << "same length, other bytes";
  ASSERT_EQ(chmod(tree.path("f/b.json").c_str(), 0644), 0);
  ASSERT_TRUE(commit({"3.0", "", ""}, {{"b.json", "old b.jsoN"}}));
  EXPECT_EQ(kept("b.json"), "old b.jsoN") << "same bytes, another mode";
}

// A document is kept exactly when the commit leaves it other than it was;
// each row stores `text` with mode 0640 and the test's owner over b.json.
TEST_F(KeptSet, KeepsWhatTheCommitChanges) {
  struct Case {
    const char *name;
    const char *text;
    bool other_group; // b.json's group another first (needs root)
    bool kept;
  };
  const Case cases[] = {
      {"same bytes, mode and owner", "old b.json", false, false},
      {"a prefix of it", "old b", false, true},
      {"it and more", "old b.json and more", false, true},
      {"same bytes, another group", "old b.json", true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.other_group && geteuid() != 0) {
      GTEST_LOG_(INFO) << "skipped: giving a file another group needs root";
      continue;
    }
    SetUp();
    (void)remove_kept_folder(parent.fd.get(), "f.earlier");
    if (c.other_group) {
      ASSERT_EQ(chown(tree.path("f/b.json").c_str(), geteuid(), getegid() + 1),
                0);
    }
    ASSERT_TRUE(commit(first_upgrade, {{"b.json", c.text}}));
    EXPECT_EQ(read_file(tree.path("f/b.json")), c.text);
    EXPECT_EQ(exists(tree.path("f.earlier/b.json")), c.kept);
    if (c.kept) {
      EXPECT_EQ(kept("b.json"), "old b.json");
    }
  }
}

TEST_F(KeptSet, AReRunKeepsTheFirstRunsDocument) {
  ASSERT_TRUE(commit(first_upgrade, {{"a.json", "new a"}}));
  ASSERT_TRUE(commit(first_upgrade, {{"a.json", "newer a"}, {"b.json", "b"}}));
  EXPECT_EQ(kept("a.json"), "old a.json");
  EXPECT_EQ(kept("b.json"), "old b.json") << "added to the set";
}

// The set belongs to the release that made it: a run of that release adds
// what the set lacks, whatever its prefixes; only a run of another release
// that keeps something replaces it. Each row runs after the first upgrade
// kept a.json.
TEST_F(KeptSet, TheSetBelongsToItsRelease) {
  struct Case {
    const char *name;
    upgrade_id second;
    bool keeps; // the second run replaces b.json, or stores a.json again
    std::vector<std::string> after;
    const char *release;
    const char *old_prefix;
  };
  const std::vector<std::string> first_only{"a.json", "upgrade"};
  const std::vector<std::string> both{"a.json", "b.json", "upgrade"};
  const std::vector<std::string> second_only{"b.json", "upgrade"};
  const Case cases[] = {
      {"same release, same prefixes, keeps", first_upgrade, true, both, "2.0",
       "/old"},
      {"same release, other prefixes, keeps",
       {"2.0", "/slot/old", "/new"},
       true,
       both,
       "2.0",
       "/old"},
      {"same release, keeps nothing",
       {"2.0", "/other", ""},
       false,
       first_only,
       "2.0",
       "/old"},
      {"other release, same prefixes, keeps",
       {"3.0", "/old", ""},
       true,
       second_only,
       "3.0",
       "/old"},
      {"other release, other prefixes, keeps",
       {"3.0", "/x", "/y"},
       true,
       second_only,
       "3.0",
       "/x"},
      {"other release, keeps nothing",
       {"3.0", "/x", "/y"},
       false,
       first_only,
       "2.0",
       "/old"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    (void)remove_kept_folder(parent.fd.get(), "f.earlier");
    ASSERT_TRUE(commit(first_upgrade, {{"a.json", "new a"}}));
    if (c.keeps)
      ASSERT_TRUE(commit(c.second, {{"b.json", "new b"}}));
    else
      ASSERT_TRUE(commit(c.second, {{"a.json", "new a"}}));
    EXPECT_EQ(list_folder(tree.path("f.earlier")), c.after);
    EXPECT_FALSE(exists(tree.path(".f.earlier.dropped")))
        << "a replaced set is removed after the commit";
    upgrade_id made_by;
    unique_fd set(open(tree.path("f.earlier").c_str(), O_RDONLY));
    ASSERT_TRUE(read_kept_record(set.get(), &made_by));
    EXPECT_EQ(made_by.release, c.release);
    EXPECT_EQ(made_by.old_prefix, c.old_prefix);
  }
}

// A prefix may hold any bytes; the record still loads, the prefix escaped.
TEST_F(KeptSet, ARecordHoldsAPrefixThatIsNotUtf8) {
  ASSERT_TRUE(commit({"2.0", "/p/\377", "/p/new"}, {{"a.json", "new a"}}));
  upgrade_id made_by;
  unique_fd set(open(tree.path("f.earlier").c_str(), O_RDONLY));
  ASSERT_TRUE(read_kept_record(set.get(), &made_by)) << strerror(errno);
  EXPECT_EQ(made_by.old_prefix, "/p/\\xff");
  EXPECT_EQ(made_by.new_prefix, "/p/new");
}

// A record a cut left unwritten, or written but cut short: the set is no
// release's, and the first keep makes it anew.
TEST_F(KeptSet, AnUnwrittenRecordIsNoUpgradesSet) {
  const char *const records[] = {nullptr, "{\"Release\": ", ""};
  for (const char *record : records) {
    SCOPED_TRACE(record == nullptr ? "no record" : record);
    SetUp();
    (void)remove_kept_folder(parent.fd.get(), "f.earlier");
    tree.mkdir("f.earlier");
    ASSERT_EQ(chmod(tree.path("f.earlier").c_str(), 0700), 0);
    tree.write("f.earlier/a.json", "an intermediate a");
    if (record != nullptr)
      tree.write("f.earlier/upgrade", record);
    commit_group::failure failed;
    ASSERT_TRUE(commit(first_upgrade, {{"a.json", "new a"}}, &failed))
        << strerror(failed.cause.error);
    EXPECT_EQ(kept("a.json"), "old a.json");
    upgrade_id made_by;
    unique_fd set(open(tree.path("f.earlier").c_str(), O_RDONLY));
    ASSERT_TRUE(read_kept_record(set.get(), &made_by));
    EXPECT_EQ(made_by.release, first_upgrade.release);
  }
}

// A set that cannot be made or trusted stores nothing: no rename happens
// without the earlier content kept.
TEST_F(KeptSet, NothingIsRenamedWhenTheSetFails) {
  struct Case {
    const char *name;
    void (*make)(const TempTree &);
    int error;
  };
  const Case cases[] = {
      {"a file in its place",
       [](const TempTree &t) { t.write("f.earlier", ""); }, ENOTDIR},
      {"open to others",
       [](const TempTree &t) {
         t.mkdir("f.earlier");
         (void)chmod(t.path("f.earlier").c_str(), 0755);
       },
       EPERM},
      {"another account's",
       [](const TempTree &t) {
         t.mkdir("f.earlier");
         (void)chmod(t.path("f.earlier").c_str(), 0700);
         if (chown(t.path("f.earlier").c_str(), 65534, 65534) != 0)
           ADD_FAILURE() << "chown";
       },
       EPERM},
      {"a link in its place",
       [](const TempTree &t) {
         t.mkdir("elsewhere");
         if (symlink("elsewhere", t.path("f.earlier").c_str()) != 0)
           ADD_FAILURE() << "symlink";
       },
       ENOTDIR},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (std::strcmp(c.name, "another account's") == 0 && geteuid() != 0)
      continue; // root's own set either way
    TempTree fresh;
    fresh.write("f/a.json", "old a");
    c.make(fresh);
    held_folder up = hold(fresh.root()), in = hold(fresh.path("f"));
    kept_set set;
    set.place(up.fd.get(), "f.earlier", fresh.path("f.earlier"));
    set.name_folder(&in, "");
    set.keep_for(first_upgrade);
    commit_group group(8);
    group.keep_earlier_in(&set);
    ASSERT_TRUE(group.stage(in, "a.json", "a", "new a", 5, 0640, me(),
                            store_owner::conf));
    commit_group::failure failed;
    ASSERT_FALSE(group.commit(&failed));
    EXPECT_EQ(failed.cause.call, store_call::keep_set);
    EXPECT_EQ(failed.cause.error, c.error) << strerror(failed.cause.error);
    EXPECT_EQ(read_file(fresh.path("f/a.json")), "old a");
    EXPECT_EQ(list_folder(fresh.path("f")), std::vector<std::string>{"a.json"});
    EXPECT_TRUE(exists(fresh.path("f.earlier"))) << "left as it was";
  }
}

// A document with a name outside the tree would let its holder change the
// kept content: it is copied instead, bytes, mode and owner.
TEST_F(KeptSet, ADocumentWithAnotherNameIsCopied) {
  ASSERT_EQ(link(tree.path("f/a.json").c_str(), tree.path("other").c_str()), 0);
  ASSERT_TRUE(commit(first_upgrade, {{"a.json", "new a"}}));
  const struct stat copy = stat_of(tree.path("f.earlier/a.json"));
  EXPECT_NE(copy.st_ino, stat_of(tree.path("other")).st_ino);
  EXPECT_EQ(copy.st_nlink, 1u);
  EXPECT_EQ(copy.st_mode & 07777, 0604u);
  EXPECT_EQ(copy.st_uid, geteuid());
  EXPECT_EQ(kept("a.json"), "old a.json");
  EXPECT_EQ(list_folder(tree.path("f.earlier")),
            (std::vector<std::string>{"a.json", "upgrade"}))
      << "no temporary file left";
}

// A copy is the whole document as it was, whatever its size and owner.
TEST_F(KeptSet, ACopyIsTheDocumentAsItWas) {
  struct Case {
    const char *name;
    std::string text;
    bool other_owner; // needs root
  };
  const Case cases[] = {
      {"larger than one read", std::string(40000, 'x') + "end", false},
      {"another account's", "old a", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.other_owner && geteuid() != 0) {
      GTEST_LOG_(INFO) << "skipped: giving a file another owner needs root";
      continue;
    }
    SetUp();
    (void)remove_kept_folder(parent.fd.get(), "f.earlier");
    (void)unlink(tree.path("other").c_str());
    tree.write("f/a.json", c.text);
    if (c.other_owner) {
      ASSERT_EQ(chown(tree.path("f/a.json").c_str(), 65534, 65533), 0);
    }
    const struct stat earlier = stat_of(tree.path("f/a.json"));
    ASSERT_EQ(link(tree.path("f/a.json").c_str(), tree.path("other").c_str()),
              0);
    ASSERT_TRUE(commit(first_upgrade, {{"a.json", "new a"}}));
    const struct stat copy = stat_of(tree.path("f.earlier/a.json"));
    EXPECT_NE(copy.st_ino, earlier.st_ino);
    EXPECT_EQ(kept("a.json"), c.text);
    EXPECT_EQ(copy.st_mode & 07777, earlier.st_mode & 07777);
    EXPECT_EQ(copy.st_uid, earlier.st_uid);
    EXPECT_EQ(copy.st_gid, earlier.st_gid);
  }
}

// Keeps a.json of `tree`, whose "f" is a tmpfs of its own, in the set beside
// it: 0 when the set holds a copy of the earlier a.json.
int keep_across_file_systems(void *context) {
  const TempTree &tree = *static_cast<const TempTree *>(context);
  tree.write("f/a.json", "old a");
  held_folder parent = hold(tree.root()), folder = hold(tree.path("f"));
  kept_set set;
  set.place(parent.fd.get(), "f.earlier", tree.path("f.earlier"));
  set.name_folder(&folder, "");
  set.keep_for(first_upgrade);
  folder.kept = &set;
  commit_group group(8);
  group.keep_earlier_in(&set);
  commit_group::failure failed;
  if (!group.stage(folder, "a.json", "a.json", "new a", 5, 0640, me(),
                   store_owner::conf) ||
      !group.commit(&failed))
    return 1;
  if (stat_of(tree.path("f.earlier")).st_dev == stat_of(tree.path("f")).st_dev)
    return 2;
  if (read_file(tree.path("f/a.json")) != "new a")
    return 3;
  return read_file(tree.path("f.earlier/a.json")) == "old a" ? 0 : 4;
}

// No link reaches another file system: the set keeps a copy instead.
TEST(KeptSetElsewhere, KeepsACopyAcrossFileSystems) {
  if (geteuid() != 0)
    GTEST_SKIP() << "mounting a tmpfs needs root";
  TempTree tree;
  tree.mkdir("f");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", tree.path("f").c_str(), "tmpfs", 0, "size=1m") != 0)
      _exit(255);
    _exit(keep_across_file_systems(&tree));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "255: no namespace; 1: the commit failed; 2: one file system; "
         "3: not stored; 4: not kept";
}

// After a run cut between keeping and renaming, the tree's document has
// the set's link beside its own: that one link, and no other, is excused.
TEST_F(KeptSet, ExcusesOnlyTheSetsOwnLink) {
  kept_set set;
  arm(&set, first_upgrade);
  tree.mkdir("f.earlier");
  ASSERT_EQ(chmod(tree.path("f.earlier").c_str(), 0700), 0);
  ASSERT_EQ(link(tree.path("f/a.json").c_str(),
                 tree.path("f.earlier/a.json").c_str()),
            0);
  ASSERT_EQ(link(tree.path("f/b.json").c_str(), tree.path("f/b2.json").c_str()),
            0);
  tree.write("f.earlier/b.json", "old b.json"); // the same bytes, not a link
  ASSERT_EQ(link(tree.path("f/c.json").c_str(),
                 tree.path("f.earlier/c.json").c_str()),
            0);
  ASSERT_EQ(link(tree.path("f/c.json").c_str(), tree.path("c3").c_str()), 0);
  struct Case {
    const char *name;
    bool loads;
  };
  for (const Case &c : {Case{"a.json", true}, Case{"b.json", false},
                        Case{"b2.json", false}, Case{"c.json", false}}) {
    SCOPED_TRACE(c.name);
    JsonPtr document;
    json_error_t error;
    lease_wait leases;
    const bool loaded =
        load_document(&leases, folder, c.name, c.name, &document, &error);
    EXPECT_EQ(loaded ||
                  std::strstr(error.text, "more than one link") == nullptr,
              c.loads)
        << error.text;
  }
  folder.kept = nullptr;
  JsonPtr document;
  json_error_t error;
  lease_wait leases;
  EXPECT_FALSE(
      load_document(&leases, folder, "a.json", "a.json", &document, &error))
      << "without its set, no excuse";
}

} // namespace

namespace {

// What the set keeps is read only as one regular file with one name (or
// the tree's own link beside it): a FIFO put there never holds the read.
TEST(KeptRead, ReadsOnlyARegularFileOfItsOwn) {
  struct Case {
    const char *name;
    void (*make)(const TempTree &);
    const char *why; // null: read
  };
  const Case cases[] = {
      {"a document", [](const TempTree &) {}, nullptr},
      {"a FIFO",
       [](const TempTree &t) {
         (void)unlink(t.path("set/a.json").c_str());
         if (mkfifo(t.path("set/a.json").c_str(), 0600) != 0)
           ADD_FAILURE() << "mkfifo";
       },
       "not a regular file"},
      {"a second name outside",
       [](const TempTree &t) {
         if (link(t.path("set/a.json").c_str(), t.path("other").c_str()) != 0)
           ADD_FAILURE() << "link";
       },
       "more than one link"},
      {"the tree's own link",
       [](const TempTree &t) {
         (void)unlink(t.path("f/a.json").c_str());
         if (link(t.path("set/a.json").c_str(), t.path("f/a.json").c_str()) !=
             0)
           ADD_FAILURE() << "link";
       },
       nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    tree.write("set/a.json", "kept a");
    tree.write("f/a.json", "new a");
    c.make(tree);
    unique_fd set(open(tree.path("set").c_str(), O_RDONLY | O_DIRECTORY));
    unique_fd folder(open(tree.path("f").c_str(), O_RDONLY | O_DIRECTORY));
    std::string text;
    struct stat status;
    const char *why = nullptr;
    const bool read = read_kept_file(set.get(), "a.json", folder.get(),
                                     "a.json", 1024, &text, &status, &why);
    EXPECT_EQ(read, c.why == nullptr) << (why != nullptr ? why : "");
    if (c.why != nullptr) {
      ASSERT_NE(why, nullptr);
      EXPECT_STREQ(why, c.why);
    } else {
      EXPECT_EQ(text, "kept a");
    }
  }
}

// A document stored twice in one run (an early commit, then the later
// version) keeps what it held before the run, never the first version,
// whether its folder is the set's own or a part of it the run made.
TEST(KeptSetOneRun, ASecondVersionKeepsWhatWasThereBeforeTheRun) {
  struct Case {
    const char *name;
    const char *folder, *tag;
  };
  for (const Case &c : {Case{"the set's own folder", "f", ""},
                        Case{"a part the run made", "f/g", "g"}}) {
    SCOPED_TRACE(c.name);
    TempTree fresh;
    const std::string document = std::string(c.folder) + "/a.json";
    fresh.write(document, "before the run");
    held_folder up = hold(fresh.root()), conf = hold(fresh.path("f"));
    held_folder part =
        c.tag[0] != '\0' ? hold(fresh.path(c.folder)) : held_folder();
    held_folder &in = c.tag[0] != '\0' ? part : conf;
    kept_set set;
    set.place(up.fd.get(), "f.earlier", fresh.path("f.earlier"));
    set.name_folder(&conf, "");
    if (c.tag[0] != '\0')
      set.name_folder(&part, c.tag);
    set.keep_for(first_upgrade);
    for (const std::string text : {"first version", "second version"}) {
      commit_group group(8);
      group.keep_earlier_in(&set);
      ASSERT_TRUE(group.stage(in, "a.json", "a.json", text.data(), text.size(),
                              0640, me(), store_owner::conf));
      commit_group::failure failed;
      ASSERT_TRUE(group.commit(&failed))
          << text << ": " << strerror(failed.cause.error);
    }
    EXPECT_EQ(read_file(fresh.path(document)), "second version");
    const std::string kept = c.tag[0] != '\0'
                                 ? std::string("f.earlier/") + c.tag + "/a.json"
                                 : std::string("f.earlier/a.json");
    EXPECT_EQ(read_file(fresh.path(kept)), "before the run");
  }
}

} // namespace
