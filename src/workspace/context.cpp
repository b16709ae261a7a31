#include "workspace/context.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "home-layout/home_layout.hpp"
#include "support/fd_io.hpp"
#include "support/own_secrets.hpp"
#include "support/utf8.hpp"

namespace vesk::workspace {

namespace {

struct Missing {};

// The file's text; Missing when it does not exist or is vesk's own secret
// (a repository's link must not send the credential store along as
// instructions); an error for anything else (a directory of that name, no
// permission, bytes that are not UTF-8).
std::expected<std::optional<std::string>, WorkspaceError> read_text(const paths::AbsPath& path,
                                                                    const support::OwnSecrets& secrets) {
  auto fail = [&](int err) {
    const std::error_code code(err, std::system_category());
    return std::unexpected(WorkspaceError{WorkspaceError::Read{path.str(), code.message(), code}});
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return fail(errno);
  }
  if (secrets.covers_open(fd)) {
    ::close(fd);
    return std::optional<std::string>{};
  }
  auto read = support::read_to_end(fd);
  ::close(fd);
  if (!read) return fail(read.error());
  std::string text = std::move(*read);
  if (!support::utf8::is_valid(text)) {
    const auto code = std::make_error_code(std::errc::illegal_byte_sequence);
    return std::unexpected(WorkspaceError{WorkspaceError::Read{path.str(), "stream did not contain valid UTF-8", code}});
  }
  return std::optional<std::string>(std::move(text));
}

}  // namespace

std::expected<std::vector<InstructionFile>, WorkspaceError> discover_instructions(const paths::AbsPath& root,
                                                                                  const paths::AbsPath& cwd) {
  const paths::AbsPath root_normal = root.normalized();
  std::vector<paths::AbsPath> dirs;
  std::optional<paths::AbsPath> dir = cwd;
  while (dir) {
    dirs.push_back(*dir);
    if (*dir == root || dir->normalized() == root_normal) break;
    dir = dir->parent();
  }
  std::reverse(dirs.begin(), dirs.end());

  const auto secrets = home_layout::find_own_secrets(home_layout::vesk_home_dir());
  std::vector<InstructionFile> found;
  for (const paths::AbsPath& d : dirs) {
    for (std::string_view name : {"AGENTS.md", "CLAUDE.md"}) {
      auto path = d.join(name);
      if (!path) return std::unexpected(WorkspaceError{WorkspaceError::Path{path.error()}});
      auto text = read_text(*path, secrets);
      if (!text) return std::unexpected(std::move(text.error()));
      if (!*text) continue;
      found.push_back(InstructionFile{*path, std::move(**text)});
      break;
    }
  }
  return found;
}

}  // namespace vesk::workspace
