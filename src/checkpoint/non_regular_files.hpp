// FIFOs, sockets and devices in the work tree, which no snapshot holds.
// Internal to the component.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "checkpoint/checkpoint_error.hpp"
#include "checkpoint/checkpoints.hpp"

namespace vesk::checkpoint::detail {

struct SpecialFiles {
  // Where staging walks (ignored directories and nested repositories left
  // out), relative to the work tree and sorted: git passes over each of them,
  // but fails a staging that finds one where its index holds a file.
  std::vector<std::string> left_out;
};

// Looks for the special files staging would meet. Fails, naming the path,
// where git would open one to read it and wait there: an ignore or attribute
// file of a directory it walks, or a file of a nested repository's git
// directory that names its commit.
std::expected<SpecialFiles, CheckpointError> look_for_special_files(const Checkpoints::State& state);

}  // namespace vesk::checkpoint::detail
