#include "driver/trail.hpp"

#include <cstdlib>
#include <new>
#include <string>

#include "driver/unified_diff.hpp"

#include "streams/folder_walk.hpp"
#include "streams/localplay.hpp"
#include "util/store/commit.hpp"

namespace {

const char *const driver_lines[] = {
    "<3> Failed upgrading sonorel conf file",
    "<3> Failed upgrading netsend conf file(s)",
    "<3> Failed upgrading netrecv conf file(s)",
    "<3> Failed upgrading the local play sources",
};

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
  puts(driver_lines[trail.commit_failed ? trail.failed_step : step]);
  return 1;
}

namespace {

// What a dry run found the commit would store, in the commit's order.
void print_records(config_tree *tree) {
  for (const commit_group::record &change : tree->group.take_records()) {
    tree->would_change = true;
    printf("<6> Would store %s\n", change.path.c_str());
    if (tree->where->diff != run_diff::unified)
      continue;
    try {
      std::string diff;
      append_unified_diff(&diff, change.path, change.before, change.after);
      (void)fwrite(diff.data(), 1, diff.size(), stdout);
    } catch (const std::bad_alloc &) {
      puts("<3> Out of memory");
    }
  }
}

} // namespace

bool commit_staged(config_tree *tree, run_trail *trail) {
  commit_group::failure failed;
  const bool ok = tree->group.commit(&failed);
  print_records(tree);
  if (ok)
    return true;
  print_store_cause(failed.cause, failed.path.c_str());
  printf("<3> Failed to store %s\n", failed.path.c_str());
  trail->failed_step = end_owners_trail(*tree, failed.whose);
  trail->commit_failed = true;
  return false;
}

held_lines::held_lines(bool hold) {
  if (!hold)
    return;
  (void)fflush(stdout);
  memory_ = open_memstream(&text_, &size_);
  if (memory_ == nullptr)
    return; // the lines then go out at once, which only matters on failure
  real_ = stdout;
  stdout = memory_;
}

void held_lines::stop() {
  if (memory_ == nullptr)
    return;
  stdout = real_;
  (void)fclose(memory_); // sets text_ and size_
  memory_ = nullptr;
}

void held_lines::drop() { dropped_ = true; }

held_lines::~held_lines() {
  stop();
  if (text_ != nullptr && !dropped_)
    (void)fwrite(text_, 1, size_, stdout);
  std::free(text_);
}
