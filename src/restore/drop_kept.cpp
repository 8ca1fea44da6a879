#include "restore/drop_kept.hpp"

#include <cerrno>
#include <cstring>

#include "util/kb/fd.hpp"
#include "util/store/config_tree.hpp"
#include "util/store/kept/kept_read.hpp"
#include "util/store/say.hpp"

int run_drop_kept(const target &where) {
  config_tree tree;
  if (!open_config_tree(where, &tree))
    return 1;
  if (!tree.parent)
    return 0; // no folder to hold a set
  unique_fd set;
  // A set that is not root's own was not made by the tool: it stays.
  if (!open_kept_set(tree.parent.get(),
                     kept_format::set_name(tree.name).c_str(), &set)) {
    if (errno == ENOENT) {
      tree.writes->sweep_dropped_set(&tree);
      return 0;
    }
    sayf("<3> Failed to open folder %s: %s\n", tree.earlier.path().c_str(),
         strerror(errno));
    return 1;
  }
  set.reset();
  if (!tree.writes->remove_set(&tree))
    return 1;
  return tree.writes->status();
}
