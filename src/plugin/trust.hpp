// The trust store: for each plugin directory, where the `plugin` command
// installed it from, which exact list of programs the person approved, and
// the content of the program files those run (program_files.hpp).
// The composition withholds the hooks and MCP servers of every plugin whose
// current programs are not approved (or installed by hand under <home>/plugins).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "plugin/file_pins.hpp"
#include "plugin/resolve.hpp"

namespace vesk::plugin {

struct InstallSource {
  struct Git {
    std::string url;
    std::optional<std::string> reference;
    bool moving = true;
    bool operator==(const Git&) const = default;
  };
  struct Path {
    std::string path;
    bool operator==(const Path&) const = default;
  };
  struct Marketplace {
    std::string url;
    std::string catalog;
    std::string entry;
    std::optional<std::string> reference;
    bool moving = true;
    bool operator==(const Marketplace&) const = default;
  };
  std::variant<Git, Path, Marketplace> from;
  bool operator==(const InstallSource&) const = default;
};

struct PluginRecord {
  std::string name;
  std::optional<InstallSource> installed;
  std::optional<std::string> revision;
  std::optional<std::vector<std::string>> approved;
  // The program files as they were when approved. Absent under an approval
  // is a record from before files were pinned: it approved the programs as
  // they are, so their files count as pinned as they are now.
  std::optional<FilePins> pinned;
  bool operator==(const PluginRecord&) const = default;
};

// The first three keep their programs; the last two lose them.
enum class Trust : std::uint8_t { RunsNothing, InstalledByYou, Trusted, NotTrusted, Changed };

std::string_view trust_text(Trust trust);
inline bool keeps_programs(Trust trust) { return trust <= Trust::Trusted; }

struct Withheld {
  std::string name;
  paths::AbsPath root;
  std::vector<std::string> executables;
  Trust trust;
  std::vector<std::string> changed_files = {};     // not as they were when trusted
  std::vector<std::string> changed_programs = {};  // lines the approval does not list
};

// One line per hook and MCP server, sorted: the unit a person approves.
std::vector<std::string> executables(const ResolvedPlugin& plugin);
std::string executable_line(const ResolvedHook& hook);
std::string executable_line(const ResolvedMcpServer& server);

class TrustStore {
 public:
  // Trusted only while the program list and the pinned program files are
  // as approved (the plugin's pins as discovery read them).
  Trust evaluate(const ResolvedPlugin& plugin) const;
  // The program files of an approved plugin that are not as approved.
  std::vector<std::string> changed_files(const ResolvedPlugin& plugin) const;
  // The lines of the plugin's programs that its approval does not list.
  std::vector<std::string> changed_programs(const ResolvedPlugin& plugin) const;
  const PluginRecord* record(const ResolvedPlugin& plugin) const;
  void approve(const ResolvedPlugin& plugin);
  bool revoke(const ResolvedPlugin& plugin);
  void record_install(const paths::AbsPath& root, std::string name, InstallSource source,
                      std::optional<std::string> revision);
  void forget(const paths::AbsPath& root);
  // Pins the program files, as they are now, of every plugin in `set` whose
  // approval predates pinning and still lists what it runs. True when any
  // record changed (the caller saves the store).
  bool pin_unpinned(const PluginSet& set);

  // Keyed by the text of the plugin's canonical root.
  std::map<std::string, PluginRecord, std::less<>> records;
  // Stands in for a store file that could not be read: it trusts no program
  // at all (not even those of plugins installed by hand, whose install
  // records it may hold), and it is never written back over that file.
  bool unreadable = false;

  bool operator==(const TrustStore&) const = default;
};

// Empties the hooks and MCP servers of plugins that may not run them; the
// plugins stay in the set with their skills and commands.
std::vector<Withheld> withhold_untrusted(PluginSet& set, const TrustStore& store);

// The files among `pins` (a program's, as it was found trusted) that may
// not run now: changed since, and not as `store` pins them for the plugin at
// `root` under an approval that still lists the program's `line`. So a
// person who trusts a changed program again lets a running session start it.
std::vector<std::string> untrusted_changes(const FilePins& pins, const TrustStore& store, std::string_view root,
                                           std::string_view line);

// The file `plugin-trust.json` as text, and back.
std::string render_trust_store(const TrustStore& store);
// The reader's message (with its place) on a fault.
std::expected<TrustStore, std::string> parse_trust_store(std::string_view text);

struct TrustFileError {
  std::string message;  // "reading /h/plugin-trust.json"
  std::string cause;
};

std::filesystem::path trust_store_path(const std::filesystem::path& home);
// A missing file is an empty store.
std::expected<TrustStore, TrustFileError> load_trust_store(const std::filesystem::path& home);
// Refuses a store marked unreadable: the file it stands in for is the
// person's to repair.
std::expected<void, TrustFileError> save_trust_store(const std::filesystem::path& home, const TrustStore& store);

// The trust store of a running session: read again whenever its file was
// replaced or changed since the last look (one stat a look), so trust given
// in another terminal counts at the next hook run or server start. A file
// that cannot be read trusts nothing. Safe to share between threads.
class TrustFile {
 public:
  explicit TrustFile(std::filesystem::path home) : home_(std::move(home)) {}
  std::shared_ptr<const TrustStore> current();

 private:
  struct Seen {
    bool exists = false;
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t modified_ns = 0, changed_ns = 0;
    bool operator==(const Seen&) const = default;
  };
  std::filesystem::path home_;
  std::mutex mu_;
  std::optional<Seen> seen_;
  std::shared_ptr<const TrustStore> store_;
};

}  // namespace vesk::plugin
