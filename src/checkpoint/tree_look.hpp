// The one look at the work tree that each staging takes: what git would
// list (files and links that no ignore rule keeps out, nested
// repositories), and what no snapshot may hold: FIFOs, sockets and devices,
// and the placeholders a confined run keeps at absent protected paths.
// Internal to the component.
#pragma once

#include <sys/stat.h>

#include <expected>
#include <string>
#include <vector>

#include "checkpoint/checkpoint_error.hpp"
#include "checkpoint/checkpoints.hpp"
#include "checkpoint/index_file.hpp"

namespace vesk::checkpoint::detail {

// A file or symbolic link git would list, relative to the work tree, as it
// was found (lstat).
struct ListedFile {
  std::string path;
  struct stat st {};
};

struct TreeLook {
  // Where staging walks (ignored directories and nested repositories left
  // out), relative to the work tree and sorted: special files, which git
  // passes over but fails a staging that finds one where its index holds a
  // file, and placeholders, which git would take for an empty file.
  std::vector<std::string> left_out;
  // Files and links, in no order, in blocks.
  std::vector<std::vector<ListedFile>> files;
  // Nested repositories (relative directories) that git records by the
  // commit their HEAD names, where only git can read that commit.
  std::vector<std::string> nested;
  // The others, each as the entry git would stage for it (its commit, of
  // mode 160000), sorted by path.
  std::vector<IndexEntry> gitlinks;
  // Nested repositories whose HEAD names no commit yet, sorted: git refuses
  // the whole staging for one, so each is left out until it has a commit.
  std::vector<std::string> without_commit;
  // Nested repositories whose HEAD names a commit of another kind than the
  // store's (SHA-256 beside SHA-1), sorted: git cannot record one, and
  // refuses the whole staging for it, so each is left out too.
  std::vector<std::string> other_kind;
};

// Looks at the tree as git's staging would, under the store's ignore rules.
// Fails, naming the path, where git would open a special file to read it and
// wait there: an ignore or attribute file of a directory it walks, or a file
// of a nested repository's git directory that names its commit.
std::expected<TreeLook, CheckpointError> look_at_tree(const Checkpoints::State& state);

}  // namespace vesk::checkpoint::detail
