#include "util/store/commit.hpp"

#include <cerrno>
#include <cstdio>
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
#include "util/kb/listing.hpp"

namespace {

bool stage(commit_group *group, const held_folder &folder,
           const std::string &name, const std::string &text,
           store_owner whose = store_owner::conf) {
  return group->stage(folder, name.c_str(), folder.path + "/" + name,
                      text.data(), text.size(), 0640, me(), whose);
}

class CommitGroup : public testing::Test {
protected:
  void SetUp() override {
    for (const char *name : {"a.json", "b.json", "c.json"})
      tree.write(std::string("f/") + name, std::string("old ") + name);
  }
  std::string file(const std::string &name) {
    return read_file(tree.path("f/" + name));
  }

  TempTree tree;
};

TEST_F(CommitGroup, NothingIsReplacedBeforeTheCommit) {
  held_folder folder = hold(tree.path("f"));
  {
    commit_group group(8);
    ASSERT_TRUE(stage(&group, folder, "a.json", "new a"));
    ASSERT_TRUE(stage(&group, folder, "d.json", "new d"));
    EXPECT_EQ(file("a.json"), "old a.json");
    EXPECT_FALSE(exists(tree.path("f/d.json")));
    EXPECT_EQ(list_folder(tree.path("f")).size(), 5u) << "two temporary files";
  }
  // Dropped without a commit: only the earlier files remain.
  EXPECT_EQ(list_folder(tree.path("f")),
            (std::vector<std::string>{"a.json", "b.json", "c.json"}));
  EXPECT_EQ(file("a.json"), "old a.json");
}

TEST_F(CommitGroup, CommitReplacesExactlyWithModeWhateverTheUmask) {
  const std::string text("{\n  \"a\": 1\n}\0tail", 17);
  for (mode_t mask : {0000, 0077, 0777}) {
    held_folder folder = hold(tree.path("f"));
    commit_group group(8);
    const mode_t saved = umask(mask);
    const bool staged = stage(&group, folder, "a.json", text) &&
                        stage(&group, folder, "e.json", "");
    umask(saved);
    ASSERT_TRUE(staged) << "umask " << mask;
    commit_group::failure failed;
    ASSERT_TRUE(group.commit(&failed));
    EXPECT_EQ(file("a.json"), text);
    EXPECT_EQ(file("e.json"), "");
    for (const char *name : {"a.json", "e.json"}) {
      const struct stat status = stat_of(tree.path("f/") + name);
      EXPECT_EQ(status.st_mode & 07777, 0640u) << name;
      EXPECT_EQ(status.st_uid, geteuid()) << name;
    }
    EXPECT_EQ(group.size(), 0u);
    EXPECT_EQ(
        list_folder(tree.path("f")),
        (std::vector<std::string>{"a.json", "b.json", "c.json", "e.json"}));
  }
}

// A failing rename stops the commit there: what came before is stored,
// that document and the ones after it keep their earlier content, and no
// temporary file stays.
TEST_F(CommitGroup, FailedRenameStoresThePrefix) {
  held_folder folder = hold(tree.path("f"));
  tree.mkdir("f/b.json.d/full");
  commit_group group(8);
  ASSERT_TRUE(stage(&group, folder, "a.json", "new a"));
  // Replacing a non-empty folder fails at the rename, after staging worked.
  ASSERT_TRUE(stage(&group, folder, "b.json.d", "new b", store_owner::netrecv));
  ASSERT_TRUE(stage(&group, folder, "c.json", "new c"));
  commit_group::failure failed;
  EXPECT_FALSE(group.commit(&failed));
  EXPECT_EQ(failed.index, 1u);
  EXPECT_EQ(failed.path, tree.path("f/b.json.d"));
  EXPECT_EQ(failed.whose, store_owner::netrecv);
  EXPECT_EQ(file("a.json"), "new a");
  EXPECT_EQ(file("c.json"), "old c.json");
  EXPECT_EQ(
      list_folder(tree.path("f")),
      (std::vector<std::string>{"a.json", "b.json", "b.json.d", "c.json"}));
}

// The group keeps one fence: a second is refused, the first stays, and the
// commit stores everything in order all the same. After the commit the
// group is empty and takes a fence again.
TEST_F(CommitGroup, SecondFenceIsRefused) {
  held_folder folder = hold(tree.path("f"));
  commit_group group(8);
  ASSERT_TRUE(stage(&group, folder, "a.json", "new a"));
  EXPECT_TRUE(group.fence());
  ASSERT_TRUE(stage(&group, folder, "b.json", "new b"));
  errno = 0;
  EXPECT_FALSE(group.fence());
  EXPECT_EQ(errno, EBUSY);
  ASSERT_TRUE(stage(&group, folder, "c.json", "new c"));
  commit_group::failure failed;
  ASSERT_TRUE(group.commit(&failed));
  for (const char *name : {"a.json", "b.json", "c.json"})
    EXPECT_EQ(file(name), std::string("new ") + name[0]);
  EXPECT_TRUE(group.fence()) << "a commit ends the fence";
}

// A reserved place holds what the reserver wrote until fill() replaces it,
// in its place in the order, also when the window made the group settle
// past it; a failure there stops what follows, and either way one
// temporary file per document is left to rename. So both for a place held
// in memory, which has no file until it is filled or committed, and for one
// beyond the budget, written at once; and whichever durable step the file
// system takes (the last file written back is a filled place here, or
// none is open at the commit).
TEST_F(CommitGroup, ReservedPlacesKeepTheirOrder) {
  struct Case {
    const char *name;
    bool fill;
    bool block;                        // the reserved document's rename fails
    std::vector<std::string> expected; // a, b, c
    std::size_t failed_at;
  } cases[] = {
      {"Filled", true, false, {"new a", "filled b", "new c"}, SIZE_MAX},
      {"Reserved", false, false, {"new a", "reserved b", "new c"}, SIZE_MAX},
      {"FailedFilled", true, true, {"new a", "old b.json", "old c.json"}, 1},
      {"FailedReserved", false, true, {"new a", "old b.json", "old c.json"}, 1},
  };
  for (const durable_step step :
       {durable_step::sync_file_system, durable_step::check_each,
        durable_step::sync_last})
    for (const std::size_t budget :
         {commit_group::default_held_budget, std::size_t{0}})
      for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) +
                     (budget == 0 ? ", written" : ", held") + ", step " +
                     std::to_string(static_cast<int>(step)));
        const bool in_memory = budget != 0;
        TempTree t;
        for (const char *name : {"a.json", "b.json", "c.json"})
          t.write(std::string("f/") + name, std::string("old ") + name);
        held_folder folder = hold(t.path("f"));
        folder.step = step;
        const std::string reserved = c.block ? "b.json.d" : "b.json";
        if (c.block)
          t.mkdir("f/b.json.d/full");
        // Room for a written place's file and the descriptor kept to read
        // it back, so that settling never commits early here.
        commit_group group(2, budget);
        ASSERT_TRUE(stage(&group, folder, "a.json", "new a"));
        ASSERT_TRUE(group.settle());
        std::size_t slot = SIZE_MAX;
        const std::string first = "reserved b";
        ASSERT_TRUE(group.reserve(folder, reserved.c_str(), "b", first.data(),
                                  first.size(), 0640, me(),
                                  store_owner::netsend, &slot));
        EXPECT_EQ(slot, 1u);
        ASSERT_TRUE(group.settle());
        ASSERT_TRUE(stage(&group, folder, "c.json", "new c"));
        ASSERT_TRUE(group.settle());
        std::string held;
        ASSERT_TRUE(group.read(slot, &held));
        EXPECT_EQ(held, first);
        if (c.fill) {
          const std::string text = "filled b";
          ASSERT_TRUE(group.fill(slot, text.data(), text.size()));
          errno = 0;
          EXPECT_FALSE(group.fill(slot, text.data(), text.size()));
          EXPECT_EQ(errno, EEXIST) << "a place is filled once";
          // Written, and never read again: no descriptor is kept for it.
          errno = 0;
          EXPECT_FALSE(group.read(slot, &held));
          EXPECT_EQ(errno, EBADF);
        }
        EXPECT_EQ(list_folder(t.path("f")).size(),
                  (c.block ? 7u : 6u) - (in_memory && !c.fill ? 1u : 0u))
            << "one temporary file per document written";
        commit_group::failure failed{SIZE_MAX, "", store_owner::conf, {}};
        EXPECT_EQ(group.commit(&failed), c.failed_at == SIZE_MAX);
        EXPECT_EQ(failed.index, c.failed_at);
        if (c.failed_at != SIZE_MAX) {
          EXPECT_EQ(failed.whose, store_owner::netsend) << "the reserver's";
          EXPECT_EQ(failed.cause.call, store_call::rename);
        }
        EXPECT_EQ(read_file(t.path("f/a.json")), c.expected[0]);
        EXPECT_EQ(read_file(t.path("f/b.json")), c.expected[1]);
        EXPECT_EQ(read_file(t.path("f/c.json")), c.expected[2]);
        EXPECT_EQ(list_folder(t.path("f")).size(), c.block ? 4u : 3u)
            << "a temporary file was left behind";
      }
}

// The temporary file of a place beyond the budget is given to the account,
// in a folder it may write: it is read back through the descriptor the
// group kept, never by its name, whatever the name leads to now.
TEST_F(CommitGroup, PlaceIsReadBackThroughItsOwnFile) {
  held_folder folder = hold(tree.path("f"));
  commit_group group(8, 0);
  std::size_t slot = SIZE_MAX;
  const std::string text = "reserved";
  ASSERT_TRUE(group.reserve(folder, "a.json", "a", text.data(), text.size(),
                            0640, me(), store_owner::netsend, &slot));
  std::string temp;
  for (const std::string &name : list_folder(tree.path("f")))
    if (kb_is_temp_name(name.c_str()))
      temp = tree.path("f/" + name);
  ASSERT_FALSE(temp.empty());
  ASSERT_EQ(unlink(temp.c_str()), 0);
  tree.write("f/" + temp.substr(temp.rfind('/') + 1), "someone else's");
  std::string held;
  EXPECT_TRUE(group.read(slot, &held)) << strerror(errno);
  EXPECT_EQ(held, text);
  EXPECT_EQ(read_file(temp), "someone else's");
}

// The descriptors kept to read places back count in the window; when they
// alone fill it, settling commits what is staged early, which frees them.
TEST_F(CommitGroup, PlacesDescriptorsCountInTheWindow) {
  held_folder folder = hold(tree.path("f"));
  commit_group group(3, 0);
  std::size_t a = SIZE_MAX, b = SIZE_MAX, c = SIZE_MAX;
  ASSERT_TRUE(group.reserve(folder, "a.json", "a", "new a", 5, 0640, me(),
                            store_owner::netsend, &a));
  EXPECT_FALSE(group.full()) << "its file and the kept descriptor: 2 of 3";
  ASSERT_TRUE(group.reserve(folder, "b.json", "b", "new b", 5, 0640, me(),
                            store_owner::netsend, &b));
  ASSERT_TRUE(group.full());
  ASSERT_TRUE(group.settle());
  EXPECT_FALSE(group.full()) << "two kept descriptors of 3";
  EXPECT_TRUE(group.holds(a) && group.holds(b)) << "settled, not committed";
  EXPECT_EQ(file("a.json"), "old a.json");
  ASSERT_TRUE(group.reserve(folder, "c.json", "c", "new c", 5, 0640, me(),
                            store_owner::netsend, &c));
  ASSERT_TRUE(group.full());
  ASSERT_TRUE(group.settle());
  EXPECT_FALSE(group.full());
  EXPECT_FALSE(group.holds(a) || group.holds(b) || group.holds(c))
      << "committed early";
  EXPECT_EQ(file("a.json"), "new a");
  EXPECT_EQ(file("b.json"), "new b");
  EXPECT_EQ(file("c.json"), "new c");
  EXPECT_EQ(list_folder(tree.path("f")).size(), 3u) << "a temporary file left";
}

// Another account that sees one temporary name cannot foresee the next:
// names planted where a count would go next leave the store unhindered.
TEST_F(CommitGroup, TemporaryNamesCannotBeForeseen) {
  held_folder folder = hold(tree.path("f"));
  commit_group group(8);
  ASSERT_TRUE(stage(&group, folder, "a.json", "new a"));
  std::string seen;
  for (const std::string &name : list_folder(tree.path("f")))
    if (kb_is_temp_name(name.c_str()))
      seen = name;
  ASSERT_FALSE(seen.empty());
  const std::size_t digits = seen.size() - std::strlen(".kbtmp") - 16;
  const std::uint64_t unique =
      std::stoull(seen.substr(digits, 16), nullptr, 16);
  for (std::uint64_t next = unique - 64; next != unique + 64; ++next) {
    const std::string planted = tree.path("f/" + kb_temp_name("b.json", next));
    ASSERT_EQ(symlink("/nonexistent", planted.c_str()), 0);
  }
  EXPECT_TRUE(stage(&group, folder, "b.json", "new b")) << strerror(errno);
  commit_group::failure failed;
  ASSERT_TRUE(group.commit(&failed));
  EXPECT_EQ(file("b.json"), "new b");
}

// The window is kept by refusal, not by luck: a staging call made while the
// group is full fails at once, whatever the window, and settling lets it on.
TEST_F(CommitGroup, StagingWhileFullIsRefused) {
  held_folder folder = hold(tree.path("f"));
  for (const std::size_t budget :
       {commit_group::default_held_budget, std::size_t{0}}) {
    SCOPED_TRACE(budget == 0 ? "written" : "held");
    commit_group group(2, budget);
    std::size_t slot = SIZE_MAX;
    const std::string text = "reserved";
    ASSERT_TRUE(group.reserve(folder, "a.json", "a", text.data(), text.size(),
                              0640, me(), store_owner::netsend, &slot));
    // A written place takes two descriptors (its file and the one kept to
    // read it back), a held place none.
    if (!group.full()) {
      ASSERT_TRUE(stage(&group, folder, "b.json", "new b"));
    }
    if (!group.full()) {
      ASSERT_TRUE(stage(&group, folder, "c.json", "new c"));
    }
    ASSERT_TRUE(group.full());
    const std::size_t staged = group.size();
    const std::vector<std::string> files = list_folder(tree.path("f"));
    struct Call {
      const char *name;
      bool (*call)(commit_group *, const held_folder &, std::size_t);
    } calls[] = {
        {"stage", [](commit_group *g, const held_folder &f,
                     std::size_t) { return stage(g, f, "d.json", "new d"); }},
        {"reserve",
         [](commit_group *g, const held_folder &f, std::size_t) {
           std::size_t other = SIZE_MAX;
           return g->reserve(f, "d.json", "d", "x", 1, 0640, me(),
                             store_owner::netsend, &other);
         }},
        {"fill", [](commit_group *g, const held_folder &,
                    std::size_t place) { return g->fill(place, "filled", 6); }},
    };
    for (const Call &call : calls) {
      errno = 0;
      EXPECT_FALSE(call.call(&group, folder, slot)) << call.name;
      EXPECT_EQ(errno, EMFILE) << call.name;
      EXPECT_EQ(group.size(), staged) << call.name;
      EXPECT_EQ(list_folder(tree.path("f")), files) << call.name;
    }
    ASSERT_TRUE(group.settle());
    EXPECT_TRUE(group.fill(slot, "filled", 6)) << strerror(errno);
    commit_group::failure failed;
    ASSERT_TRUE(group.commit(&failed));
    EXPECT_EQ(file("a.json"), "filled");
  }
}

// Only a slot the group holds is read: one past the end, or one an early
// commit stored, is refused rather than read out of bounds.
TEST_F(CommitGroup, ReadOfASlotNotHeldIsRefused) {
  held_folder folder = hold(tree.path("f"));
  commit_group group(8);
  std::size_t slot = SIZE_MAX;
  ASSERT_TRUE(group.reserve(folder, "a.json", "a", "held", 4, 0640, me(),
                            store_owner::netsend, &slot));
  std::string text;
  for (const std::size_t other : {slot + 1, slot + 100}) {
    errno = 0;
    EXPECT_FALSE(group.read(other, &text)) << other;
    EXPECT_EQ(errno, ENOENT) << other;
  }
  commit_group::failure failed;
  ASSERT_TRUE(group.commit(&failed));
  errno = 0;
  EXPECT_FALSE(group.read(slot, &text)) << "stored by the commit";
  EXPECT_EQ(errno, ENOENT);
}

// Places are held in memory up to the budget, in all: one beyond it is
// written at once, and a filled place frees its share.
TEST_F(CommitGroup, PlacesAreHeldWithinTheBudget) {
  held_folder folder = hold(tree.path("f"));
  commit_group group(8, 10);
  const auto temps = [&] { return list_folder(tree.path("f")).size() - 3; };
  const std::string ten = "0123456789", one = "x";
  std::size_t a = SIZE_MAX, b = SIZE_MAX, c = SIZE_MAX;
  ASSERT_TRUE(group.reserve(folder, "a.json", "a", ten.data(), ten.size(), 0640,
                            me(), store_owner::netsend, &a));
  EXPECT_EQ(temps(), 0u) << "a place of exactly the room left is held";
  ASSERT_TRUE(group.reserve(folder, "b.json", "b", one.data(), one.size(), 0640,
                            me(), store_owner::netsend, &b));
  EXPECT_EQ(temps(), 1u) << "a held, b beyond the budget";
  ASSERT_TRUE(group.fill(a, one.data(), one.size()));
  ASSERT_TRUE(group.reserve(folder, "c.json", "c", ten.data(), ten.size(), 0640,
                            me(), store_owner::netsend, &c));
  EXPECT_EQ(temps(), 2u) << "c held in what a left";
  std::string text;
  ASSERT_TRUE(group.read(c, &text));
  EXPECT_EQ(text, ten);
  commit_group::failure failed;
  ASSERT_TRUE(group.commit(&failed));
  EXPECT_EQ(file("a.json"), one);
  EXPECT_EQ(file("b.json"), one);
  EXPECT_EQ(file("c.json"), ten);
  EXPECT_EQ(temps(), 0u);
}

// Slots outlive a commit: a committed place is no longer held, and later
// documents count on.
TEST_F(CommitGroup, SlotsOutliveACommit) {
  held_folder folder = hold(tree.path("f"));
  commit_group group(8);
  std::size_t first = SIZE_MAX, second = SIZE_MAX;
  const std::string text = "x";
  ASSERT_TRUE(group.reserve(folder, "a.json", "a", text.data(), text.size(),
                            0640, me(), store_owner::netsend, &first));
  commit_group::failure failed;
  ASSERT_TRUE(group.commit(&failed));
  EXPECT_FALSE(group.holds(first));
  ASSERT_TRUE(group.reserve(folder, "b.json", "b", text.data(), text.size(),
                            0640, me(), store_owner::netsend, &second));
  EXPECT_EQ(second, first + 1);
  EXPECT_TRUE(group.holds(second));
  errno = 0;
  EXPECT_FALSE(group.fill(first, text.data(), text.size()));
  EXPECT_EQ(errno, ENOENT);
  ASSERT_TRUE(group.commit(&failed));
  EXPECT_EQ(file("b.json"), "x");
}

// full() says so at the window exactly, not one document late.
TEST_F(CommitGroup, FullAtTheWindow) {
  held_folder folder = hold(tree.path("f"));
  commit_group group(2);
  ASSERT_TRUE(stage(&group, folder, "a.json", "new a"));
  EXPECT_FALSE(group.full());
  ASSERT_TRUE(stage(&group, folder, "b.json", "new b"));
  EXPECT_TRUE(group.full());
  ASSERT_TRUE(group.settle());
  EXPECT_FALSE(group.full());
}

// More documents than the window holds open: the earliest are settled on
// the way, and all are committed.
TEST_F(CommitGroup, SettlesWhenTheWindowIsFull) {
  held_folder folder = hold(tree.path("f"));
  commit_group group(2);
  const std::vector<std::string> names{"a.json", "b.json", "c.json", "d.json",
                                       "e.json"};
  for (const std::string &name : names) {
    if (group.full()) {
      ASSERT_TRUE(group.settle());
    }
    ASSERT_TRUE(stage(&group, folder, name, "new " + name));
  }
  commit_group::failure failed;
  ASSERT_TRUE(group.commit(&failed));
  for (const std::string &name : names)
    EXPECT_EQ(file(name), "new " + name);
  EXPECT_EQ(list_folder(tree.path("f")), names);
}

TEST_F(CommitGroup, SymlinkIsReplacedNotFollowed) {
  ASSERT_EQ(symlink("a.json", tree.path("f/link.json").c_str()), 0);
  held_folder folder = hold(tree.path("f"));
  commit_group group(8);
  ASSERT_TRUE(stage(&group, folder, "link.json", "new"));
  commit_group::failure failed;
  ASSERT_TRUE(group.commit(&failed));
  EXPECT_TRUE(S_ISREG(stat_of(tree.path("f/link.json")).st_mode));
  EXPECT_EQ(file("link.json"), "new");
  EXPECT_EQ(file("a.json"), "old a.json");
}

// Names up to the longest a folder takes: the temporary name is cut to fit.
TEST_F(CommitGroup, LongestNamesAreStored) {
  held_folder folder = hold(tree.path("f"));
  commit_group group(8);
  const std::string longest = std::string(250, 'x') + ".json";
  ASSERT_TRUE(stage(&group, folder, longest, "long")) << strerror(errno);
  commit_group::failure failed;
  ASSERT_TRUE(group.commit(&failed));
  EXPECT_EQ(file(longest), "long");
}

// The folder is held, not its path: a folder swapped in under the same
// name later gets nothing.
TEST_F(CommitGroup, StoresIntoTheHeldFolderAfterItsPathMoved) {
  held_folder folder = hold(tree.path("f"));
  ASSERT_EQ(rename(tree.path("f").c_str(), tree.path("moved").c_str()), 0);
  tree.mkdir("elsewhere");
  ASSERT_EQ(symlink(tree.path("elsewhere").c_str(), tree.path("f").c_str()), 0);
  commit_group group(8);
  ASSERT_TRUE(stage(&group, folder, "a.json", "new a"));
  commit_group::failure failed;
  ASSERT_TRUE(group.commit(&failed));
  EXPECT_EQ(read_file(tree.path("moved/a.json")), "new a");
  EXPECT_TRUE(list_folder(tree.path("elsewhere")).empty());
}

bool write_whole(const std::string &path, const std::string &text) {
  FILE *file = std::fopen(path.c_str(), "w");
  if (file == nullptr)
    return false;
  const bool ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  return std::fclose(file) == 0 && ok;
}

// Runs `body` in a child with a private mount namespace in which `folder`
// is a tmpfs of `kib` KiB; the body's result, or -1 without a namespace.
int on_small_tmpfs(const std::string &folder, int kib, int (*body)(void *),
                   void *context) {
  const pid_t child = fork();
  if (child < 0)
    return -1;
  if (child == 0) {
    const std::string size = "size=" + std::to_string(kib) + "k";
    if (unshare(CLONE_NEWNS) != 0 ||
        mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", folder.c_str(), "tmpfs", 0, size.c_str()) != 0)
      _exit(255);
    _exit(body(context));
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) == 255)
    return -1;
  return WEXITSTATUS(status);
}

// Fills the folder but for `pages` pages of room.
bool leave_room(const std::string &folder, int pages) {
  const std::string room = folder + "/room";
  const std::string block(4096 * pages, 'r');
  if (!write_whole(room, block))
    return false;
  const std::string page(4096, 'f');
  for (int i = 0; write_whole(folder + "/filler" + std::to_string(i), page);)
    ++i;
  return unlink(room.c_str()) == 0;
}

struct FullDisk {
  std::string folder;
  bool blocked; // the first document's rename fails
};

// Ten documents into room for three: early commits make room as staging
// goes; when one of them fails, its failure is what the group hands back.
int stage_on_full_disk(void *context) {
  auto *c = static_cast<FullDisk *>(context);
  for (int i = 0; i < 10; ++i)
    if (!write_whole(c->folder + "/d" + std::to_string(i), "old"))
      return 10;
  if (c->blocked && (mkdir((c->folder + "/x.d").c_str(), 0755) != 0 ||
                     !write_whole(c->folder + "/x.d/full", "")))
    return 11;
  if (!leave_room(c->folder, 3))
    return 12;
  held_folder folder = hold(c->folder);
  commit_group group(64);
  if (c->blocked && !stage(&group, folder, "x.d", "x"))
    return 13;
  int staged = 0;
  for (int i = 0; i < 10; ++i, ++staged)
    if (!stage(&group, folder, "d" + std::to_string(i), "new"))
      break;
  commit_group::failure failed{SIZE_MAX, "", store_owner::netsend, {}};
  const bool ok = group.commit(&failed);
  if (!c->blocked) {
    for (int i = 0; i < 10; ++i)
      if (read_file(c->folder + "/d" + std::to_string(i)) != "new")
        return 20 + i;
    return ok && staged == 10 ? 0 : 2;
  }
  // The early commit failed at x.d: nothing after it is stored, staging
  // stops, and the commit names x.d and the rename.
  if (ok || failed.path != c->folder + "/x.d" ||
      failed.cause.call != store_call::rename || staged == 10)
    return 3;
  for (int i = 0; i < 10; ++i)
    if (read_file(c->folder + "/d" + std::to_string(i)) != "old")
      return 30 + i;
  return 0;
}

// Ten places held in memory, a fence, then two documents, into room for
// three: writing the held places commits those before each that finds no
// room, and the documents staged after them follow. A second fault beside
// the full disk, the rename of document `blocked` (a folder in its place),
// fails that document and every later one, wherever it falls: inside the
// part an early commit stores, after it, or past the fence.
struct HeldFullDisk {
  std::string folder;
  int blocked; // -1: none
};

int commit_held_on_full_disk(void *context) {
  auto *c = static_cast<HeldFullDisk *>(context);
  const auto path = [&](int i) { return c->folder + "/d" + std::to_string(i); };
  for (int i = 0; i < 12; ++i)
    if (i == c->blocked ? mkdir(path(i).c_str(), 0755) != 0 ||
                              !write_whole(path(i) + "/full", "")
                        : !write_whole(path(i), "old"))
      return 10;
  if (!leave_room(c->folder, 3))
    return 12;
  held_folder folder = hold(c->folder);
  commit_group group(64);
  const std::string text = "new";
  for (int i = 0; i < 10; ++i) {
    const std::string name = "d" + std::to_string(i);
    std::size_t slot = SIZE_MAX;
    if (!group.reserve(folder, name.c_str(), path(i), text.data(), text.size(),
                       0640, me(), store_owner::netsend, &slot))
      return 13;
  }
  const store_owner after_fence = store_owner::localplay_receive;
  if (!group.fence() || !stage(&group, folder, "d10", "new", after_fence) ||
      !stage(&group, folder, "d11", "new", after_fence))
    return 14;
  commit_group::failure failed{SIZE_MAX, "", store_owner::conf, {}};
  const bool ok = group.commit(&failed);
  if (ok != (c->blocked < 0))
    return 2;
  if (!ok &&
      (failed.path != path(c->blocked) ||
       failed.cause.call != store_call::rename ||
       failed.whose != (c->blocked < 10 ? store_owner::netsend : after_fence)))
    return 3;
  for (int i = 0; i < 12; ++i)
    if (i != c->blocked &&
        read_file(path(i)) !=
            (c->blocked < 0 || i < c->blocked ? "new" : "old"))
      return 20 + i;
  return 0;
}

TEST_F(CommitGroup, FullDiskCommitsEarlyToMakeRoom) {
  if (geteuid() != 0)
    GTEST_SKIP() << "mounting a tmpfs needs root";
  for (bool blocked : {false, true}) {
    SCOPED_TRACE(blocked ? "EarlyCommitFails" : "EarlyCommits");
    FullDisk c{tree.path("f"), blocked};
    EXPECT_EQ(on_small_tmpfs(c.folder, 128, stage_on_full_disk, &c), 0)
        << "-1: no namespace";
  }
  // Held places: room for three, so early commits store d0-d2, d3-d5, ...
  for (const int blocked : {-1, 1, 4, 9, 10}) {
    SCOPED_TRACE("held places, blocked " + std::to_string(blocked));
    HeldFullDisk held{tree.path("f"), blocked};
    EXPECT_EQ(on_small_tmpfs(held.folder, 128, commit_held_on_full_disk, &held),
              0)
        << "-1: no namespace; 2: outcome; 3: blame; 2x: document x";
  }
}

struct ReadOnlyStage {
  std::string folder;
};

int stage_expecting_erofs(void *context) {
  auto *c = static_cast<ReadOnlyStage *>(context);
  held_folder folder;
  if (!open_folder_at(AT_FDCWD, c->folder.c_str(), c->folder, &folder,
                      follow::any, kb_root::host()))
    return 2;
  commit_group group(8);
  errno = 0;
  const std::string text = "new";
  const bool ok =
      group.stage(folder, "a.json", c->folder + "/a.json", text.data(),
                  text.size(), 0640, me(), store_owner::conf);
  return !ok && errno == EROFS && group.size() == 0 ? 0 : 1;
}

// Root ignores file modes, so a read-only mount makes the failure real.
TEST_F(CommitGroup, StagingInAReadOnlyFolderFails) {
  if (geteuid() != 0)
    GTEST_SKIP() << "mount namespaces need root";
  ReadOnlyStage c{tree.path("f")};
  EXPECT_EQ(in_private_mounts({c.folder}, stage_expecting_erofs, &c), 0)
      << "-1: no namespace, 1: staging did not fail with EROFS, 2: no folder";
  EXPECT_EQ(file("a.json"), "old a.json");
  EXPECT_EQ(list_folder(tree.path("f")).size(), 3u);
}

TEST_F(CommitGroup, OwnerIsSet) {
  if (geteuid() != 0)
    GTEST_SKIP() << "changing the owner needs root";
  held_folder folder = hold(tree.path("f"));
  commit_group group(8);
  const std::string text = "x";
  ASSERT_TRUE(group.stage(folder, "a.json", "a", text.data(), text.size(), 0640,
                          kb_account{65534, 4}, store_owner::conf));
  commit_group::failure failed;
  ASSERT_TRUE(group.commit(&failed));
  const struct stat status = stat_of(tree.path("f/a.json"));
  EXPECT_EQ(status.st_uid, 65534u);
  EXPECT_EQ(status.st_gid, 4u);
}

} // namespace
