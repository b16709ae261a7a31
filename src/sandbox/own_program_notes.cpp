#include "sandbox/own_program_notes.hpp"

#include <algorithm>
#include <array>
#include <filesystem>

#include <fmt/format.h>

#include "paths/containment.hpp"
#include "sandbox/own_programs.hpp"
#include "support/environment.hpp"

namespace vesk::sandbox {

namespace fs = std::filesystem;

namespace {

// What programs print when they cannot reach a name or a network.
constexpr std::array<std::string_view, 8> kNetworkSigns = {"Network is unreachable",
                                                           "Temporary failure in name resolution",
                                                           "Name or service not known",
                                                           "Could not resolve host",
                                                           "getaddrinfo",
                                                           "ENETUNREACH",
                                                           "EAI_AGAIN",
                                                           "ENOTFOUND"};
// A write the read-only mounts kept out.
constexpr std::array<std::string_view, 2> kReadOnlySigns = {"Read-only file system", "EROFS"};
// A write refused by the file's modes, which the sandbox's mounts give too
// for some paths: the sandbox's doing only where it keeps the path read-only.
constexpr std::array<std::string_view, 2> kDeniedSigns = {"Permission denied", "EACCES"};
// What the system-call filter refuses comes back as EPERM, a socket of a
// family it keeps out as EAFNOSUPPORT.
constexpr std::array<std::string_view, 4> kSocketSigns = {"Operation not permitted", "EPERM",
                                                          "Address family not supported", "EAFNOSUPPORT"};
// Inside a sandbox without the network, localhost is the sandbox's own and
// nothing listens there: a database or an API on the person's localhost
// answers this.
constexpr std::array<std::string_view, 2> kRefusedSigns = {"Connection refused", "ECONNREFUSED"};

// The first sign `said` holds, as written in the list.
template <std::size_t N>
std::optional<std::string_view> reported(std::string_view said, const std::array<std::string_view, N>& signs) {
  for (std::string_view sign : signs) {
    if (said.find(sign) != std::string_view::npos) return sign;
  }
  return std::nullopt;
}

// Directories of the system and names of directories where programs keep
// code they load (the dot-directories of tools are caught by their dot).
constexpr std::array<std::string_view, 13> kSystemDirs = {
    "/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/etc", "/opt", "/boot", "/proc", "/sys", "/dev"};
constexpr std::array<std::string_view, 5> kCodeDirNames = {"site-packages", "dist-packages", "node_modules",
                                                           "__pycache__", "venv"};

bool code_place(const fs::path& dir, const NoteContext& context) {
  if (!dir.is_absolute() || dir == dir.root_path()) return true;
  for (std::string_view system : kSystemDirs) {
    if (paths::lexically_within(dir, fs::path(system))) return true;
  }
  if (context.user_home && fs::path(*context.user_home).is_absolute()) {
    const fs::path home = fs::path(*context.user_home).lexically_normal();
    if (paths::lexically_within(home, dir)) return true;  // the home or one of its parents
  }
  if (context.vesk_home && fs::path(*context.vesk_home).is_absolute()) {
    const fs::path vesk = fs::path(*context.vesk_home).lexically_normal();
    if (paths::lexically_within(dir, vesk) || paths::lexically_within(vesk, dir)) return true;
  }
  for (const auto& piece : dir) {
    const std::string name = piece.string();
    if (name.size() > 1 && name.front() == '.' && name != "..") return true;
    if (std::find(kCodeDirNames.begin(), kCodeDirNames.end(), name) != kCodeDirNames.end()) return true;
  }
  return false;
}

// The absolute path a refusal line names ("touch: cannot touch '/x': …",
// "EROFS: read-only file system, mkdir '/x'", "cannot create /x: …"): the
// first one on the line that holds the sign.
std::optional<fs::path> written_path(std::string_view said, std::string_view sign) {
  const std::size_t at = said.find(sign);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t start = said.rfind('\n', at);
  std::size_t end = said.find('\n', at);
  std::string_view line = said.substr(start == std::string_view::npos ? 0 : start + 1);
  if (end != std::string_view::npos) line = line.substr(0, end - (start == std::string_view::npos ? 0 : start + 1));
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '/') continue;
    if (i > 0 && std::string_view(" '\"`(=").find(line[i - 1]) == std::string_view::npos) continue;
    std::size_t stop = i;
    while (stop < line.size() && std::string_view(" '\"`),\t").find(line[stop]) == std::string_view::npos) {
      // A colon ends the path where a message goes on after it.
      if (line[stop] == ':' && (stop + 1 == line.size() || line[stop + 1] == ' ')) break;
      ++stop;
    }
    if (stop > i + 1) return fs::path(line.substr(i, stop - i)).lexically_normal();
  }
  return std::nullopt;
}

// "it ran inside the sandbox (because its command line names …)": why it is
// said as the listings say it, so the person sees the word that decided it.
std::string inside(const NoteContext& context, bool running) {
  const std::string_view ran = running ? "it runs inside the sandbox" : "it ran inside the sandbox";
  if (context.why == nullptr) return std::string(ran);
  return fmt::format("{} (because {})", ran, context.why->reason());
}

// The way to run one that is defined by the project as the person: where
// such a program would be the person's own.
std::string_view moved_to_yourself(OwnProgramKind kind) {
  switch (kind) {
    case OwnProgramKind::hook:
      return "install its plugin under `$VESK_HOME/plugins` with its code outside the workspace";
    case OwnProgramKind::mcp_server:
      return "register the server in your own `$VESK_HOME/.mcp.json` (`vesk mcp add --scope user`), where it runs as "
             "you when nothing in its entry names the workspace";
    case OwnProgramKind::editor_server:
      return "have the editor pass it with nothing in its command line or environment naming the project or another "
             "writable place, and it runs as you";
  }
  return {};
}

// The way to run it as the person, outside the sandbox: undoing what
// confined it. A plugin already among the person's own is not told to move
// there; one that names a writable place is told to stop naming it.
std::string as_yourself(const NoteContext& context, OwnProgramKind kind) {
  using Rule = ConfinementReason::Rule;
  const ConfinementReason* why = context.why;
  if (why == nullptr || why->rule == Rule::defined_by_project || kind == OwnProgramKind::editor_server) {
    return std::string(moved_to_yourself(kind));
  }
  const std::string place = why->place.string();
  switch (why->rule) {
    case Rule::starts_in:
      if (kind == OwnProgramKind::hook) {
        return fmt::format("install its plugin under `$VESK_HOME/plugins`, outside {}", place);
      }
      return fmt::format("have it start in a directory outside {}", place);
    case Rule::names:
      return fmt::format("keep what its command line names outside {}", place);
    case Rule::environment_names:
      return fmt::format("have its variable {} name nothing in {}", why->word, place);
    case Rule::path_program:
      return fmt::format("install `{}` outside {}, or name it by a path outside it", why->word, place);
    case Rule::unreadable_records:
      return "once vesk can read where its earlier sessions ran, it runs as you when nothing else confines it";
    default:
      return "have its entry name nothing that a confined command can write";
  }
}

constexpr std::string_view kNetworkSetting =
    "set `network_access = true` under `[sandbox_workspace_write]` in config.toml";

// The ways to give a confined program the network.
std::string network_ways(const NoteContext& context, OwnProgramKind kind) {
  if (kind == OwnProgramKind::editor_server) {
    // Its arguments name the project, so it stays confined whoever runs it:
    // what needs no network is an installed program.
    return fmt::format(
        "install its package (`npm install -g <package>`, `pipx install <package>`) and have the editor pass the "
        "installed program in place of `npx -y <package>` or `uvx <package>`, which needs no network to start; or {}",
        kNetworkSetting);
  }
  return fmt::format("{}, or, to run it as yourself, {}", kNetworkSetting, as_yourself(context, kind));
}

// Where a refused write went, as the sandbox's mounts show it.
struct WriteTarget {
  enum class Where { unknown, outside_roots, kept_in_root, vesk_home, read_only_sandbox, writable };
  Where where = Where::unknown;
  fs::path kept;  // kept_in_root: what keeps it read-only
  fs::path root;  // kept_in_root: the root that holds it
};

WriteTarget target_of(const NoteContext& context, const fs::path& path) {
  using Where = WriteTarget::Where;
  const auto only = [](Where where) { return WriteTarget{where, {}, {}}; };
  if (!context.writable) return only(Where::unknown);
  if (context.writable->empty()) return only(Where::read_only_sandbox);
  // Shown read-only wherever it lies, also inside a root.
  if (context.vesk_home && paths::resolved_within(path, *context.vesk_home)) return only(Where::vesk_home);
  for (const auto& root : *context.writable) {
    if (!paths::resolved_within(path, root.root)) continue;
    for (const auto& kept : root.read_only_paths) {
      if (paths::resolved_within(path, kept)) return {Where::kept_in_root, kept, root.root};
    }
    return only(Where::writable);
  }
  return only(Where::outside_roots);
}

std::string roots_text(const std::vector<WritableRoot>& roots) {
  std::string out;
  for (const auto& root : roots) out += (out.empty() ? "" : ", ") + root.root.string();
  return out;
}

// The write the sandbox refused, from what was said: a read-only file
// system, or a denial of a path it keeps read-only.
struct RefusedWrite {
  std::string_view sign;
  std::optional<fs::path> path;
  WriteTarget target;
};

std::optional<RefusedWrite> refused_write(const NoteContext& context, std::string_view said) {
  if (auto sign = reported(said, kReadOnlySigns)) {
    auto path = written_path(said, *sign);
    const WriteTarget target = path ? target_of(context, *path) : WriteTarget{WriteTarget::Where::unknown, {}, {}};
    return RefusedWrite{*sign, std::move(path), target};
  }
  if (auto sign = reported(said, kDeniedSigns)) {
    auto path = written_path(said, *sign);
    if (!path) return std::nullopt;
    const WriteTarget target = target_of(context, *path);
    using Where = WriteTarget::Where;
    if (target.where == Where::unknown || target.where == Where::writable) return std::nullopt;
    return RefusedWrite{*sign, std::move(path), target};
  }
  return std::nullopt;
}

std::string write_note(const NoteContext& context, OwnProgramKind kind, const RefusedWrite& write, bool running) {
  using Where = WriteTarget::Where;
  const std::string head =
      fmt::format("{} and reported \"{}\", which suggests a write", inside(context, running), write.sign);
  const std::string yourself = as_yourself(context, kind);
  if (!write.path) return fmt::format("{} outside the writable roots: to run it as yourself, {}", head, yourself);
  const fs::path& path = *write.path;
  switch (write.target.where) {
    case Where::kept_in_root:
      return fmt::format(
          "{} to {}, which lies in {}, kept read-only inside the writable root {}: to run it as yourself, {}", head,
          path.string(), write.target.kept.string(), write.target.root.string(), yourself);
    case Where::vesk_home:
      return fmt::format("{} to {}, in vesk's home, which no confined command may write: to run it as yourself, {}",
                         head, path.string(), yourself);
    case Where::read_only_sandbox:
      return fmt::format("{} ({}) in a read-only sandbox, where nothing is writable: to run it as yourself, {}", head,
                         path.string(), yourself);
    case Where::writable:
      // Inside a root, yet refused: kept read-only by a mount the roots do
      // not list. No setting opens it.
      return fmt::format("{} to {}, which the sandbox keeps read-only: to run it as yourself, {}", head, path.string(),
                         yourself);
    case Where::unknown:
    case Where::outside_roots:
      break;
  }
  std::string where = path.string();
  if (write.target.where == Where::outside_roots) {
    where += fmt::format("; the writable roots are {}", roots_text(*context.writable));
  }
  std::error_code ec;
  const fs::path dir = fs::is_directory(path, ec) ? path : path.parent_path();
  const fs::path real = fs::weakly_canonical(dir, ec);
  if (code_place(dir, context) || (!ec && code_place(real, context))) {
    return fmt::format(
        "{} outside the writable roots ({}), where programs keep code or settings they load: a writable root there "
        "would let any confined command plant code in it, so run it as yourself instead: {}",
        head, where, yourself);
  }
  return fmt::format(
      "{} outside the writable roots ({}): add {} to `writable_roots` under `[sandbox_workspace_write]`, or, to run it "
      "as yourself, {}",
      head, where, dir.string(), yourself);
}

}  // namespace

bool holds_code_others_load(const std::string& dir, const NoteContext& context) {
  return code_place(fs::path(dir).lexically_normal(), context);
}

std::optional<std::string> refusal_note(const NoteContext& context, OwnProgramKind kind, std::string_view said) {
  if (!context.network) {
    if (auto sign = reported(said, kNetworkSigns)) {
      return fmt::format("{} without the network and reported \"{}\", which suggests it needs the network: {}",
                         inside(context, false), *sign, network_ways(context, kind));
    }
  }
  if (auto write = refused_write(context, said)) return write_note(context, kind, *write, false);
  if (auto sign = reported(said, kSocketSigns)) {
    const std::string head =
        fmt::format("{} and reported \"{}\", which suggests the sandbox refused it a socket or a system call",
                    inside(context, false), *sign);
    if (context.network) {
      return fmt::format("{}: the sandbox keeps these from every command; to run it as yourself, {}", head,
                         as_yourself(context, kind));
    }
    return fmt::format("{}: without the network it allows few sockets; {}", head, network_ways(context, kind));
  }
  return std::nullopt;
}

std::string failure_note(const NoteContext& context, OwnProgramKind kind, std::string_view said) {
  if (auto refused = refusal_note(context, kind, said)) return std::move(*refused);
  if (context.network) return fmt::format("{} (network on, writes only in the writable roots)", inside(context, false));
  return fmt::format(
      "{} without the network (writes only in the writable roots); if it needs the network, to fetch a package or to "
      "call an API, {}",
      inside(context, false), network_ways(context, kind));
}

std::optional<std::string> call_note(const NoteContext& context, OwnProgramKind kind, std::string_view said) {
  if (!context.network) {
    if (auto sign = reported(said, kRefusedSigns)) {
      return fmt::format(
          "{} without the network and reported \"{}\", which suggests it needs the network: there, localhost is the "
          "sandbox's own and nothing listens on it; {}",
          inside(context, true), *sign, network_ways(context, kind));
    }
    if (auto sign = reported(said, kNetworkSigns)) {
      return fmt::format("{} without the network and reported \"{}\", which suggests it needs the network: {}",
                         inside(context, true), *sign, network_ways(context, kind));
    }
  }
  if (auto write = refused_write(context, said)) return write_note(context, kind, *write, true);
  if (context.network) return std::nullopt;
  const auto sign = reported(said, kSocketSigns);
  if (!sign) return std::nullopt;
  return fmt::format("{} without the network and reported \"{}\", which suggests it needs the network: {}",
                     inside(context, true), *sign, network_ways(context, kind));
}

// OwnPrograms tells of its programs with the session's sandbox as it is now.

NoteContext OwnPrograms::note_context() const {
  const SandboxPtr box = sandbox_->current();
  return NoteContext{box->network_allowed(), support::home_dir(), vesk_home_of(box->settings()),
                     box->writable_roots(session_dir_)};
}

namespace {

NoteContext with_reason(NoteContext context, const ConfinementReason* why) {
  context.why = why;
  return context;
}

}  // namespace

std::optional<std::string> OwnPrograms::refusal_note(OwnProgramKind kind, std::string_view said,
                                                     const ConfinementReason* why) const {
  return sandbox::refusal_note(with_reason(note_context(), why), kind, said);
}

std::string OwnPrograms::failure_note(OwnProgramKind kind, std::string_view said, const ConfinementReason* why) const {
  return sandbox::failure_note(with_reason(note_context(), why), kind, said);
}

std::optional<std::string> OwnPrograms::call_note(OwnProgramKind kind, std::string_view said,
                                                  const ConfinementReason* why) const {
  return sandbox::call_note(with_reason(note_context(), why), kind, said);
}

}  // namespace vesk::sandbox
