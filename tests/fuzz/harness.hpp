// Runs the whole upgrade over a fresh configuration tree in which one
// document holds the fuzzer's bytes, and aborts (so that libFuzzer keeps the
// input) when something that must hold for any input does not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct tree_file {
  std::string relative; // below the configuration folder
  std::string text;
};

// Writes `files` into a fresh configuration folder and upgrades it.
void upgrade_tree(const std::vector<tree_file> &files);

// `fixed` are written as they are, then `fuzzed` gets the input bytes.
void upgrade_fuzzed_tree(const std::vector<tree_file> &fixed,
                         const std::string &fuzzed, const uint8_t *data,
                         std::size_t size);
