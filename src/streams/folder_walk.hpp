// The walk over one stream folder and its listing.
#pragma once

#include "util/kb/listing.hpp"
#include "util/kb/owned.hpp"
#include "util/store/config_tree.hpp"
#include "util/store/folder.hpp"

// What a walk hands each callback (as its user pointer): the tree, the
// folder by descriptor and path, and the step's own record.
struct walk_record {
  config_tree *tree;
  const held_folder *folder;
  kb_list_callback callback;
  void *user;
};

// Opens the stream folder `name` of the configuration folder into `*folder`
// (a symlink there followed once) and lists its ".json" files, sweeping
// leftover temporary files (not in a dry run). A missing folder, or no
// configuration folder, lists nothing and leaves `*folder` empty. Any other
// failure prints
// "<3> Failed to open folder ..." and returns false.
bool list_stream_folder(config_tree *tree, const char *name,
                        held_folder *folder, ListPtr *list);

// Lists the stream folder `name` into `*folder` and hands every listed
// document to `callback`, stopping at the first that fails; what the
// callbacks store is staged in the tree's group. A failure prints
// "<3> Failed to iterate through all files in ..." after the lines of its
// cause.
bool walk_stream_folder(config_tree *tree, const char *name,
                        held_folder *folder, kb_list_callback callback,
                        void *user);

// The walk's own line, also the end of the trail of a failed commit of one
// of its documents.
void print_walk_failure(const held_folder &folder);
