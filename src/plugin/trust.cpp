/*
 * Decides which of a plugin's hooks and MCP servers may run, and keeps that decision in
 * `plugin-trust.json` under the home. A plugin's programs become sorted one-line texts.
 * TrustStore::evaluate compares those lines, and the pinned program files, with the record keyed
 * by the plugin's root text. withhold_untrusted then uses that verdict to strip programs from a
 * PluginSet. Records go to and from the file through render_trust_store and parse_trust_store;
 * load_trust_store treats only a missing file as empty, and save_trust_store refuses a store
 * flagged unreadable. TrustFile holds one loaded store per stat of the file, under a mutex, and
 * untrusted_changes checks a program's files against it just before the program starts.
 */
#include "plugin/trust.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "plugin/component_files.hpp"
#include "plugin/plugin_error.hpp"
#include "plugin/program_files.hpp"
#include "support/atomic_file.hpp"
#include "support/json_reader.hpp"
#include "support/overloaded.hpp"
#include "support/utf8.hpp"

namespace vesk::plugin {

namespace json = support::json;

namespace {

// The order is load-bearing: read_tag yields an index into this list, and read_source's switch
// takes 0 as git, 1 as path and anything else as marketplace.
constexpr std::array<std::string_view, 3> kSourceTags = {"git", "path", "marketplace"};
// Given to each variant's record read as a key it knows besides the fields it binds.
constexpr std::array<std::string_view, 1> kTagKey = {"from"};

// Reads the tag first, then reads the same node again as the chosen variant's record. `out.from`
// is replaced only when that read succeeds, so on an error `out` is left as it was. Example:
// {"from":"path","path":"./x"} gives tag 1 and then Path{"./x"}.
json::Read<void> read_source(const json::Node& node, InstallSource& out) {
  auto tag = json::read_tag(node, "from", {"a string", kSourceTags}, "internally tagged enum InstallSource");
  if (!tag) return std::unexpected(std::move(tag.error()));
  const json::Shape shape{.expecting = "struct InstallSource", .also_known = kTagKey};
  switch (*tag) {
    case 0: {
      InstallSource::Git git;
      auto r = json::read_record(node, shape,
                                 {json::required("url", git.url), json::optional("reference", git.reference),
                                  json::required("moving", git.moving)});
      if (!r) return r;
      out.from = std::move(git);
      return {};
    }
    case 1: {
      InstallSource::Path path;
      auto r = json::read_record(node, shape, {json::required("path", path.path)});
      if (!r) return r;
      out.from = std::move(path);
      return {};
    }
    // Index 2, marketplace, is the only index of kSourceTags that the two cases above do not take.
    default: {
      InstallSource::Marketplace m;
      auto r = json::read_record(node, shape,
                                 {json::required("url", m.url), json::required("catalog", m.catalog),
                                  json::required("entry", m.entry), json::optional("reference", m.reference),
                                  json::required("moving", m.moving)});
      if (!r) return r;
      out.from = std::move(m);
      return {};
    }
  }
}

// "installed" goes through a lambda so that a JSON null clears the field instead of failing as a
// source. Only "name" is required, which gives the "missing field `name`" error for {"/a":{}}.
json::Read<void> read_record(const json::Node& node, PluginRecord& out) {
  auto installed = [&out](const json::Node& value) -> json::Read<void> {
    if (value.is_null()) {
      out.installed.reset();
      return {};
    }
    // Any alternative would do here: read_source replaces `from` on success, and on failure this
    // value is dropped.
    InstallSource source{InstallSource::Path{}};
    auto r = read_source(value, source);
    if (r) out.installed = std::move(source);
    return r;
  };
  return json::read_record(node, {.expecting = "struct PluginRecord"},
                           {json::required("name", out.name), json::optional("installed", installed),
                            json::optional("revision", out.revision), json::optional("approved", out.approved),
                            json::optional("pinned", out.pinned)});
}

// Writes "from" first and then the variant's fields in a fixed order. ordered_json keeps that
// insertion order, which the golden round trip depends on. An absent reference is omitted,
// matching its optional read.
nlohmann::ordered_json source_json(const InstallSource& source) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  std::visit(support::Overloaded{
                 [&](const InstallSource::Git& g) {
                   out["from"] = "git";
                   out["url"] = g.url;
                   if (g.reference) out["reference"] = *g.reference;
                   out["moving"] = g.moving;
                 },
                 [&](const InstallSource::Path& p) {
                   out["from"] = "path";
                   out["path"] = p.path;
                 },
                 [&](const InstallSource::Marketplace& m) {
                   out["from"] = "marketplace";
                   out["url"] = m.url;
                   out["catalog"] = m.catalog;
                   out["entry"] = m.entry;
                   if (m.reference) out["reference"] = *m.reference;
                   out["moving"] = m.moving;
                 },
             },
             source.from);
  return out;
}

}  // namespace

std::string_view trust_text(Trust trust) {
  switch (trust) {
    case Trust::RunsNothing: return "runs nothing";
    case Trust::InstalledByYou: return "installed by you";
    case Trust::Trusted: return "trusted";
    case Trust::NotTrusted: return "not trusted";
    case Trust::Changed: return "changed since you trusted it";
  }
  // Reached only for a value outside the enumerators; it yields an empty view.
  return {};
}

// A matcher that is only white space shows as "*". Any other matcher is shown untrimmed, so " bash
// " gives "hook PreToolUse [ bash ]: a".
std::string executable_line(const ResolvedHook& hook) {
  const bool blank = support::utf8::trim_white_space(hook.matcher).empty();
  return fmt::format("hook {} [{}]: {}", hook.event.text(), blank ? "*" : hook.matcher, hook.command);
}

std::string executable_line(const ResolvedMcpServer& server) {
  return fmt::format("mcp {}: {}", server.name, server.transport.describe());
}

// Hooks come first, then servers, and stable_sort puts the lines in order. That way the list can
// be compared with an approval by plain equality, whatever order discovery found them in.
// Duplicates are kept, so a repeated hook adds a line and no longer matches the approval.
std::vector<std::string> executables(const ResolvedPlugin& plugin) {
  std::vector<std::string> lines;
  for (const auto& hook : plugin.hooks) lines.push_back(executable_line(hook));
  for (const auto& server : plugin.mcp_servers) lines.push_back(executable_line(server));
  std::stable_sort(lines.begin(), lines.end());
  return lines;
}

// The pointer stays valid until that key is erased from `records`.
const PluginRecord* TrustStore::record(const ResolvedPlugin& plugin) const {
  auto it = records.find(plugin.root.str());
  return it == records.end() ? nullptr : &it->second;
}

// The order of the checks decides the verdict. A plugin with no lines runs nothing, even under an
// unreadable store. An unreadable store then refuses everything else, before the hand-install rule
// is reached. A native user-scope plugin with no install record is "installed by you" whatever its
// approval says. Only then do the approved lines, and after them the pinned files, decide.
Trust TrustStore::evaluate(const ResolvedPlugin& plugin) const {
  const std::vector<std::string> lines = executables(plugin);
  if (lines.empty()) return Trust::RunsNothing;
  if (unreadable) return Trust::NotTrusted;
  const PluginRecord* r = record(plugin);
  if (plugin.scope == PluginScope::User && plugin.native && (!r || !r->installed)) return Trust::InstalledByYou;
  if (!r || !r->approved) return Trust::NotTrusted;
  if (*r->approved != lines) return Trust::Changed;
  // changed_files is empty when the record has no pins, so an approval written before pinning
  // stays Trusted while its lines match.
  return changed_files(plugin).empty() ? Trust::Trusted : Trust::Changed;
}

std::vector<std::string> TrustStore::changed_files(const ResolvedPlugin& plugin) const {
  const PluginRecord* r = record(plugin);
  // Without both an approval and pins there is nothing to compare against. The result is what
  // differing reports between the approved pins and the plugin's current pins.
  if (!r || !r->approved || !r->pinned) return {};
  return differing(*r->pinned, program_pins(plugin));
}

// Reports only the current lines missing from the approval. Lines the approval lists that the
// plugin no longer runs are not reported.
std::vector<std::string> TrustStore::changed_programs(const ResolvedPlugin& plugin) const {
  const PluginRecord* r = record(plugin);
  if (!r || !r->approved) return {};
  std::vector<std::string> out;
  for (auto& line : executables(plugin)) {
    if (std::find(r->approved->begin(), r->approved->end(), line) == r->approved->end()) out.push_back(std::move(line));
  }
  return out;
}

// Pins are written even when there are none, so that a file a program
// names later is a change rather than taken as it is.
void TrustStore::approve(const ResolvedPlugin& plugin) {
  // operator[] creates the record when none exists. installed and revision are left as they were,
  // so approving does not turn a hand-installed plugin into an installed one.
  PluginRecord& r = records[plugin.root.str()];
  r.name = plugin.name;
  r.approved = executables(plugin);
  r.pinned = program_pins(plugin);
}

bool TrustStore::pin_unpinned(const PluginSet& set) {
  bool changed = false;
  for (const auto& plugin : set.plugins) {
    auto it = records.find(plugin.root.str());
    // Skips plugins with no record, no approval, or pins already present.
    if (it == records.end() || !it->second.approved || it->second.pinned) continue;
    // An approval that no longer equals the current lines must not pin the files of programs it
    // never approved.
    if (*it->second.approved != executables(plugin)) continue;
    it->second.pinned = program_pins(plugin);
    changed = true;
  }
  return changed;
}

// Clears only the approval and its pins. The record, with its name and install source, stays, and
// false means there was no approval to remove.
bool TrustStore::revoke(const ResolvedPlugin& plugin) {
  auto it = records.find(plugin.root.str());
  if (it == records.end() || !it->second.approved) return false;
  it->second.approved.reset();
  it->second.pinned.reset();
  return true;
}

// Leaves approved and pinned untouched, so reinstalling does not by itself grant or drop trust.
void TrustStore::record_install(const paths::AbsPath& root, std::string name, InstallSource source,
                                std::optional<std::string> revision) {
  PluginRecord& r = records[root.str()];
  r.name = std::move(name);
  r.installed = std::move(source);
  r.revision = std::move(revision);
}

void TrustStore::forget(const paths::AbsPath& root) { records.erase(root.str()); }

// For each plugin that loses its programs, the listed executables are taken before the hooks and
// servers are cleared. Skills and commands stay, and so does the plugin's place in the set.
std::vector<Withheld> withhold_untrusted(PluginSet& set, const TrustStore& store) {
  std::vector<Withheld> out;
  for (auto& plugin : set.plugins) {
    const Trust trust = store.evaluate(plugin);
    if (keeps_programs(trust)) continue;
    // A changed command line changes the files it names too: the command is what to tell of.
    std::vector<std::string> programs = store.changed_programs(plugin);
    std::vector<std::string> files = programs.empty() ? store.changed_files(plugin) : std::vector<std::string>{};
    out.push_back(
        Withheld{plugin.name, plugin.root, executables(plugin), trust, std::move(files), std::move(programs)});
    plugin.hooks.clear();
    plugin.mcp_servers.clear();
  }
  return out;
}

std::vector<std::string> untrusted_changes(const FilePins& pins, const TrustStore& store, std::string_view root,
                                           std::string_view line) {
  // The transparent std::less<> lets the map be searched with a string_view without building a
  // string.
  const auto it = store.records.find(root);
  const PluginRecord* r = it == store.records.end() ? nullptr : &it->second;
  // The store's pins count only while the store was read, the record holds both an approval and
  // pins, and that approval still lists this exact program line.
  const bool approved = !store.unreadable && r != nullptr && r->approved && r->pinned &&
                        std::find(r->approved->begin(), r->approved->end(), line) != r->approved->end();
  std::vector<std::string> out;
  // A file whose state equals the one it had when trusted is fine. A changed file passes only if
  // it now equals the store's pin, as after the person trusted the new content. Every other file
  // is reported.
  for (const auto& [path, state] : pins) {
    const std::string now = file_state(path);
    if (same_state(state, now)) continue;
    if (approved) {
      if (auto pinned = r->pinned->find(path); pinned != r->pinned->end() && same_state(pinned->second, now)) continue;
    }
    out.push_back(path);
  }
  return out;
}

// Keys come out in the map's sorted order and fields in a fixed order, with absent optionals
// omitted. An empty store renders as "{}".
std::string render_trust_store(const TrustStore& store) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [key, r] : store.records) {
    nlohmann::ordered_json record = nlohmann::ordered_json::object();
    record["name"] = r.name;
    if (r.installed) record["installed"] = source_json(*r.installed);
    if (r.revision) record["revision"] = *r.revision;
    if (r.approved) record["approved"] = *r.approved;
    if (r.pinned) {
      nlohmann::ordered_json pinned = nlohmann::ordered_json::object();
      for (const auto& [path, state] : *r.pinned) pinned[path] = state;
      record["pinned"] = std::move(pinned);
    }
    out[key] = std::move(record);
  }
  return out.dump(2);
}

std::expected<TrustStore, std::string> parse_trust_store(std::string_view text) {
  auto node = json::parse(text);
  if (!node) return std::unexpected(node.error().locate(text).to_string());
  if (!node->is_object()) return std::unexpected(json::invalid_type(*node, "a map").locate(text).to_string());
  TrustStore store;
  for (std::size_t i = 0; i < node->size(); ++i) {
    PluginRecord record;
    if (auto r = read_record((*node)[i], record); !r) {
      // The record's key is added to the error's path, so the message points inside that record.
      return std::unexpected(json::at_path(std::move(r.error()), node->key(i)).locate(text).to_string());
    }
    // insert_or_assign makes a repeated top-level key take the later record. A repeated field
    // inside one record is an error instead.
    store.records.insert_or_assign(node->key(i), std::move(record));
  }
  return store;
}

std::filesystem::path trust_store_path(const std::filesystem::path& home) { return home / "plugin-trust.json"; }

std::expected<TrustStore, TrustFileError> load_trust_store(const std::filesystem::path& home) {
  const std::filesystem::path path = trust_store_path(home);
  const std::string message = fmt::format("reading {}", path.string());
  // Only a store that is not there is empty: one that cannot even be looked
  // at still holds approvals and install records nobody may act without.
  std::error_code ec;
  // symlink_status looks at the link itself. A link to a missing target is therefore not "not
  // found"; it fails at the read.
  const auto status = std::filesystem::symlink_status(path, ec);
  // The type is tested before ec, so a missing file is an empty store whatever ec holds.
  if (status.type() == std::filesystem::file_type::not_found) return TrustStore{};
  if (ec) return std::unexpected(TrustFileError{message, os_error_text(ec.value())});
  auto text = read_text_file(path);
  // A directory or non-UTF-8 content fails here, and the underlying cause text is used when there
  // is one.
  if (!text) return std::unexpected(TrustFileError{message, text.error().source.value_or(text.error().message())});
  auto store = parse_trust_store(*text);
  if (!store) return std::unexpected(TrustFileError{message, store.error()});
  return std::move(*store);
}

std::expected<void, TrustFileError> save_trust_store(const std::filesystem::path& home, const TrustStore& store) {
  const std::filesystem::path path = trust_store_path(home);
  // Checked before anything is written, so the file that could not be read stays as the person
  // left it.
  if (store.unreadable) {
    return std::unexpected(TrustFileError{fmt::format("writing {}", path.string()), "the store could not be read"});
  }
  // keep_or_umask keeps the mode of an existing file; 0666 narrowed by the umask applies to a new
  // one.
  if (auto written = support::write_atomically(path, render_trust_store(store),
                                               {.mode = 0666, .mode_rule = support::ModeRule::keep_or_umask});
      !written) {
    return std::unexpected(TrustFileError{fmt::format("writing {}", path.string()), written.error().message});
  }
  return {};
}

// Uses stat, which follows links, so a store behind a link is judged by its target. The stat runs
// outside the lock, and the lock guards only seen_ and store_. Callers keep the shared_ptr they
// got, so a reload never frees a store still in use.
std::shared_ptr<const TrustStore> TrustFile::current() {
  const std::filesystem::path path = trust_store_path(home_);
  Seen now;
  // If stat fails, `now` keeps exists == false with zeroed fields. A file that disappears thus
  // differs from the last look, while two failed looks in a row match.
  if (struct stat st{}; ::stat(path.c_str(), &st) == 0) {
    now = Seen{true,
               static_cast<std::uint64_t>(st.st_dev),
               static_cast<std::uint64_t>(st.st_ino),
               static_cast<std::uint64_t>(st.st_size),
               std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec,
               std::int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec};
  }
  std::lock_guard lock(mu_);
  // The cached store is reused only while device, inode, size, modification time and change time
  // are all unchanged. Replacing the file by rename changes its inode.
  if (store_ && seen_ == now) return store_;
  // Looked at before the read: a change in between is read at the next look.
  auto loaded = load_trust_store(home_);
  TrustStore store;
  if (loaded) {
    store = std::move(*loaded);
  } else {
    // A failed load is cached too, as a store that trusts nothing. It is read again only once the
    // file's stat changes.
    store.unreadable = true;
  }
  store_ = std::make_shared<const TrustStore>(std::move(store));
  seen_ = now;
  return store_;
}

}  // namespace vesk::plugin
