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
constexpr std::array<std::string_view, 2> kWriteSigns = {"Read-only file system", "EROFS"};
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

// The way to run it as the person, outside the sandbox.
std::string_view as_yourself(OwnProgramKind kind) {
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

constexpr std::string_view kNetworkSetting =
    "set `network_access = true` under `[sandbox_workspace_write]` in config.toml";

// The ways to give a confined program the network.
std::string network_ways(OwnProgramKind kind) {
  if (kind == OwnProgramKind::editor_server) {
    // Its arguments name the project, so it stays confined whoever runs it:
    // what needs no network is an installed program.
    return fmt::format(
        "install its package (`npm install -g <package>`, `pipx install <package>`) and have the editor pass the "
        "installed program in place of `npx -y <package>` or `uvx <package>`, which needs no network to start; or {}",
        kNetworkSetting);
  }
  return fmt::format("{}, or, to run it as yourself, {}", kNetworkSetting, as_yourself(kind));
}

std::string write_note(const NoteContext& context, OwnProgramKind kind, std::string_view said, std::string_view sign) {
  const std::string head = fmt::format(
      "it ran inside the sandbox and reported \"{}\", which suggests a write outside the writable roots", sign);
  const auto path = written_path(said, sign);
  if (!path) return fmt::format("{}: to run it as yourself, {}", head, as_yourself(kind));
  std::error_code ec;
  const fs::path dir = fs::is_directory(*path, ec) ? *path : path->parent_path();
  const fs::path real = fs::weakly_canonical(dir, ec);
  if (code_place(dir, context) || (!ec && code_place(real, context))) {
    return fmt::format(
        "{} ({}), where programs keep code or settings they load: a writable root there would let any confined command "
        "plant code in it, so run it as yourself instead: {}",
        head, path->string(), as_yourself(kind));
  }
  return fmt::format(
      "{} ({}): add {} to `writable_roots` under `[sandbox_workspace_write]`, or, to run it as yourself, {}", head,
      path->string(), dir.string(), as_yourself(kind));
}

}  // namespace

bool holds_code_others_load(const std::string& dir, const NoteContext& context) {
  return code_place(fs::path(dir).lexically_normal(), context);
}

std::optional<std::string> refusal_note(const NoteContext& context, OwnProgramKind kind, std::string_view said) {
  if (!context.network) {
    if (auto sign = reported(said, kNetworkSigns)) {
      return fmt::format(
          "it ran inside the sandbox without the network and reported \"{}\", which suggests it needs the network: {}",
          *sign, network_ways(kind));
    }
  }
  if (auto sign = reported(said, kWriteSigns)) return write_note(context, kind, said, *sign);
  if (auto sign = reported(said, kSocketSigns)) {
    const std::string head = fmt::format(
        "it ran inside the sandbox and reported \"{}\", which suggests the sandbox refused it a socket or a system "
        "call",
        *sign);
    if (context.network) {
      return fmt::format("{}: the sandbox keeps these from every command; to run it as yourself, {}", head,
                         as_yourself(kind));
    }
    return fmt::format("{}: without the network it allows few sockets; {}", head, network_ways(kind));
  }
  return std::nullopt;
}

std::string failure_note(const NoteContext& context, OwnProgramKind kind, std::string_view said) {
  if (auto refused = refusal_note(context, kind, said)) return std::move(*refused);
  if (context.network) return "it ran inside the sandbox (network on, writes only in the writable roots)";
  return fmt::format(
      "it ran inside the sandbox without the network (writes only in the writable roots); if it needs the network, to "
      "fetch a package or to call an API, {}",
      network_ways(kind));
}

std::optional<std::string> call_note(const NoteContext& context, OwnProgramKind kind, std::string_view said) {
  if (context.network) return std::nullopt;
  if (auto sign = reported(said, kRefusedSigns)) {
    return fmt::format(
        "it runs inside the sandbox without the network and reported \"{}\", which suggests it needs the network: "
        "there, localhost is the sandbox's own and nothing listens on it; {}",
        *sign, network_ways(kind));
  }
  const auto sign = reported(said, kNetworkSigns).or_else([&] { return reported(said, kSocketSigns); });
  if (!sign) return std::nullopt;
  return fmt::format(
      "it runs inside the sandbox without the network and reported \"{}\", which suggests it needs the network: {}",
      *sign, network_ways(kind));
}

// OwnPrograms tells of its programs with the session's sandbox as it is now.

NoteContext OwnPrograms::note_context() const {
  const SandboxPtr box = sandbox_->current();
  return NoteContext{box->network_allowed(), support::home_dir(), vesk_home_of(box->settings())};
}

std::optional<std::string> OwnPrograms::refusal_note(OwnProgramKind kind, std::string_view said) const {
  return sandbox::refusal_note(note_context(), kind, said);
}

std::string OwnPrograms::failure_note(OwnProgramKind kind, std::string_view said) const {
  return sandbox::failure_note(note_context(), kind, said);
}

std::optional<std::string> OwnPrograms::call_note(OwnProgramKind kind, std::string_view said) const {
  return sandbox::call_note(note_context(), kind, said);
}

}  // namespace vesk::sandbox
