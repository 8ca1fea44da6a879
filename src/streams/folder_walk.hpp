// The walk over one stream folder: its listing, and the group commit of the
// documents its callbacks store.
#pragma once

#include <cstddef>

#include "util/commit.hpp"
#include "util/config_tree.hpp"
#include "util/folder.hpp"
#include "util/kitbox.hpp"
#include "util/owned.hpp"

// What a walk hands each callback (as its user pointer): the folder by
// descriptor and path, the group that takes what it stores, and the step's
// own record.
struct walk_record {
  config_tree *tree;
  const held_folder *folder;
  commit_group *group;
  kb_list_callback callback;
  void *user;
};

// Opens the stream folder `name` of the configuration folder into `*folder`
// (a symlink there followed once) and lists its ".json" files, sweeping
// leftover temporary files. A missing folder, or no configuration folder,
// lists nothing and leaves `*folder` empty. Any other failure prints
// "<3> Failed to open folder ..." and returns false.
bool list_stream_folder(config_tree *tree, const char *name,
                        held_folder *folder, ListPtr *list);

// Lists the stream folder `name` into `*folder` and hands every listed
// document to `callback`. What the callbacks store is committed when the
// walk ends, or when a callback fails (before the failure's own lines
// appear). A failure prints "<3> Failed to iterate through all files in ..."
// after the lines of its cause: the documents before the failing one are
// stored then, it and the ones after are not.
bool walk_stream_folder(config_tree *tree, const char *name,
                        held_folder *folder, kb_list_callback callback,
                        void *user);
