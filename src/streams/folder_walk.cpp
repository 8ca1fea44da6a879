/*
 * Opens one stream folder of the configuration tree, lists its ".json" files and passes them one
 * by one to a step's callback. `walk_stream_folder` lists first, then `walk_one` makes room in the
 * tree's commit group before each document. A failure to open, settle or process ends the walk.
 */
#include "streams/folder_walk.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "util/store/say.hpp"

bool list_stream_folder(config_tree *tree, const char *name,
                        held_folder *folder, ListPtr *list) {
  const std::string path = tree->folder_shown + "/" + name;
  if (!tree->root)
    return true;
  held_folder opened;
  if (!open_folder_at(tree->root.fd.get(), name, path, &opened, follow::trusted,
                      tree->root.root)) {
    // Saved at once, since later calls may change errno.
    const int error = errno;
    if (error == ENOENT)
      return true;
    sayf("<3> Failed to open folder %s: %s\n", path.c_str(), strerror(error));
    return false;
  }
  kb_list *listed = nullptr;
  if (tree->writes->list(opened, ".json", &listed) == 0) {
    sayf("<3> Failed to open folder %s: %s\n", path.c_str(), strerror(errno));
    return false;
  }
  list->reset(listed);
  // The folder keeps a pointer into `tree`, so the tree must outlive it. `*folder` is assigned
  // only after the listing succeeded.
  opened.kept = &tree->earlier;
  *folder = std::move(opened);
  return true;
}

void print_walk_failure(const held_folder &folder) {
  sayf("<3> Failed to iterate through all files in %s\n", folder.path.c_str());
}

namespace {

int walk_one(const kb_list *list, const char *name, std::size_t index,
             void *user) noexcept {
  auto *walk = static_cast<walk_record *>(user);
  // A temporary file that fails its check fails its document; the commit
  // that follows the walk's end says which.
  commit_group &group = walk->tree->group;
  if (group.full() && !group.settle())
    return 0;
  // The callback gets the walk record and reaches its step's own data through `user`.
  return walk->callback(list, name, index, walk);
}

} // namespace

bool walk_stream_folder(config_tree *tree, const char *name,
                        held_folder *folder, kb_list_callback callback,
                        void *user) {
  ListPtr list;
  if (!list_stream_folder(tree, name, folder, &list))
    return false;
  // Lives on the stack, so callbacks must not keep the pointer after the walk.
  walk_record walk{tree, folder, callback, user};
  if (kb_list_for_each(list.get(), walk_one, &walk) == 0) {
    print_walk_failure(*folder);
    return false;
  }
  return true;
}
