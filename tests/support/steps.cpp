/*
 * Runs upgrade steps without the driver: each runner opens the tree, passes the step to
 * attempt_staged, and reaches commit_staged only if that succeeds. The stream steps share one
 * localplay_inputs, which the local-play step takes last, after the send and receive steps have
 * had it.
 */
#include "support/steps.hpp"

#include <stdexcept>

#include "conf/conf.hpp"
#include "driver/trail.hpp"
#include "streams/localplay.hpp"
#include "streams/netrecv.hpp"
#include "streams/netsend.hpp"
#include "util/store/config_tree.hpp"

namespace {

// Throws instead of returning false, so that a tree that cannot be opened is not mistaken for a
// step that failed.
void open_tree(const target &where, config_tree *tree) {
  if (!open_config_tree(where, tree))
    throw std::runtime_error("cannot open " + where.folder);
}

} // namespace

// As the driver runs a step, with what it stores committed at the end.
template <typename Step> bool run_staged(config_tree *tree, Step step) {
  run_trail trail;
  return attempt_staged(tree, &trail, step) && commit_staged(tree, &trail);
}

bool run_conf(const target &where, bool *managed) {
  config_tree tree;
  open_tree(where, &tree);
  return run_staged(&tree, [&] { return upgrade_conf(&tree, managed); });
}

bool run_netsend(const target &where) {
  config_tree tree;
  open_tree(where, &tree);
  return run_staged(&tree,
                    [&] { return upgrade_netsend_files(&tree, nullptr); });
}

bool run_netrecv(const target &where) {
  config_tree tree;
  open_tree(where, &tree);
  return run_staged(&tree,
                    [&] { return upgrade_netrecv_files(&tree, nullptr); });
}

bool run_streams(const target &where) {
  // This trail serves the commit alone; the one the steps use ends with stage_streams.
  config_tree tree;
  run_trail trail;
  return stage_streams(where, &tree) && commit_staged(&tree, &trail);
}

bool stage_streams(const target &where, config_tree *tree) {
  open_tree(where, tree);
  localplay_inputs inputs;
  run_trail trail;
  // The first failure skips the remaining steps, so local-play never works from notes left by a
  // failed step.
  return attempt_staged(tree, &trail,
                        [&] { return upgrade_netsend_files(tree, &inputs); }) &&
         attempt_staged(tree, &trail,
                        [&] { return upgrade_netrecv_files(tree, &inputs); }) &&
         attempt_staged(tree, &trail, [&] {
           return upgrade_localplay_sources(tree, &inputs);
         });
}
