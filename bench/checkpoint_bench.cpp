// Times the checkpoint store on a generated tree of ~50k small files: the
// first snapshot, a later one with 10 files changed (then again with nested
// repositories in the tree, and how long its caller waits for the staging),
// the changed-file query, a restore of those 10 files, and a pruning pass
// over 10k old refs.
#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "checkpoint/checkpoints.hpp"
#include "support/process.hpp"

namespace fs = std::filesystem;
using vesk::checkpoint::Checkpoints;
using vesk::checkpoint::Snapshot;

namespace {

// 50,000 files at 100 per directory gives 500 directories, d000 through d499.
constexpr int kFiles = 50'000;
constexpr int kPerDir = 100;
constexpr int kChanged = 10;
constexpr int kOwners = 100;
// 100 owners times 100 refs gives the 10,000 refs the prune pass walks.
constexpr int kRefsPerOwner = 100;
constexpr int kNested = 3;

template <class F>
double seconds(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Failures are reported through perror but do not stop the run.
void write_small(const std::string& path, const std::string& contents) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, contents.data(), contents.size()) < 0) std::perror(path.c_str());
  if (fd >= 0) ::close(fd);
}

// For example, i = 12345 gives <work>/d123/f12345.txt.
std::string file_path(const fs::path& work, int i) {
  return fmt::format("{}/d{:03}/f{:05}.txt", work.string(), i / kPerDir, i);
}

void generate(const fs::path& work) {
  for (int d = 0; d < kFiles / kPerDir; ++d) fs::create_directories(work / fmt::format("d{:03}", d));
  for (int i = 0; i < kFiles; ++i) write_small(file_path(work, i), fmt::format("file {}\n", i));
}

// Runs git with optional stdin and extra environment, and caps output at 64 MiB. Any failure exits
// the program with status 1, naming the first argument. Trailing newlines are stripped so an
// object id can be passed on as it is.
std::string git(const std::vector<std::string>& args, std::string_view input = {},
                std::vector<std::pair<std::string, std::string>> env = {}) {
  vesk::support::ProcessSpec spec;
  spec.argv = {"git"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env_set = std::move(env);
  vesk::support::RunLimits limits;
  limits.max_output_bytes = 64 << 20;
  auto ran = vesk::support::run(spec, input, limits);
  if (!ran || !ran->status.success()) {
    std::fprintf(stderr, "git %s failed\n", args.front().c_str());
    std::exit(1);
  }
  std::string out = ran->out.bytes;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Nested repositories with one commit each, in directories of their own.
void add_nested_repositories(const fs::path& work) {
  for (int n = 0; n < kNested; ++n) {
    const std::string dir = (work / fmt::format("nested{}", n)).string();
    git({"init", "-q", dir});
    write_small(dir + "/readme", "nested\n");
    git({"-C", dir, "add", "readme"});
    // The identity and commit.gpgSign=false are given inline, so the commit does not depend on the
    // user's git configuration.
    git({"-C", dir, "-c", "user.name=b", "-c", "user.email=b@localhost", "-c", "commit.gpgSign=false", "commit", "-qm",
         "one"});
  }
}

// 10k refs of idle owners on a commit from 2001, so the pass deletes them all.
void add_old_refs(const fs::path& store) {
  const std::string dir = store.string();
  // mktree is given empty input, so it yields the id of an empty tree.
  const std::string tree = git({"--git-dir", dir, "mktree"});
  const std::string date = "@1000000000 +0000";
  const std::string commit =
      git({"--git-dir", dir, "commit-tree", tree, "-m", "old"}, {},
          {{"GIT_COMMITTER_DATE", date}, {"GIT_AUTHOR_DATE", date}, {"GIT_AUTHOR_NAME", "b"},
           {"GIT_AUTHOR_EMAIL", "b@localhost"}, {"GIT_COMMITTER_NAME", "b"}, {"GIT_COMMITTER_EMAIL", "b@localhost"}});
  std::string updates;
  for (int o = 0; o < kOwners; ++o) {
    for (int r = 0; r < kRefsPerOwner; ++r) {
      // Owners are idle000 to idle099, and r is zero-padded to 40 hex digits; r = 5 gives 39 zeros
      // and a 5. Each line asks update-ref to create that ref at the old commit.
      updates += fmt::format("create refs/vesk/snapshots/idle{:03}/{:040x} {}\n", o, r, commit);
    }
  }
  // All 10,000 refs are created by one git process through its stdin.
  git({"--git-dir", dir, "update-ref", "--stdin"}, updates);
}

int fail(const vesk::checkpoint::CheckpointError& error) {
  std::fprintf(stderr, "%s\n", error.message().c_str());
  return 1;
}

}  // namespace

int main() {
  std::string pattern = (fs::temp_directory_path() / "vesk-ckpt-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return 1;
  const fs::path root = pattern;
  const fs::path work = root / "work";
  const fs::path store = root / "home" / "sessions" / "p" / "checkpoints.git";
  // value() throws if a path cannot be turned into an AbsPath.
  const auto abs = [](const fs::path& p) { return vesk::paths::AbsPath::from_bytes(p.string()).value(); };

  const double generating = seconds([&] { generate(work); });
  std::printf("generate %d files: %.3f s\n", kFiles, generating);

  // The handle is an optional because it is assigned inside the timed lambda.
  std::optional<Checkpoints> handle;
  std::optional<vesk::checkpoint::CheckpointError> error;
  const double opening = seconds([&] {
    auto opened = Checkpoints::open(abs(store), {abs(root / "home")}, "bench", abs(work), {});
    if (opened) handle = *opened;
    else error = opened.error();
  });
  if (error) return fail(*error);
  std::printf("open (create, size guard): %.3f s\n", opening);

  std::optional<std::string> first;
  const double first_take = seconds([&] {
    auto taken = handle->take("before turn 1");
    // take yields an expected holding an optional commit id. A success with no id is turned into
    // an error here, because later steps need the first snapshot.
    if (taken && *taken) first = **taken;
    else if (!taken) error = taken.error();
    else error = vesk::checkpoint::CheckpointError{{vesk::checkpoint::CheckpointError::Command{"commit-tree", "no commit id"}}};
  });
  if (error) return fail(*error);
  std::printf("first snapshot: %.3f s\n", first_take);

  // Indices i * 4999 are 0, 4999, …, 44991, spread across directories d000 to d449.
  for (int i = 0; i < kChanged; ++i) write_small(file_path(work, i * 4'999), "changed\n");
  const double later_take = seconds([&] {
    auto taken = handle->take("before turn 2");
    if (!taken) error = taken.error();
  });
  if (error) return fail(*error);
  std::printf("snapshot with %d files changed: %.3f s\n", kChanged, later_take);

  add_nested_repositories(work);
  // This untimed snapshot takes in the new nested repositories, so the timed one below differs
  // only by the next 10 files.
  if (auto taken = handle->take("nested repositories in"); !taken) return fail(taken.error());
  // The +1 picks 10 files the previous edit did not touch: 1, 5000, …, 44992.
  for (int i = 0; i < kChanged; ++i) write_small(file_path(work, i * 4'999 + 1), "changed\n");
  double staged = 0;
  // The outer time covers both stage and take, and `staged` isolates the staging part.
  const double nested_take = seconds([&] {
    staged = seconds([&] {
      if (auto done = handle->stage(); !done) error = done.error();
    });
    if (error) return;
    if (auto taken = handle->take("before turn 3"); !taken) error = taken.error();
  });
  if (error) return fail(*error);
  std::printf("snapshot with %d files changed and %d nested repositories: %.3f s (staged in %.3f s)\n", kChanged,
              kNested, nested_take, staged);

  std::size_t changed = 0;
  const double query = seconds([&] {
    // Compares the tree with the first snapshot.
    auto listed = handle->changed_since(Snapshot{*first});
    if (listed) changed = listed->size();
    else error = listed.error();
  });
  if (error) return fail(*error);
  std::printf("changed_since (%zu files): %.3f s\n", changed, query);

  const double restoring = seconds([&] {
    // `changed` is reused to hold the number of files the restore changed.
    auto restored = handle->restore(Snapshot{*first});
    if (restored) changed = restored->changed.size();
    else error = restored.error();
  });
  if (error) return fail(*error);
  std::printf("restore (%zu files, with undo snapshot): %.3f s\n", changed, restoring);

  add_old_refs(store);
  const double pruning = seconds([&] {
    // The refs were created with commit dates of epoch second 1000000000, which the shown comment
    // expects this pass to delete in full.
    if (auto pruned = handle->prune(14); !pruned) error = pruned.error();
  });
  if (error) return fail(*error);
  // One "x" line is printed per remaining ref, and the large --count means none is left out.
  const std::string left = git({"--git-dir", store.string(), "for-each-ref", "--count=1000000",
                                "--format=x", "refs/vesk/snapshots"});
  std::printf("prune %d old refs: %.3f s (%zu refs left)\n", kOwners * kRefsPerOwner, pruning,
              left.empty() ? std::size_t{0} : static_cast<std::size_t>(std::count(left.begin(), left.end(), '\n') + 1));

  // The handle is closed before its store is deleted from disk.
  handle.reset();
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return 0;
}
