// The patch parser and planner on a real workspace in a temporary directory,
// with links that lead out of it. Every change planned lands beneath the
// workspace root (checked before anything is committed); nothing outside the
// root ever changes; a patch that fails leaves the workspace as it was.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <system_error>

#include "fuzz/fuzz_check.hpp"
#include "paths/abs_path.hpp"
#include "tools/patch_files.hpp"
#include "tools/patch_parse.hpp"
#include "tools/patch_plan.hpp"

namespace {

namespace fs = std::filesystem;
namespace apply_patch = vesk::tools::apply_patch;
using vesk::fuzz::check;
using vesk::paths::AbsPath;

// Every entry below `dir` (links not followed): its kind and its bytes or target.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path& p = it->path();
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    std::string what = std::to_string(st.st_mode);
    if (S_ISLNK(st.st_mode)) {
      what += " -> " + fs::read_symlink(p, ec).string();
    } else if (S_ISREG(st.st_mode)) {
      std::ifstream in(p, std::ios::binary);
      std::stringstream bytes;
      bytes << in.rdbuf();
      what += " " + bytes.str();
    }
    out[p.lexically_relative(dir).string()] = what;
  }
  return out;
}

void put(const fs::path& file, std::string_view text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

struct Place {
  fs::path base;     // the temporary directory: the workspace and what lies beside it
  fs::path root;     // the workspace
  fs::path outside;  // a directory beside it that links lead into
};

// Never destroyed: the clean-up at exit still needs it.
const Place& place() {
  static const Place* p = [] {
    std::string dir = (fs::temp_directory_path() / "vesk-patch-fuzz-XXXXXX").string();
    check(::mkdtemp(dir.data()) != nullptr, "a temporary directory");
    auto* made = new Place{dir, fs::path(dir) / "ws", fs::path(dir) / "outside"};
    put(made->outside / "secret.txt", "secret\n");
    std::atexit([] { fs::remove_all(place().base); });
    return made;
  }();
  return *p;
}

void lay_out_workspace(const Place& p) {
  fs::remove_all(p.root);
  put(p.root / "a.txt", "one\ntwo\nthree\n");
  put(p.root / "b.txt", "b\n");
  put(p.root / "c.txt", "c\n");
  put(p.root / "docs" / "notes.md", "# Notes\n\n- first\n- second\n");
  fs::create_directory_symlink("../outside", p.root / "out");
  fs::create_symlink("../outside/secret.txt", p.root / "secret.txt");
  fs::create_directory_symlink(p.outside, p.root / "docs" / "away");
  fs::create_symlink("loop", p.root / "loop");
}

bool beneath(const AbsPath& path, const AbsPath& root) { return path.is_within(root); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto sections = apply_patch::parse(vesk::fuzz::as_text(data, size));
  if (!sections) return 0;
  const Place& p = place();
  lay_out_workspace(p);
  const auto outside_before = snapshot(p.outside);
  const auto workspace_before = snapshot(p.root);

  const auto root = AbsPath::from_bytes(p.root.string());
  check(root.has_value(), "the root is a path");
  auto files = apply_patch::DiskPatchFiles::open(*root);
  check(files.has_value(), "the workspace opens");
  const AbsPath& real_root = files->canonical_root();
  auto steps = apply_patch::plan(*files, *root, *sections);
  if (steps) {
    for (const auto& step : *steps) {
      check(!step.write_target || beneath(*step.write_target, real_root), "a planned write lands beneath the root");
      check(!step.remove_target || beneath(*step.remove_target, real_root), "a planned removal lands beneath the root");
    }
    auto changes = apply_patch::commit(*files, std::move(*steps));
    if (!changes) check(snapshot(p.root) == workspace_before, "a failed commit leaves the workspace as it was");
  } else {
    check(snapshot(p.root) == workspace_before, "a failed plan leaves the workspace as it was");
  }
  check(snapshot(p.outside) == outside_before, "nothing outside the root changes");
  check(fs::exists(p.base / "outside") && fs::exists(p.base / "ws") &&
            std::distance(fs::directory_iterator(p.base), fs::directory_iterator()) == 2,
        "nothing appears beside the root");
  return 0;
}
