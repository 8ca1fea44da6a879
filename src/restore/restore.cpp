#include "restore/restore.hpp"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "util/kb/listing.hpp"
#include "util/kb/owned.hpp"
#include "util/kb/text.hpp"
#include "util/store/config_tree.hpp"
#include "util/store/kept/kept_read.hpp"
#include "util/store/say.hpp"

namespace {

// A document the set keeps is read whole; one larger than any the tool
// stores is no document of its own.
constexpr std::size_t kept_document_limit = std::size_t{16} << 20;

// The tree's folder a document of the set goes back to, opened (and swept)
// as a run opens it; null with errno set.
held_folder *folder_for(config_tree *tree, const std::string &tag) {
  if (tag.empty())
    return &tree->root;
  held_folder *folder = tag == kept_format::stream_tags[0]   ? &tree->netsend
                        : tag == kept_format::stream_tags[1] ? &tree->netrecv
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
  tree->writes->sweep(*folder);
  return folder;
}

// Where the set's part for `tag` is, as messages name it.
std::string set_part_path(const config_tree &tree, const std::string &tag) {
  return tag.empty() ? tree.earlier.path() : tree.earlier.path() + "/" + tag;
}

// Stages the file `kept` of the set over its place in the tree.
bool stage_kept(config_tree *tree, const kept_entry &kept) {
  CharPtr kept_path(kb_path_for_message(set_part_path(*tree, kept.tag).c_str(),
                                        kept.name.c_str()));
  held_folder *folder = folder_for(tree, kept.tag);
  if (folder == nullptr) {
    sayf("<3> Failed to open folder %s/%s: %s\n", tree->folder_shown.c_str(),
         kept.tag.c_str(), strerror(errno));
    return false;
  }
  const char *name = kept.name.c_str();
  CharPtr path(kb_path_for_message(folder->path.c_str(), name));
  std::string text;
  struct stat status;
  const char *why = nullptr;
  if (!read_kept_file(kept.from, name, folder->fd.get(), name,
                      kept_document_limit, &text, &status, &why)) {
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

// The links the set keeps go back by rename: they are the links that were
// there, and their targets were never replaced.
bool move_links_back(config_tree *tree, const kept_listing &set) {
  for (const kept_entry &kept : set.entries) {
    if (!kept.link)
      continue;
    held_folder *folder = folder_for(tree, kept.tag);
    const std::string in_tree = kept.tag.empty()
                                    ? tree->folder_shown
                                    : tree->folder_shown + "/" + kept.tag;
    CharPtr path(kb_path_for_message(in_tree.c_str(), kept.name.c_str()));
    if (folder == nullptr) {
      sayf("<3> Failed to restore %s: %s\n", path.get(), strerror(errno));
      return false;
    }
    if (!tree->writes->restore_link(tree, kept, *folder, path.get()))
      return false;
  }
  return tree->writes->flush_restored(tree);
}

// The documents of the tree the set does not hold stay as they are: made
// after the upgrade, they were never replaced. Best effort: a folder that
// cannot be listed names nothing.
void name_what_stays(config_tree *tree, const kept_listing &set) {
  const std::string tags[] = {"", kept_format::stream_tags[0],
                              kept_format::stream_tags[1]};
  for (const std::string &tag : tags) {
    held_folder *folder = folder_for(tree, tag);
    kb_list *listed = nullptr;
    if (folder == nullptr ||
        tree->writes->list(*folder, kept_format::document_suffix, &listed) == 0)
      continue;
    ListPtr list(listed);
    const char *name = nullptr;
    for (std::size_t i = 0; kb_list_get(list.get(), i, &name) != 0; ++i) {
      if (kept_holds(set, tag, name))
        continue;
      CharPtr path(kb_path_for_message(folder->path.c_str(), name));
      tree->writes->leave(*tree, path.get());
    }
  }
}

int restore_documents(config_tree *tree, const upgrade_id &made_by,
                      const kept_listing &set) {
  const char *folder = tree->folder_shown.c_str();
  for (const kept_entry &kept : set.entries) {
    if (!kept.link && !stage_kept(tree, kept)) {
      sayf("<3> Failed to restore %s\n", folder);
      return 1;
    }
  }
  commit_group::failure failed;
  if (!tree->writes->commit(tree, record_verb::restore, &failed)) {
    print_store_cause(failed.cause, failed.path.c_str());
    sayf("<3> Failed to store %s\n", failed.path.c_str());
    sayf("<3> Failed to restore %s\n", folder);
    return 1;
  }
  if (!move_links_back(tree, set))
    return 1;
  name_what_stays(tree, set);
  // Even when every document holds what the set keeps, the set goes.
  if (!tree->writes->remove_set(tree))
    return 1;
  tree->writes->report_restored(*tree, set.entries.size(), made_by.release);
  return tree->writes->status();
}

// Without a set, a folder an upgrade moved aside is what a caller may have
// meant; it goes back only in place of a missing configuration folder.
void tell_old_left(const config_tree &tree) {
  struct stat status;
  if (fstatat(tree.parent.get(), (tree.name + ".old").c_str(), &status,
              AT_SYMLINK_NOFOLLOW) != 0)
    return;
  const char *folder = tree.folder_shown.c_str();
  sayf("<3> Found %s.old beside %s: left as it is, since a restore moves it "
       "back only where %s is missing\n",
       folder, folder, folder);
}

// A set that keeps no document was cut short before the upgrade replaced
// anything (each document is kept before it is replaced), whatever its
// record holds: it goes, so that the tree is as before that upgrade.
int remove_empty_set(config_tree *tree, unique_fd set, kept_listing listing) {
  listing.parts.clear();
  set.reset();
  if (!tree->writes->remove_set(tree))
    return 1;
  sayf("<3> Nothing to restore: %s keeps no document\n",
       tree->earlier.path().c_str());
  return 1;
}

} // namespace

int run_restore(const target &where) {
  config_tree tree;
  size_commit_window(&tree);
  if (!open_config_tree(where, &tree))
    return 1;
  if (!tree.root)
    return tree.writes->move_back(&tree);
  const std::string &set_path = tree.earlier.path();
  unique_fd set;
  if (!open_kept_set(tree.parent.get(),
                     kept_format::set_name(tree.name).c_str(), &set)) {
    if (errno == ENOENT) {
      sayf("<3> Nothing to restore: no %s\n", set_path.c_str());
      tell_old_left(tree);
    } else
      sayf("<3> Failed to open folder %s: %s\n", set_path.c_str(),
           strerror(errno));
    return 1;
  }
  kept_listing listing;
  std::string failed;
  if (!list_kept_set(set.get(), &listing, &failed)) {
    sayf("<3> Failed to open folder %s: %s\n",
         set_part_path(tree, failed).c_str(), strerror(errno));
    return 1;
  }
  tree.writes->sweep(tree.root);
  if (listing.entries.empty())
    return remove_empty_set(&tree, std::move(set), std::move(listing));
  upgrade_id made_by;
  if (!read_kept_record(set.get(), &made_by)) {
    sayf("<3> Failed to read %s/%s: %s\n", set_path.c_str(),
         kept_format::record_name, strerror(errno));
    return 1;
  }
  return restore_documents(&tree, made_by, listing);
}
