#include "tools/beneath.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "tools/file_paths.hpp"
#include "tools/path_pieces.hpp"

namespace vesk::tools::files {

namespace {

// As many links as the kernel follows in one lookup.
constexpr int kMaxLinks = 40;
// How often a component that changed between look and open is looked at again.
constexpr int kMaxRaces = 8;

std::unexpected<BeneathError> os_error(int error) {
  return std::unexpected(BeneathError{BeneathError::Kind::Os, error});
}
std::unexpected<BeneathError> escapes() { return std::unexpected(BeneathError{BeneathError::Kind::Escapes, 0}); }

// Path components, ".." among them: the walk climbs each itself.
std::deque<std::string> components(std::string_view text) {
  const auto pieces = path_pieces(text, DotDot::kept);
  return std::deque<std::string>(pieces.begin(), pieces.end());
}

std::string join(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out += '/';
    out += name;
  }
  return out;
}

std::expected<std::string, BeneathError> read_link(int dir, const std::string& name) {
  std::string buffer(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(dir, name.c_str(), buffer.data(), buffer.size());
    if (n < 0) return os_error(errno);
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
    if (buffer.size() >= PATH_MAX * 4) return os_error(ENAMETOOLONG);
    buffer.resize(buffer.size() * 2);
  }
}

struct Root {
  std::string canonical;
  OwnedFd fd;
};

std::expected<Root, BeneathError> open_root(const paths::AbsPath& root) {
  char* real = ::realpath(root.c_str(), nullptr);
  if (!real) return os_error(errno);
  Root out{real, OwnedFd()};
  std::free(real);
  out.fd = OwnedFd(::open(out.canonical.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!out.fd) return os_error(errno);
  return out;
}

enum class Missing { Fail, Create, Assume };

struct Walked {
  OwnedFd dir;
  std::vector<std::string> dir_names;
  std::string name;
};

// Judges the real location `names`/`part` before the walk looks at it, opens
// it, follows it or creates it. Inside a protected directory the walk may
// only be where the path itself says: a path that names such a directory was
// shown to a person for approval, and one that does not must not reach one
// through a link, or through a link swapped in for a directory since.
std::expected<void, BeneathError> may_enter(const std::vector<std::string>& names, const std::string& part,
                                            const std::vector<std::string>& named) {
  auto first = std::find_if(names.begin(), names.end(), [](const std::string& n) { return is_protected_name(n); });
  if (first == names.end() && !is_protected_name(part)) return {};
  const bool as_named = names.size() < named.size() && std::equal(names.begin(), names.end(), named.begin()) &&
                        named[names.size()] == part;
  if (as_named) return {};
  std::vector<std::string> where(names.begin(), first);
  where.push_back(first == names.end() ? part : *first);
  return std::unexpected(BeneathError{BeneathError::Kind::Protected, 0, join(where)});
}

// Walks `todo` down from the root descriptor, following links by hand. Every
// step opens one component relative to a directory already known to lie
// beneath the root, with O_NOFOLLOW, so nothing is followed implicitly, and
// each directory stays held by its descriptor: a rename of its name after the
// step cannot move the walk elsewhere.
std::expected<Walked, BeneathError> walk(const Root& root, std::deque<std::string> todo, Missing missing,
                                         bool follow_final) {
  const std::vector<std::string> named(todo.begin(), todo.end());
  std::vector<OwnedFd> dirs;
  dirs.emplace_back(::fcntl(root.fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!dirs.back()) return os_error(errno);
  std::vector<std::string> names;
  const std::deque<std::string> root_parts = components(root.canonical);
  int links = 0;
  int races = 0;

  while (!todo.empty()) {
    std::string part = std::move(todo.front());
    todo.pop_front();
    if (part == "..") {
      // Climbing above the root is leaving it.
      if (names.empty()) return escapes();
      names.pop_back();
      dirs.pop_back();
      continue;
    }
    if (auto allowed = may_enter(names, part, named); !allowed) return std::unexpected(allowed.error());
    const bool last = todo.empty();
    const int cur = dirs.back().get();
    struct stat st {};
    if (::fstatat(cur, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int error = errno;
      if (error != ENOENT) return os_error(error);
      if (last) return Walked{std::move(dirs.back()), std::move(names), std::move(part)};
      if (missing == Missing::Assume) {
        // Nothing below a missing directory can be a link; only ".." could
        // still move the target, and the system would not get past the gap.
        for (const std::string& rest : todo) {
          if (rest == "..") return os_error(ENOENT);
        }
        names.push_back(std::move(part));
        while (todo.size() > 1) {
          if (auto allowed = may_enter(names, todo.front(), named); !allowed) return std::unexpected(allowed.error());
          names.push_back(std::move(todo.front()));
          todo.pop_front();
        }
        if (auto allowed = may_enter(names, todo.front(), named); !allowed) return std::unexpected(allowed.error());
        return Walked{OwnedFd(), std::move(names), std::move(todo.front())};
      }
      if (missing == Missing::Fail) return os_error(ENOENT);
      if (::mkdirat(cur, part.c_str(), 0777) != 0 && errno != EEXIST) return os_error(errno);
      // Look again: whatever is there now is judged like anything else.
      todo.push_front(std::move(part));
      if (++races > kMaxRaces) return os_error(EAGAIN);
      continue;
    }
    if (S_ISLNK(st.st_mode) && (!last || follow_final)) {
      if (++links > kMaxLinks) return os_error(ELOOP);
      auto target = read_link(cur, part);
      if (!target) {
        // No longer a link since the look: look again.
        if (target.error().error == EINVAL && ++races <= kMaxRaces) {
          todo.push_front(std::move(part));
          continue;
        }
        return std::unexpected(target.error());
      }
      if (target->empty()) return os_error(ENOENT);
      std::deque<std::string> more = components(*target);
      if ((*target)[0] == '/') {
        // An absolute link may still point inside the root: start again there.
        if (more.size() < root_parts.size()) return escapes();
        for (std::size_t i = 0; i < root_parts.size(); ++i) {
          if (more[i] != root_parts[i]) return escapes();
        }
        more.erase(more.begin(), more.begin() + static_cast<std::ptrdiff_t>(root_parts.size()));
        dirs.resize(1);
        names.clear();
      }
      todo.insert(todo.begin(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
      continue;
    }
    if (last) return Walked{std::move(dirs.back()), std::move(names), std::move(part)};
    if (!S_ISDIR(st.st_mode)) return os_error(ENOTDIR);
    OwnedFd next(::openat(cur, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      const int error = errno;
      // Replaced by a link or a file since the look: look again.
      if ((error == ENOTDIR || error == ELOOP || error == ENOENT) && ++races <= kMaxRaces) {
        todo.push_front(std::move(part));
        continue;
      }
      return os_error(error);
    }
    dirs.push_back(std::move(next));
    names.push_back(std::move(part));
  }
  // The walk ended on the root or on a ".." : the target is a directory.
  return Walked{std::move(dirs.back()), std::move(names), std::string()};
}

std::expected<std::deque<std::string>, BeneathError> relative_parts(const paths::AbsPath& root,
                                                                    const paths::AbsPath& path) {
  if (!path.is_within(root)) return escapes();
  auto rel = path.normalized().strip_root(root.normalized());
  if (!rel) return escapes();
  return components(rel->view());
}

}  // namespace

std::string BeneathError::message() const {
  if (kind == Kind::Escapes) return "resolves outside the workspace root";
  if (kind == Kind::Protected) return fmt::format("resolves into the protected path {}", where);
  return std::strerror(error);
}

std::expected<BeneathTarget, BeneathError> locate_beneath(const paths::AbsPath& root, const paths::AbsPath& path,
                                                          BeneathOptions options) {
  auto parts = relative_parts(root, path);
  if (!parts) return std::unexpected(parts.error());
  auto opened = open_root(root);
  if (!opened) return std::unexpected(opened.error());
  auto walked =
      walk(*opened, std::move(*parts), options.create_parents ? Missing::Create : Missing::Fail, options.follow_final);
  if (!walked) return std::unexpected(walked.error());
  BeneathTarget out;
  out.dir = std::move(walked->dir);
  out.name = std::move(walked->name);
  if (!out.name.empty()) walked->dir_names.push_back(out.name);
  out.relative = join(walked->dir_names);
  return out;
}

std::expected<OwnedFd, BeneathError> open_beneath(const paths::AbsPath& root, const paths::AbsPath& path, int flags,
                                                  mode_t mode, BeneathOptions options) {
  for (int attempt = 0;; ++attempt) {
    auto target = locate_beneath(root, path, options);
    if (!target) return std::unexpected(target.error());
    const char* name = target->name.empty() ? "." : target->name.c_str();
    OwnedFd fd(::openat(target->dir.get(), name, flags | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd) return fd;
    const int error = errno;
    // A link put in place after the walk looked: walk again and judge it.
    if (error == ELOOP && options.follow_final && attempt < kMaxRaces) continue;
    return os_error(error);
  }
}

std::expected<std::string, BeneathError> real_target(const paths::AbsPath& canonical_root, std::string_view relative) {
  auto opened = open_root(canonical_root);
  if (!opened) return std::unexpected(opened.error());
  std::deque<std::string> parts = components(relative);
  for (const std::string& part : parts) {
    if (part == "..") return escapes();
  }
  auto walked = walk(*opened, std::move(parts), Missing::Assume, true);
  if (!walked) return std::unexpected(walked.error());
  if (!walked->name.empty()) walked->dir_names.push_back(walked->name);
  return join(walked->dir_names);
}

tool::ToolError protected_denial(std::string_view path, std::string_view where) {
  return tool::ToolError::denied(fmt::format("{} resolves into the protected path {}", path, where));
}

tool::ToolError beneath_failure(const BeneathError& error, std::string_view path_text, const paths::AbsPath& root,
                                std::string_view kind, std::string_view display) {
  if (error.escapes()) return outside_workspace(path_text, root);
  if (error.enters_protected()) return protected_denial(path_text, error.where);
  return tool::ToolError::custom(kind, fmt::format("{}: {}", display, error.message()));
}

}  // namespace vesk::tools::files
