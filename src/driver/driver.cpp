#include "driver/driver.hpp"

#include <cerrno>
#include <cstdio>
#include <new>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "conf/conf.hpp"
#include "driver/trail.hpp"
#include "streams/localplay.hpp"
#include "streams/netrecv.hpp"
#include "streams/netsend.hpp"
#include "util/kb/listing.hpp"
#include "util/kb/owned.hpp"
#include "util/kb/text.hpp"
#include "util/store/config_tree.hpp"
#include "util/store/say.hpp"

bool check_old_path(const target &where, const char *old_prefix,
                    const char *new_prefix) {
  const std::string folder(folder_on_device(where));
  CharPtr old_path(kb_strdup_printf("%s%s", old_prefix, folder.c_str()));
  CharPtr new_path(kb_strdup_printf("%s%s", new_prefix, folder.c_str()));
  if (access(old_path.get(), F_OK) != 0)
    return false;
  return access(new_path.get(), F_OK) != 0;
}

bool open_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
      continue;
    // The lowest free descriptor, which is `fd`: those below it are open.
    if (open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) != fd)
      return false;
  }
  return true;
}

namespace {

// The stream folder `name` as its step holds it (`held`), or opened for
// this only.
void break_leases_in(const config_tree &tree, const char *name,
                     const held_folder &held) {
  if (held) {
    lease_wait::start_breaks_in(held);
    return;
  }
  held_folder opened;
  if (open_folder_at(tree.root.fd.get(), name, std::string(), &opened,
                     follow::trusted, tree.root.root))
    lease_wait::start_breaks_in(opened);
}

// At the first lease met, the break of every document the steps open
// starts at once: conf.json and what the stream folders list.
void break_leases(void *user) noexcept {
  const auto &tree = *static_cast<const config_tree *>(user);
  if (!tree.root)
    return;
  lease_wait::start_break(
      {tree.root.fd.get(), tree.root.device, tree.root.mount, tree.root.root},
      "conf.json");
  try {
    break_leases_in(tree, "netsend", tree.netsend);
    break_leases_in(tree, "netrecv", tree.netrecv);
  } catch (const std::bad_alloc &) {
    // Best effort: each document's own wait still ends by the deadline.
  }
}

// The steps after the main configuration's. Every step stages what it
// stores; all of it is committed together at the end, or at the first
// failure, before the failure is told.
int upgrade_streams(config_tree *tree, run_trail *trail) {
  localplay_inputs inputs;
  if (!attempt_staged(tree, trail,
                      [&] { return upgrade_netsend_files(tree, &inputs); }))
    return end_failed_run(*trail, step_netsend);
  if (!attempt_staged(tree, trail,
                      [&] { return upgrade_netrecv_files(tree, &inputs); }))
    return end_failed_run(*trail, step_netrecv);
  if (!attempt_staged(tree, trail,
                      [&] { return upgrade_localplay_sources(tree, &inputs); }))
    return end_failed_run(*trail, step_localplay);
  if (!commit_staged(tree, trail))
    return end_failed_run(*trail, step_localplay);
  return 0;
}

} // namespace

int run_upgrade(const target &where, int argc, const char *const *argv) {
  if (argc < 3) {
    say("<3> Expected two arguments: the old and the new directory prefix");
    return 1;
  }
  config_tree tree;
  size_commit_window(&tree);
  tree.leases.on_first_lease(break_leases, &tree);
  run_trail trail;
  // Before anything else: a second run waits here, then finds the work done.
  const upgrade_id upgrade{where.release, argv[1], argv[2]};
  if (!open_config_tree(where, &tree, &upgrade))
    return end_failed_run(trail, step_conf);
  if (check_old_path(where, argv[1], argv[2])) {
    say("<3> Found unsupported old path. Make sure upgrade from a newer intermediate LTS version");
    return 1;
  }
  // Once, before any step has done any work: without it nothing is stored.
  if (tree.root && !look_up_owner(&tree))
    return end_failed_run(trail, step_conf);
  // A run cut short may leave temporary files behind; the stream folders are
  // swept as they are listed. Housekeeping only: nothing ever reads them.
  if (tree.root)
    tree.writes->sweep(tree.root);
  // Without a "conf.json" there is nothing to decide from; the stream steps
  // leave a current layout alone, so they run.
  bool managed = true;
  if (!attempt_staged(&tree, &trail,
                      [&] { return upgrade_conf(&tree, &managed); }))
    return end_failed_run(trail, step_conf);
  const int status = managed ? upgrade_streams(&tree, &trail) : 0;
  // A dry run that would succeed tells whether it would change anything.
  return status == 0 ? tree.writes->status() : status;
}
