// The configuration tree as one run holds it: the folder that contains it,
// the configuration folder itself (locked against a second run), its two
// stream folders once a step has opened them, the owner of what is stored,
// and the group of documents the steps have stored but not yet committed.
// Nothing is resolved from the root again once this is open.
#pragma once

#include <cstddef>
#include <string>

#include "util/kb/fd.hpp"
#include "util/kb/kitbox.hpp"
#include "util/store/commit.hpp"
#include "util/store/folder.hpp"
#include "util/store/target.hpp"

struct config_tree {
  const target *where = nullptr;
  unique_fd parent;    // holds the configuration folder: the move aside
  std::string name;    // the configuration folder's name in `parent`
  held_folder root;    // empty when there is no configuration folder
  held_folder netsend; // empty until listed, or when missing
  held_folder netrecv;
  // What the steps stored, committed when a step fails or the run ends;
  // its window is sized by size_commit_window.
  commit_group group{64};
  // Looked up at the first store, then reused.
  bool owner_known = false;
  kb_account owner{};
};

// Opens the folder that holds `where.folder`, then the configuration folder
// (an administrator's symlink there is followed, once), and takes an
// exclusive lock on it, waiting for a run that holds it; when that run has
// moved the folder away meanwhile, the folder now at the path is taken, or
// none. A missing configuration folder is no error: `tree->root` stays
// empty. Prints its own line and returns false when a folder cannot be
// opened or locked; nothing has been changed then.
bool open_config_tree(const target &where, config_tree *tree);

// Raises the soft descriptor limit to the hard one and sizes the group's
// window from it, so that temporary files can stay open until the commit
// checks them.
void size_commit_window(config_tree *tree);

// The store owner of `tree`, looked up once per run. False with errno set.
bool tree_owner(config_tree *tree, kb_account *owner);
