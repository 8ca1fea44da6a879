// The recorded writes of a dry run: each intent checked where the durable
// writes would meet a refusal, printed as a "<6> Would ..." line, and never
// made.
#include "util/store/writes.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "util/kb/listing.hpp"
#include "util/store/config_tree.hpp"
#include "util/store/say.hpp"
#include "util/store/unified_diff.hpp"

namespace {

// closedir() also closes the descriptor that fdopendir() took over. unique_ptr does not call this
// on null, so a failed listing needs no check here.
struct DirCloser {
  void operator()(DIR *listing) const noexcept { (void)closedir(listing); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// What the move aside's rename would meet: a file, or a folder with
// something in it, under the old name refuses it. The file system's own
// refusals (read-only, no room) are not foreseen.
bool would_rename(int parent, const char *old_name) {
  struct stat status;
  // An absent old name refuses nothing, and other errors of this look are not told here either. A
  // link is judged as itself, not by what it leads to, as rename() treats it.
  if (fstatat(parent, old_name, &status, AT_SYMLINK_NOFOLLOW) != 0)
    return true;
  // rename() puts a folder only over another folder, so a file or a link means ENOTDIR; errno is
  // set by hand because move_aside() prints it.
  if (!S_ISDIR(status.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  unique_fd fd(
      openat(parent, old_name,
             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOATIME | O_CLOEXEC));
  DirPtr listing(fd ? fdopendir(fd.get()) : nullptr);
  // fdopendir() takes the descriptor only when it succeeds; until then it stays with fd, so
  // release() has to come after this test.
  if (!listing)
    return true;      // the rename alone can say
  (void)fd.release(); // the listing closes it
  bool empty = true;
  while (const dirent *entry = readdir(listing.get()))
    empty = empty && (std::strcmp(entry->d_name, ".") == 0 ||
                      std::strcmp(entry->d_name, "..") == 0);
  // rename() replaces an empty folder, so only an entry besides "." and ".." is in the way.
  if (empty)
    return true;
  errno = ENOTEMPTY;
  return false;
}

// Methods that foresee a change print it and set would_change_, which status() turns into 2. The
// flag is never cleared, so one such intent decides for the object's whole life.
class recording_writes final : public tree_writes {
public:
  explicit recording_writes(run_diff diff) : diff_(diff) {}

  int list(const held_folder &folder, const char *suffix,
           kb_list **list) override {
    return kb_get_files_in_folder_at(folder.fd.get(), suffix, list,
                                     kb_sweep::none, folder.root);
  }

  void sweep(const held_folder &) override {}

  bool commit(config_tree *tree, record_verb verb,
              commit_group::failure *failed) override {
    // The records are taken and told even when the commit fails; its result is returned only
    // afterwards.
    const bool ok = tree->group.commit(failed);
    tell_replaced(*tree);
    for (const commit_group::record &change : tree->group.take_records()) {
      would_change_ = true;
      if (verb == record_verb::store)
        sayf("<6> Would store %s\n", change.path.c_str());
      else
        sayf("<6> Would restore %s\n", change.path.c_str());
      if (diff_ != run_diff::unified)
        continue;
      // The diff is built whole before it is printed, so running out of memory halfway leaves no
      // partial diff. The loop then goes on with the next record, and the commit's result stands.
      try {
        std::string diff;
        append_unified_diff(&diff, change.path, change.before, change.after);
        say_text(diff);
      } catch (const std::bad_alloc &) {
        say("<3> Out of memory");
      }
    }
    return ok;
  }

  bool move_aside(config_tree *tree) override {
    const char *folder = tree->folder_shown.c_str();
    const std::string old_name = tree->name + ".old";
    if (!would_rename(tree->parent.get(), old_name.c_str())) {
      // Saved first, because tell_old_in_the_way() may overwrite errno before the line below
      // prints it.
      const int error = errno;
      tell_old_in_the_way(*tree, error);
      sayf("<3> Failed to rename %s: %s\n", folder, strerror(error));
      say("<3> Failed to remove config directory");
      return false;
    }
    would_change_ = true;
    sayf("<6> Would move %s aside to %s.old: it names no Manager\n", folder,
         folder);
    return true;
  }

  int move_back(config_tree *tree) override {
    const char *folder = tree->folder_shown.c_str();
    const std::string old_name = tree->name + ".old";
    struct stat status;
    if (!tree->parent || fstatat(tree->parent.get(), old_name.c_str(), &status,
                                 AT_SYMLINK_NOFOLLOW) != 0) {
      // Without a parent no look was made and errno is stale, so that case is tested before errno
      // is read.
      if (!tree->parent || errno == ENOENT) {
        sayf("<3> Nothing to restore: no %s and no %s.old\n", folder, folder);
        return 1;
      }
      sayf("<3> Failed to look at %s.old: %s\n", folder, strerror(errno));
      return 1;
    }
    would_change_ = true;
    sayf("<6> Would move %s.old back to %s\n", folder, folder);
    return 2;
  }

  bool restore_link(config_tree *, const kept_entry &, const held_folder &,
                    const char *path) override {
    would_change_ = true;
    sayf("<6> Would restore %s\n", path);
    return true;
  }

  bool flush_restored(config_tree *) override { return true; }

  // Sets no flag: a document left in place is no change, so a run with only such lines still has
  // status 0.
  void leave(const config_tree &tree, const char *path) override {
    sayf("<6> Would leave %s: not in %s\n", path, tree.earlier.path().c_str());
  }

  bool remove_set(config_tree *tree) override {
    would_change_ = true;
    sayf("<6> Would remove %s\n", tree->earlier.path().c_str());
    return true;
  }

  void sweep_dropped_set(config_tree *) override {}

  void report_restored(const config_tree &, std::size_t,
                       const std::string &) override {}

  int status() const override { return would_change_ ? 2 : 0; }

private:
  // Once, before the first document it would keep is told.
  void tell_replaced(const config_tree &tree) {
    // commit() calls this each time; the flag keeps the line to one per object.
    if (told_replaced_ || !tree.earlier.would_replace())
      return;
    told_replaced_ = true;
    would_change_ = true;
    const std::string &release = tree.earlier.replaced_release();
    if (release.empty())
      sayf("<6> Would replace %s, which has no record\n",
           tree.earlier.path().c_str());
    else
      sayf("<6> Would replace %s, kept by release %s\n",
           tree.earlier.path().c_str(), release.c_str());
  }

  run_diff diff_;
  bool would_change_ = false;
  bool told_replaced_ = false;
};

} // namespace

std::unique_ptr<tree_writes> recorded_writes(run_diff diff) {
  return std::make_unique<recording_writes>(diff);
}
