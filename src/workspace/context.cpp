#include "workspace/context.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>

#include "home-layout/home_layout.hpp"
#include "paths/containment.hpp"
#include "support/fd_io.hpp"
#include "support/own_secrets.hpp"
#include "support/unique_fd.hpp"
#include "support/utf8.hpp"

namespace vesk::workspace {

namespace {

namespace fs = std::filesystem;

std::unexpected<WorkspaceError> read_failure(const paths::AbsPath& path, int err) {
  const std::error_code code(err, std::system_category());
  return std::unexpected(WorkspaceError{WorkspaceError::Read{path.str(), code.message(), code}});
}

// Where an opened file really is, as the kernel names its descriptor: links
// followed at the moment it was opened, so a link swapped afterwards cannot
// make the checked path and the file read differ. Without /proc, the path
// resolved now.
fs::path opened_at(int fd, const paths::AbsPath& path) {
  std::error_code ec;
  fs::path target = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  if (!ec && target.is_absolute()) return target;
  target = fs::canonical(path.c_str(), ec);
  return ec ? fs::path() : target;
}

// One instruction file, opened where it lies inside the project.
struct Opened {
  support::UniqueFd fd;             // none: absent, or left out
  std::optional<fs::path> outside;  // where it leads, when that is outside the project
};

// Opens `path` unless it does not exist, is vesk's own secret (a
// repository's link must not send the credential store along as
// instructions) or leads outside `project` (a link to the person's private
// key must not either). Anything else that stops the open is an error.
std::expected<Opened, WorkspaceError> open_instruction(const paths::AbsPath& path, const fs::path& project,
                                                       const support::OwnSecrets& secrets) {
  support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return Opened{};
    return read_failure(path, errno);
  }
  if (secrets.covers_open(fd.get())) return Opened{};
  fs::path at = opened_at(fd.get(), path);
  if (!paths::lexically_within(at, project)) return Opened{{}, std::move(at)};
  return Opened{std::move(fd), std::nullopt};
}

std::expected<std::string, WorkspaceError> read_text(const paths::AbsPath& path, int fd) {
  auto read = support::read_to_end(fd);
  if (!read) return read_failure(path, read.error());
  std::string text = std::move(*read);
  if (!support::utf8::is_valid(text)) {
    const auto code = std::make_error_code(std::errc::illegal_byte_sequence);
    return std::unexpected(WorkspaceError{WorkspaceError::Read{path.str(), "stream did not contain valid UTF-8", code}});
  }
  return text;
}

// The directories from the workspace root down to `cwd`, top-most first.
std::vector<paths::AbsPath> dirs_down_to(const paths::AbsPath& root, const paths::AbsPath& cwd) {
  const paths::AbsPath root_normal = root.normalized();
  std::vector<paths::AbsPath> dirs;
  std::optional<paths::AbsPath> dir = cwd;
  while (dir) {
    dirs.push_back(*dir);
    if (*dir == root || dir->normalized() == root_normal) break;
    dir = dir->parent();
  }
  std::reverse(dirs.begin(), dirs.end());
  return dirs;
}

// What an instruction file may resolve into: the top-most directory walked
// (the root, unless the working directory lies outside it), links resolved.
fs::path project_of(const std::vector<paths::AbsPath>& dirs) {
  std::error_code ec;
  fs::path project = fs::canonical(dirs.front().c_str(), ec);
  return ec ? fs::path(dirs.front().str()) : project;
}

// Calls `found(path, opened)` for each directory's first instruction file
// that is there; one that leads outside is reported and the next name tried.
template <class Found>
std::expected<void, WorkspaceError> walk_instructions(const paths::AbsPath& root, const paths::AbsPath& cwd,
                                                      Found&& found) {
  const auto dirs = dirs_down_to(root, cwd);
  const fs::path project = project_of(dirs);
  const auto secrets = home_layout::find_own_secrets(home_layout::vesk_home_dir());
  for (const paths::AbsPath& d : dirs) {
    for (std::string_view name : {"AGENTS.md", "CLAUDE.md"}) {
      auto path = d.join(name);
      if (!path) return std::unexpected(WorkspaceError{WorkspaceError::Path{path.error()}});
      auto opened = open_instruction(*path, project, secrets);
      if (!opened) return std::unexpected(std::move(opened.error()));
      if (!opened->fd && !opened->outside) continue;
      auto taken = found(*path, *opened);
      if (!taken) return std::unexpected(std::move(taken.error()));
      if (opened->fd) break;
    }
  }
  return {};
}

}  // namespace

std::expected<std::vector<InstructionFile>, WorkspaceError> discover_instructions(const paths::AbsPath& root,
                                                                                  const paths::AbsPath& cwd) {
  std::vector<InstructionFile> files;
  auto walked = walk_instructions(root, cwd, [&](const paths::AbsPath& path, const Opened& opened)
                                                 -> std::expected<void, WorkspaceError> {
    if (!opened.fd) return {};
    auto text = read_text(path, opened.fd.get());
    if (!text) return std::unexpected(std::move(text.error()));
    files.push_back(InstructionFile{path, std::move(*text)});
    return {};
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  return files;
}

std::vector<LeftOutInstructions> instructions_leading_outside(const paths::AbsPath& root, const paths::AbsPath& cwd) {
  std::vector<LeftOutInstructions> left_out;
  (void)walk_instructions(root, cwd, [&](const paths::AbsPath& path, const Opened& opened)
                                         -> std::expected<void, WorkspaceError> {
    if (opened.outside) left_out.push_back({path, *opened.outside});
    return {};
  });
  return left_out;
}

}  // namespace vesk::workspace
