#include "driver/drop_kept.hpp"

#include <cerrno>
#include <cstring>
#include <string>

#include "util/kb/fd.hpp"
#include "util/store/config_tree.hpp"
#include "util/store/kept_set.hpp"
#include "util/store/say.hpp"

int run_drop_kept(const target &where) {
  config_tree tree;
  if (!open_config_tree(where, &tree))
    return 1;
  if (!tree.parent)
    return 0; // no folder to hold a set
  const std::string name = tree.name + ".earlier";
  const char *path = tree.earlier.path().c_str();
  const bool dry_run = where.writes == run_writes::recorded;
  unique_fd set;
  // A set that is not root's own was not made by the tool: it stays.
  if (!open_kept_set(tree.parent.get(), name.c_str(), &set)) {
    if (errno != ENOENT) {
      sayf("<3> Failed to open folder %s: %s\n", path, strerror(errno));
      return 1;
    }
    // Without a set, a real run still clears an earlier drop's leftover.
    if (dry_run)
      return 0;
  } else if (dry_run) {
    sayf("<6> Would remove %s\n", path);
    return 2;
  }
  set.reset();
  if (!drop_kept_set(tree.parent.get(), name)) {
    sayf("<3> Failed to remove %s: %s\n", path, strerror(errno));
    return 1;
  }
  return 0;
}
