// The durable writes: each change made, and flushed before it is told.
#include "util/store/writes.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/kb/listing.hpp"
#include "util/store/config_tree.hpp"
#include "util/store/kept/kept_format.hpp"
#include "util/store/say.hpp"

namespace {

// Carries out each change on the real tree, mostly by renames relative to folder descriptors
// already held open, so a path swapped meanwhile cannot redirect them. The move aside and the move
// back count as done only after the parent folder is fsynced. Links are restored in two phases:
// restore_link() renames and remembers the target folder, flush_restored() then syncs the
// remembered folders. make_tree_writes() picks this class for a run that writes, and otherwise
// sets the group to record only.
class made_writes final : public tree_writes {
public:
  int list(const held_folder &folder, const char *suffix,
           kb_list **list) override {
    return kb_get_files_in_folder_at(folder.fd.get(), suffix, list,
                                     kb_sweep::temp_files, folder.root);
  }

  void sweep(const held_folder &folder) override {
    (void)kb_remove_temp_files_at(folder.fd.get());
  }

  // The verb only affects the wording of a dry run, so it is ignored here.
  bool commit(config_tree *tree, record_verb,
              commit_group::failure *failed) override {
    return tree->group.commit(failed);
  }

  // Renames within the folder held open since the start, so the folder that
  // moves is the one that was read.
  bool move_aside(config_tree *tree) override {
    const char *folder = tree->folder_shown.c_str();
    const std::string old_name = tree->name + ".old";
    const int parent = tree->parent.get();
    // An empty folder already at the ".old" name is replaced by the rename; one with entries makes
    // it fail with ENOTEMPTY or EEXIST.
    if (renameat(parent, tree->name.c_str(), parent, old_name.c_str()) != 0) {
      // Saved first, because the fstatat and the printing in tell_old_in_the_way() may overwrite
      // errno before strerror needs it.
      const int error = errno;
      tell_old_in_the_way(*tree, error);
      sayf("<3> Failed to rename %s: %s\n", folder, strerror(error));
      say("<3> Failed to remove config directory");
      return false;
    }
    // The move has happened either way; told as done only once it is
    // durable, as a store is.
    if (fsync(parent) != 0) {
      const int error = errno;
      sayf("<3> Failed to flush the folder %s: %s\n",
           folder_above(tree->folder_shown).c_str(), strerror(error));
      sayf("<3> Moved %s aside to %s.old, but the move may not survive a "
           "power cut\n",
           folder, folder);
      return false;
    }
    // The most far-reaching thing a run does is not done silently.
    sayf("<5> Moved %s aside to %s.old: it names no Manager\n", folder, folder);
    return true;
  }

  // Returns an exit status, not a bool: 0 is success. A failed flush gives 1 although the rename
  // has already taken place.
  int move_back(config_tree *tree) override {
    const char *folder = tree->folder_shown.c_str();
    const std::string old_name = tree->name + ".old";
    if (!tree->parent ||
        renameat(tree->parent.get(), old_name.c_str(), tree->parent.get(),
                 tree->name.c_str()) != 0) {
      // The parent is tested before errno, since without a parent no rename was tried and errno
      // would be stale.
      if (!tree->parent || errno == ENOENT) {
        sayf("<3> Nothing to restore: no %s and no %s.old\n", folder, folder);
        return 1;
      }
      sayf("<3> Failed to rename %s.old: %s\n", folder, strerror(errno));
      return 1;
    }
    if (fsync(tree->parent.get()) != 0) {
      sayf("<3> Failed to flush the folder of %s: %s\n", folder,
           strerror(errno));
      return 1;
    }
    sayf("<5> Restored %s from %s.old, where an upgrade had moved it aside\n",
         folder, folder);
    return 0;
  }

  bool restore_link(config_tree *, const kept_entry &entry,
                    const held_folder &to, const char *path) override {
    // A rename acts on the link itself and never follows it; whatever non-folder holds the name in
    // `to` is replaced.
    if (renameat(entry.from, entry.name.c_str(), to.fd.get(),
                 entry.name.c_str()) != 0) {
      sayf("<3> Failed to restore %s: %s\n", path, strerror(errno));
      return false;
    }
    moved_into_.push_back(to.fd.get());
    return true;
  }

  bool flush_restored(config_tree *tree) override {
    // Stops at the first failure with the list intact, so a further call would sync every folder
    // again.
    for (int folder : moved_into_) {
      if (fsync(folder) != 0) {
        sayf("<3> Failed to flush a folder of %s: %s\n",
             tree->folder_shown.c_str(), strerror(errno));
        return false;
      }
    }
    // Forgets the descriptors, as their numbers may be closed or reused later.
    moved_into_.clear();
    return true;
  }

  void leave(const config_tree &, const char *) override {}

  bool remove_set(config_tree *tree) override {
    if (!drop_kept_set(tree->parent.get(), kept_format::set_name(tree->name))) {
      sayf("<3> Failed to remove %s: %s\n", tree->earlier.path().c_str(),
           strerror(errno));
      return false;
    }
    return true;
  }

  // The name is derived in two steps, tree name to set name to dropped name, and the result is
  // ignored because a leftover harms nothing.
  void sweep_dropped_set(config_tree *tree) override {
    (void)remove_kept_folder(
        tree->parent.get(),
        kept_format::dropped_name(kept_format::set_name(tree->name)).c_str());
  }

  void report_restored(const config_tree &tree, std::size_t count,
                       const std::string &release) override {
    sayf("<5> Restored %zu document%s of %s as they were before the upgrade "
         "by release %s\n",
         count, count == 1 ? "" : "s", tree.folder_shown.c_str(),
         release.c_str());
  }

  int status() const override { return 0; }

private:
  // Borrowed descriptors, never closed here: their folders must stay open until flush_restored().
  // Three links restored into one folder give three entries and three fsyncs.
  std::vector<int> moved_into_;
};

} // namespace

void tell_old_in_the_way(const config_tree &tree, int error) {
  struct stat status;
  // Only these errors can mean that ".old" is in the way: ENOTDIR when it is no folder, the others
  // when it has entries. With EACCES, say, nothing is printed. AT_SYMLINK_NOFOLLOW lets even a
  // dangling link count as present.
  if ((error != ENOTEMPTY && error != EEXIST && error != ENOTDIR) ||
      fstatat(tree.parent.get(), (tree.name + ".old").c_str(), &status,
              AT_SYMLINK_NOFOLLOW) != 0)
    return;
  const char *folder = tree.folder_shown.c_str();
  sayf("<3> Found %s.old from an earlier move aside: move it away or remove "
       "it, then run again\n",
       folder);
}

std::unique_ptr<tree_writes> durable_writes() {
  return std::make_unique<made_writes>();
}

std::unique_ptr<tree_writes> make_tree_writes(const target &where,
                                              commit_group *group) {
  if (where.writes == run_writes::made)
    return durable_writes();
  // Must happen before the group commits. Texts are kept only for a unified diff, which needs the
  // contents to compare.
  group->record_only(where.diff == run_diff::unified
                         ? commit_group::record_texts::kept
                         : commit_group::record_texts::none);
  return recorded_writes(where.diff);
}
