// The wait for leases that other processes hold on the tree's documents.
//
// A lease holder is told when another opens its file and gets the kernel's
// lease-break time to let go; past it the kernel breaks the lease itself.
// One that never lets go would hold each open that long, one document after
// another: a whole tree of leased documents would outlast any start
// timeout. So the first lease met starts the break of every document the
// run will open (the callback given to on_first_lease, called once), and
// every open of the run waits for leases until one deadline: the
// lease-break time and a margin after that first lease. Past it, an open
// refused for a lease fails at once. The lease waiting of a whole run is
// thus at most one lease-break time and the margin.
#pragma once

#include <chrono>

#include <sys/stat.h>

#include "util/kb/resolve.hpp"
#include "util/store/folder.hpp"

class lease_wait {
public:
  using clock = std::chrono::steady_clock;
  // What is waited beyond the kernel's lease-break time.
  static constexpr std::chrono::seconds margin{5};

  using start_breaks = void (*)(void *user) noexcept;
  // `call` is called with `user` at the first lease met.
  void on_first_lease(start_breaks call, void *user) {
    breaks_ = call;
    user_ = user;
  }

  // Opens as kb_open_in does, with `flags` that include O_NONBLOCK; an open
  // refused for another's lease (EWOULDBLOCK) is tried again until the
  // lease is given up or broken, or the run's deadline passes (then
  // EWOULDBLOCK).
  int open(kb_folder folder, const char *name, int flags, struct stat *status);

  // Starts the break of a lease on `name` in `folder`, if there is one,
  // without waiting for it. Best effort: nothing is reported.
  static void start_break(kb_folder folder, const char *name);
  // start_break for every ".json" file `folder` lists (not swept: its
  // temporary files may be the run's own).
  static void start_breaks_in(const held_folder &folder);

private:
  clock::time_point deadline_{}; // none until the first lease
  start_breaks breaks_ = nullptr;
  void *user_ = nullptr;
};
