#include "driver/trail.hpp"

#include <cerrno>
#include <new>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "util/store/unified_diff.hpp"

#include "streams/folder_walk.hpp"
#include "streams/localplay.hpp"
#include "util/store/commit.hpp"
#include "util/store/say.hpp"

namespace {

// A line per step, in the steps' order.
constexpr const char *driver_lines[run_steps] = {
    "<3> Failed upgrading sonorel conf file",
    "<3> Failed upgrading netsend conf file(s)",
    "<3> Failed upgrading netrecv conf file(s)",
    "<3> Failed upgrading the local play sources",
};
static_assert(driver_lines[run_steps - 1] != nullptr,
              "every step has its line");

// After the store line of a document that failed in the commit: what the
// step that stored it would have printed then, and that step.
run_step end_owners_trail(const config_tree &tree, store_owner whose) {
  switch (whose) {
  case store_owner::conf:
    return step_conf;
  case store_owner::netsend:
    print_walk_failure(tree.netsend);
    return step_netsend;
  case store_owner::netrecv:
    print_walk_failure(tree.netrecv);
    return step_netrecv;
  case store_owner::localplay_stream:
    print_localplay_failure();
    return step_localplay;
  case store_owner::localplay_receive:
    return step_localplay;
  }
  return step_localplay; // not reached: every owner is handled above
}

} // namespace

int end_failed_run(const run_trail &trail, run_step step) {
  say(driver_lines[trail.commit_failed ? trail.failed_step : step]);
  return 1;
}

bool commit_staged(config_tree *tree, run_trail *trail) {
  commit_group::failure failed;
  const bool ok = tree->writes->commit(tree, record_verb::store, &failed);
  if (ok)
    return true;
  print_store_cause(failed.cause, failed.path.c_str());
  sayf("<3> Failed to store %s\n", failed.path.c_str());
  trail->failed_step = end_owners_trail(*tree, failed.whose);
  trail->commit_failed = true;
  return false;
}

held_lines::held_lines(bool hold) {
  if (!hold)
    return;
  (void)say_flush();
  unique_fd memory(memfd_create("held-lines", MFD_CLOEXEC));
  unique_fd real(fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
  // Without them the lines go out at once, which only matters on failure.
  if (!memory || !real || dup2(memory.get(), STDOUT_FILENO) < 0)
    return;
  real_ = std::move(real);
  memory_ = std::move(memory);
}

void held_lines::stop() {
  if (!real_)
    return;
  (void)say_flush();
  (void)dup2(real_.get(), STDOUT_FILENO);
  real_.reset();
}

void held_lines::drop() { dropped_ = true; }

held_lines::~held_lines() {
  stop();
  if (!memory_ || dropped_)
    return;
  char chunk[4096];
  off_t at = 0;
  for (;;) {
    const ssize_t got = pread(memory_.get(), chunk, sizeof chunk, at);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      return;
    say_text(std::string_view(chunk, static_cast<std::size_t>(got)));
    at += got;
  }
}
