#include "driver/restore.hpp"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "driver/trail.hpp"
#include "util/kb/listing.hpp"
#include "util/kb/owned.hpp"
#include "util/kb/text.hpp"
#include "util/store/config_tree.hpp"
#include "util/store/kept_set.hpp"
#include "util/store/say.hpp"

namespace {

bool dry_run(const config_tree &tree) {
  return tree.where->writes == run_writes::recorded;
}

int foretell_moving_back(const config_tree &tree) {
  const char *folder = tree.folder_shown.c_str();
  const std::string old_name = tree.name + ".old";
  struct stat status;
  if (!tree.parent || fstatat(tree.parent.get(), old_name.c_str(), &status,
                              AT_SYMLINK_NOFOLLOW) != 0) {
    if (!tree.parent || errno == ENOENT) {
      sayf("<3> Nothing to restore: no %s and no %s.old\n", folder, folder);
      return 1;
    }
    sayf("<3> Failed to look at %s.old: %s\n", folder, strerror(errno));
    return 1;
  }
  sayf("<6> Would move %s.old back to %s\n", folder, folder);
  return 2;
}

int restore_moved_aside(const config_tree &tree) {
  if (dry_run(tree))
    return foretell_moving_back(tree);
  const char *folder = tree.folder_shown.c_str();
  const std::string old_name = tree.name + ".old";
  if (!tree.parent || renameat(tree.parent.get(), old_name.c_str(),
                               tree.parent.get(), tree.name.c_str()) != 0) {
    if (!tree.parent || errno == ENOENT) {
      sayf("<3> Nothing to restore: no %s and no %s.old\n", folder, folder);
      return 1;
    }
    sayf("<3> Failed to rename %s.old: %s\n", folder, strerror(errno));
    return 1;
  }
  if (fsync(tree.parent.get()) != 0) {
    sayf("<3> Failed to flush the folder of %s: %s\n", folder, strerror(errno));
    return 1;
  }
  sayf("<5> Restored %s from %s.old, where an upgrade had moved it aside\n",
       folder, folder);
  return 0;
}

// A run cut short may have left temporary files in `folder`; the restore
// gives the tree back without them, as the upgrade sweeps them.
// Housekeeping only: nothing ever reads them.
void sweep(const config_tree &tree, const held_folder &folder) {
  if (!dry_run(tree))
    (void)kb_remove_temp_files_at(folder.fd.get());
}

// The tree's folder a document of the set goes back to, opened as a run
// opens it.
held_folder *folder_for(config_tree *tree, const std::string &tag) {
  if (tag.empty())
    return &tree->root;
  held_folder *folder = tag == "netsend"   ? &tree->netsend
                        : tag == "netrecv" ? &tree->netrecv
                                           : nullptr;
  if (folder == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  if (*folder)
    return folder;
  if (!open_folder_at(tree->root.fd.get(), tag.c_str(),
                      tree->folder_shown + "/" + tag, folder, follow::trusted,
                      tree->root.root))
    return nullptr;
  sweep(*tree, *folder);
  return folder;
}

// The set's document `kept`: one link, or two when the other is the tree's
// `name` of `folder` (a run cut short before replacing it). On failure
// `*why` says why.
bool read_kept(int set, const char *kept, const held_folder &folder,
               const char *name, std::string *text, struct stat *status,
               const char **why) {
  unique_fd fd(
      openat(set, kept, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd || fstat(fd.get(), status) != 0) {
    *why = strerror(errno);
    return false;
  }
  struct stat in_tree;
  const bool tree_link =
      status->st_nlink == 2 &&
      fstatat(folder.fd.get(), name, &in_tree, AT_SYMLINK_NOFOLLOW) == 0 &&
      in_tree.st_dev == status->st_dev && in_tree.st_ino == status->st_ino;
  if (!S_ISREG(status->st_mode) || (status->st_nlink != 1 && !tree_link)) {
    *why =
        S_ISREG(status->st_mode) ? "more than one link" : "not a regular file";
    return false;
  }
  text->resize(static_cast<std::size_t>(status->st_size));
  std::size_t done = 0;
  while (done < text->size()) {
    const ssize_t got = pread(fd.get(), text->data() + done,
                              text->size() - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0) {
      *why = strerror(got == 0 ? ESTALE : errno); // ESTALE: it shrank
      return false;
    }
    done += static_cast<std::size_t>(got);
  }
  return true;
}

// A document of the set: the folder of the tree it goes back to, its name.
struct kept_document {
  std::string tag; // "" for the configuration folder itself
  std::string name;
  int from; // the set's folder that holds it
};

// Stages the set's document `kept`, in the set's folder `from`, over its
// place in the tree.
bool stage_kept(config_tree *tree, int from, const kept_document &kept) {
  const std::string part = kept.tag.empty()
                               ? tree->earlier.path()
                               : tree->earlier.path() + "/" + kept.tag;
  CharPtr kept_path(kb_path_for_message(part.c_str(), kept.name.c_str()));
  held_folder *folder = folder_for(tree, kept.tag);
  if (folder == nullptr) {
    sayf("<3> Failed to open folder %s/%s: %s\n", tree->folder_shown.c_str(),
         kept.tag.c_str(), strerror(errno));
    return false;
  }
  const char *name = kept.name.c_str();
  CharPtr path(kb_path_for_message(folder->path.c_str(), name));
  struct stat entry;
  if (fstatat(from, name, &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(entry.st_mode))
    return true; // moved back after the commit, as the link it was
  std::string text;
  struct stat status;
  const char *why = nullptr;
  if (!read_kept(from, name, *folder, name, &text, &status, &why)) {
    sayf("<3> Failed to read %s: %s\n", kept_path.get(), why);
    return false;
  }
  if (tree->group.full() && !tree->group.settle())
    return true; // the commit names the document that failed
  if (!tree->group.stage(*folder, name, path.get(), text.data(), text.size(),
                         status.st_mode & 07777, {status.st_uid, status.st_gid},
                         store_owner::conf)) {
    print_store_cause(tree->group.cause(), path.get());
    sayf("<3> Failed to store %s\n", path.get());
    return false;
  }
  return true;
}

// The documents of the set's folder `from` (tagged `tag`), in byte order.
bool list_kept(int from, const std::string &path, const std::string &tag,
               std::vector<kept_document> *documents) {
  kb_list *listed = nullptr;
  if (kb_get_files_in_folder_at(from, ".json", &listed) == 0) {
    sayf("<3> Failed to open folder %s: %s\n", path.c_str(), strerror(errno));
    return false;
  }
  ListPtr list(listed);
  const char *name = nullptr;
  for (std::size_t i = 0; kb_list_get(list.get(), i, &name) != 0; ++i)
    documents->push_back({tag, name, from});
  return true;
}

const char *const stream_tags[] = {"netsend", "netrecv"};

// Every document of the set, the configuration folder's first; the set's
// stream folders stay open in `parts`.
bool list_set(int set, const std::string &path,
              std::vector<kept_document> *documents,
              std::vector<unique_fd> *parts) {
  if (!list_kept(set, path, "", documents))
    return false;
  for (const char *tag : stream_tags) {
    unique_fd part;
    const std::string part_path = path + "/" + tag;
    if (!open_kept_part(set, tag, &part)) {
      if (errno == ENOENT)
        continue;
      sayf("<3> Failed to open folder %s: %s\n", part_path.c_str(),
           strerror(errno));
      return false;
    }
    if (!list_kept(part.get(), part_path, tag, documents))
      return false;
    parts->push_back(std::move(part));
  }
  return true;
}

// The links the set keeps go back by rename: they are the links that were
// there, and their targets were never replaced.
bool move_links_back(config_tree *tree,
                     const std::vector<kept_document> &names) {
  std::vector<int> moved_into;
  for (const kept_document &kept : names) {
    struct stat entry;
    const char *name = kept.name.c_str();
    if (fstatat(kept.from, name, &entry, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISLNK(entry.st_mode))
      continue;
    held_folder *folder = folder_for(tree, kept.tag);
    if (folder != nullptr && dry_run(*tree)) {
      CharPtr path(kb_path_for_message(folder->path.c_str(), name));
      sayf("<6> Would restore %s\n", path.get());
      continue;
    }
    if (folder == nullptr ||
        renameat(kept.from, name, folder->fd.get(), name) != 0) {
      CharPtr path(kb_path_for_message(
          (tree->folder_shown + "/" + kept.tag).c_str(), name));
      sayf("<3> Failed to restore %s: %s\n", path.get(), strerror(errno));
      return false;
    }
    moved_into.push_back(folder->fd.get());
  }
  for (int folder : moved_into) {
    if (fsync(folder) != 0) {
      sayf("<3> Failed to flush a folder of %s: %s\n",
           tree->folder_shown.c_str(), strerror(errno));
      return false;
    }
  }
  return true;
}

int restore_documents(config_tree *tree, unique_fd set,
                      const upgrade_id &made_by,
                      const std::vector<kept_document> &names) {
  const char *folder = tree->folder_shown.c_str();
  for (const kept_document &kept : names) {
    if (!stage_kept(tree, kept.from, kept)) {
      sayf("<3> Failed to restore %s\n", folder);
      return 1;
    }
  }
  commit_group::failure failed;
  const bool committed = tree->group.commit(&failed);
  print_records(tree, record_verb::restore);
  if (!committed) {
    print_store_cause(failed.cause, failed.path.c_str());
    sayf("<3> Failed to store %s\n", failed.path.c_str());
    sayf("<3> Failed to restore %s\n", folder);
    return 1;
  }
  if (!move_links_back(tree, names))
    return 1;
  set.reset();
  const std::string &set_path = tree->earlier.path();
  // Even when every document holds what the set keeps, the set goes.
  if (dry_run(*tree)) {
    sayf("<6> Would remove %s\n", set_path.c_str());
    return 2;
  }
  if (!drop_kept_set(tree->parent.get(), tree->name + ".earlier")) {
    sayf("<3> Failed to remove %s: %s\n", set_path.c_str(), strerror(errno));
    return 1;
  }
  sayf("<5> Restored %zu document%s of %s as they were before the upgrade "
       "by release %s\n",
       names.size(), names.size() == 1 ? "" : "s", folder,
       made_by.release.c_str());
  return 0;
}

// A set that keeps no document was cut short before the upgrade replaced
// anything (each document is kept before it is replaced), whatever its
// record holds: it goes, so that the tree is as before that upgrade.
int drop_empty_set(const config_tree &tree, unique_fd set) {
  const std::string &set_path = tree.earlier.path();
  set.reset();
  if (!dry_run(tree) &&
      !drop_kept_set(tree.parent.get(), tree.name + ".earlier")) {
    sayf("<3> Failed to remove %s: %s\n", set_path.c_str(), strerror(errno));
    return 1;
  }
  sayf("<3> Nothing to restore: %s keeps no document\n", set_path.c_str());
  return 1;
}

} // namespace

int run_restore(const target &where) {
  config_tree tree;
  size_commit_window(&tree);
  if (!open_config_tree(where, &tree))
    return 1;
  if (!tree.root)
    return restore_moved_aside(tree);
  const std::string &set_path = tree.earlier.path();
  unique_fd set;
  if (!open_kept_set(tree.parent.get(), (tree.name + ".earlier").c_str(),
                     &set)) {
    if (errno == ENOENT)
      sayf("<3> Nothing to restore: no %s\n", set_path.c_str());
    else
      sayf("<3> Failed to open folder %s: %s\n", set_path.c_str(),
           strerror(errno));
    return 1;
  }
  std::vector<kept_document> names;
  std::vector<unique_fd> parts;
  if (!list_set(set.get(), set_path, &names, &parts))
    return 1;
  sweep(tree, tree.root);
  if (names.empty())
    return drop_empty_set(tree, std::move(set));
  upgrade_id made_by;
  if (!read_kept_record(set.get(), &made_by)) {
    sayf("<3> Failed to read %s/upgrade: %s\n", set_path.c_str(),
         strerror(errno));
    return 1;
  }
  return restore_documents(&tree, std::move(set), made_by, names);
}
