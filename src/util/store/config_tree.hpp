// The configuration tree as one run holds it: the lock against a second
// run, the folder that contains the tree, the configuration folder, its two
// stream folders once a step has opened them, the owner of what is stored,
// and the group of documents the steps have stored but not yet committed.
// Nothing is resolved from the root again once this is open.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "util/kb/account.hpp"
#include "util/kb/fd.hpp"
#include "util/store/commit.hpp"
#include "util/store/folder.hpp"
#include "util/store/kept/kept_set.hpp"
#include "util/store/lease.hpp"
#include "util/store/target.hpp"
#include "util/store/writes.hpp"

struct config_tree {
  const target *where = nullptr;
  // `where->folder` and `where->root` as the trail shows them: paths from
  // the command line, every byte safe text (filled by open_config_tree).
  std::string folder_shown;
  std::string root_shown;
  unique_fd lock;      // holds the run's lock until the end
  unique_fd top;       // the folder that stands for "/", with a root given
  unique_fd parent;    // holds the configuration folder: the move aside
  std::string name;    // the configuration folder's name in `parent`
  held_folder root;    // empty when there is no configuration folder
  held_folder netsend; // empty until listed, or when missing
  held_folder netrecv;
  // "<name>.earlier" in `parent`: what an upgrade replaced, as it was.
  kept_set earlier;
  // What the steps stored, committed when a step fails or the run ends;
  // its window is sized by size_commit_window.
  commit_group group{64};
  // The one wait for leases of every load of the run.
  lease_wait leases;
  // Every change to the tree goes through these: made, or, in a dry run,
  // recorded (writes.hpp). Set by open_config_tree.
  std::unique_ptr<tree_writes> writes;
  // Looked up once, before the first step (look_up_owner), then reused.
  bool owner_known = false;
  kb_account owner{};

  // What stands for "/" as the tree's links are resolved.
  kb_root slash() const {
    return top ? kb_root::at(top.get()) : kb_root::host();
  }
};

// Takes the lock `where.lock` names (creating it, mode 0600, never through
// a link), waiting at most `where.lock_wait` for a run that holds it, then
// opens the folder that holds `where.folder` and the configuration folder
// (any symlink chain there is followed, now: only root writes in the
// folder that holds it). The lock comes first, so a run that held it and
// moved the folder away is seen done. A
// missing configuration folder is no error: `tree->root` stays empty. With
// a root (`where.root`), it is opened first and the way from it to the
// folder is resolved beneath it (kb_open_beneath); a missing root fails.
// The kept set is placed beside the folder, and keeps for the upgrade
// `keeping` when that is given and `where.keep` asks for it (in a dry run
// the recording group foresees what keeping would meet). With a root, the
// folder that holds the configuration folder must be there: an image
// without it is no image.
// Prints its own line and returns false when the lock cannot be taken (a
// lock file that is not the tool's own private file is refused) or a
// folder cannot be opened; nothing has been changed then.
bool open_config_tree(const target &where, config_tree *tree,
                      const upgrade_id *keeping = nullptr);

// Raises the soft descriptor limit to the hard one and sizes the group's
// window from it, at any limit: half of what is left after a fixed reserve,
// at least one, so that temporary files stay open until a settle or the
// commit checks them and the run never runs out of descriptors.
void size_commit_window(config_tree *tree);

// Looks up the store owner, `where.account`, for the whole run. Prints its
// own line ("no such account" for a name the name service does not know)
// and returns false when it cannot.
bool look_up_owner(config_tree *tree);

// The store owner of `tree`, looked up once per run (at the first call when
// look_up_owner was not). False with errno set.
bool tree_owner(config_tree *tree, kb_account *owner);
