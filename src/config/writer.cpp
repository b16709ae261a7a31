/*
 * Turns a ConfigFile into TOML text and keeps the file on disk in step with it. config_to_toml
 * walks the record through toml::Writer, opening one section per present sub-record in a fixed
 * order. load_config_file and save_config_file read and write through the state-file helpers; save
 * first tries edit_root_keys on the old text and renders the whole record only when that gives
 * nothing. update_config_file ties these together under a lock: it creates the directory, takes
 * the lock, resolves a symlinked path, sweeps abandoned temporary files, and then loads, applies
 * the caller's change and saves.
 */
#include "config/writer.hpp"

#include <spdlog/logger.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "config/config_reader.hpp"
#include "config/root_keys_edit.hpp"
#include "config/state_file.hpp"
#include "config/toml_writer.hpp"
#include "support/atomic_file.hpp"
#include "support/file_lock.hpp"
#include "support/logging.hpp"
#include "support/utf8.hpp"

namespace vesk::config {

namespace {

using Section = toml::Writer::Section;

// An absent optional writes no line, so a key reaches the file only when the record sets it.
void opt_text(Section& s, std::string_view key, const std::optional<std::string>& value) {
  if (value) s.text(key, *value);
}
void opt_bool(Section& s, std::string_view key, const std::optional<bool>& value) {
  if (value) s.boolean(key, *value);
}
// Works for any integer type that converts to the std::uint64_t that Section::integer takes.
template <class T>
void opt_int(Section& s, std::string_view key, const std::optional<T>& value) {
  if (value) s.integer(key, *value);
}
// The enum is written as the string that config_types::config_word gives for it.
template <class E>
void opt_word(Section& s, std::string_view key, const std::optional<E>& value) {
  if (value) s.text(key, config_types::config_word(*value));
}
// An empty list writes no line at all, so the key is left out rather than written as [].
void texts(Section& s, std::string_view key, const std::vector<std::string>& values) {
  if (!values.empty()) s.texts(key, values);
}

// A declaration's own keys, in declared order.
void declaration_lines(Section& s, const config_types::ProviderDeclaration& d) {
  opt_text(s, "kind", d.kind);
  opt_text(s, "account", d.account);
  opt_text(s, "display_name", d.display_name);
  opt_text(s, "base_url", d.base_url);
  opt_word(s, "wire", d.wire);
  opt_text(s, "env_key", d.env_key);
  opt_text(s, "default_model", d.default_model);
  opt_text(s, "ca_cert_path", d.ca_cert_path);
  opt_text(s, "proxy", d.proxy);
  opt_text(s, "proxy_username", d.proxy_username);
  opt_text(s, "proxy_password_env_key", d.proxy_password_env_key);
  opt_word(s, "service_tier", d.service_tier);
  opt_word(s, "prompt_cache_ttl", d.prompt_cache_ttl);
}

// Opens [providers.name] even when declaration_lines adds nothing to it; Writer then drops that
// header only if the headers, web_search or user_location section opened after it names the table
// on its way. Header names may hold any text, and format_key quotes them, e.g. "X Key".
void write_provider(toml::Writer& w, const std::string& name, const config_types::ProviderDeclaration& d) {
  declaration_lines(w.table({"providers", name}), d);
  if (!d.headers.empty()) {
    Section& headers = w.table({"providers", name, "headers"});
    for (const auto& [header, value] : d.headers) headers.text(header, value);
  }
  if (const auto& search = d.web_search) {
    Section& s = w.table({"providers", name, "web_search"});
    // mode, context_size and include_images are always written, since the web search record holds
    // them as plain values, not optionals.
    s.text("mode", config_types::config_word(search->mode));
    s.text("context_size", config_types::config_word(search->context_size));
    texts(s, "allowed_domains", search->allowed_domains);
    s.boolean("include_images", search->include_images);
    opt_text(s, "model", search->model);
    if (const auto& where = search->user_location) {
      Section& l = w.table({"providers", name, "web_search", "user_location"});
      opt_text(l, "country", where->country);
      opt_text(l, "region", where->region);
      opt_text(l, "city", where->city);
      opt_text(l, "timezone", where->timezone);
    }
  }
}

}  // namespace

// Root keys and table openings are interleaved here, but render writes every root line before the
// first header, so model_catalog_ttl_seconds, added after [guardian], still lands at the top of
// the file.
std::string config_to_toml(const ConfigFile& f) {
  toml::Writer w;
  Section& root = w.root();
  opt_text(root, "provider", f.provider);
  opt_text(root, "model", f.model);
  opt_word(root, "approval_policy", f.approval_policy);
  opt_bool(root, "require_plan_approval", f.require_plan_approval);
  opt_word(root, "sandbox_mode", f.sandbox_mode);
  if (const auto& t = f.sandbox_workspace_write) {
    Section& s = w.table({"sandbox_workspace_write"});
    opt_bool(s, "auto_approve_bash", t->auto_approve_bash);
    opt_bool(s, "network_access", t->network_access);
    if (!t->writable_roots.empty()) {
      std::vector<std::string> roots;
      for (const auto& r : t->writable_roots) roots.push_back(r.str());
      s.texts("writable_roots", roots);
    }
  }
  opt_text(root, "instructions", f.instructions);
  opt_int(root, "max_output_tokens", f.max_output_tokens);
  opt_text(root, "reasoning_effort", f.reasoning_effort);
  if (const auto& t = f.compaction) {
    Section& s = w.table({"compaction"});
    opt_int(s, "trigger_percent", t->trigger_percent);
    opt_int(s, "keep_recent_messages", t->keep_recent_messages);
    opt_int(s, "context_window", t->context_window);
  }
  if (const auto& t = f.checkpoints) {
    Section& s = w.table({"checkpoints"});
    opt_bool(s, "enabled", t->enabled);
    opt_int(s, "keep_days", t->keep_days);
    opt_int(s, "max_tree_mb", t->max_tree_mb);
  }
  if (const auto& t = f.plugins) {
    Section& s = w.table({"plugins"});
    opt_int(s, "hook_timeout_millis", t->hook_timeout_millis);
    opt_int(s, "mcp_startup_timeout_millis", t->mcp_startup_timeout_millis);
    opt_int(s, "mcp_call_timeout_millis", t->mcp_call_timeout_millis);
  }
  if (const auto& t = f.subagents) {
    Section& s = w.table({"subagents"});
    opt_int(s, "max_concurrent", t->max_concurrent);
    opt_int(s, "timeout_millis", t->timeout_millis);
    opt_int(s, "collect_timeout_millis", t->collect_timeout_millis);
  }
  if (const auto& t = f.background) {
    Section& s = w.table({"background"});
    opt_int(s, "max_concurrent", t->max_concurrent);
    opt_int(s, "output_bytes", t->output_bytes);
    opt_int(s, "kill_grace_millis", t->kill_grace_millis);
  }
  if (const auto& t = f.memory) {
    Section& s = w.table({"memory"});
    if (t->dir) s.text("dir", t->dir->str());
    opt_int(s, "summary_max_bytes", t->summary_max_bytes);
    opt_int(s, "entry_max_bytes", t->entry_max_bytes);
  }
  // The [skills] section is opened whenever skills is present, so an empty disabled list leaves a
  // bare [skills] header in the file.
  if (const auto& t = f.skills) texts(w.table({"skills"}), "disabled", t->disabled);
  if (const auto& t = f.guardian) {
    Section& s = w.table({"guardian"});
    opt_bool(s, "enabled", t->enabled);
    opt_text(s, "provider", t->provider);
    opt_text(s, "model", t->model);
    opt_text(s, "reasoning_effort", t->reasoning_effort);
  }
  opt_int(root, "model_catalog_ttl_seconds", f.model_catalog_ttl_seconds);
  // Shown alone only when no provider section follows to name it.
  w.table({"providers"});
  for (const auto& [name, declaration] : f.providers) write_provider(w, name, declaration);
  // Each entry opens its own [[dir]] item, with match always written and provider and model only
  // when set.
  for (const auto& entry : f.dir) {
    Section& s = w.array_table({"dir"});
    s.text("match", entry.match);
    opt_text(s, "provider", entry.provider);
    opt_text(s, "model", entry.model);
  }
  return w.render();
}

// Writes only the declaration's own keys, at the root; headers, web_search and its location are
// not part of this text.
std::string provider_to_toml(const config_types::ProviderDeclaration& declaration) {
  toml::Writer w;
  declaration_lines(w.root(), declaration);
  return w.render();
}

std::expected<ConfigFile, ConfigError> load_config_file(const std::filesystem::path& path) {
  // The path is decoded with U+FFFD replacements so that it can go into an error message even when
  // it is not UTF-8.
  const std::string shown = support::utf8::decode_lossy(path.native());
  auto text = read_state_file(path);
  if (!text) return std::unexpected(ConfigError::read(shown, text.error()));
  // read_state_file gave no text, so the result is a default ConfigFile rather than an error.
  if (!*text) return ConfigFile{};
  auto file = read_config_file(**text);
  if (!file) return std::unexpected(ConfigError::parse(shown, std::move(file.error())));
  return std::move(*file);
}

std::expected<void, ConfigError> save_config_file(const std::filesystem::path& path, const ConfigFile& file) {
  const std::string shown = support::utf8::decode_lossy(path.native());
  auto old_text = read_state_file(path);
  if (!old_text) return std::unexpected(ConfigError::read(shown, old_text.error()));
  std::optional<std::string> text;
  if (*old_text) {
    // If the old text parses, edit_root_keys gets both the old record and the new one; when it
    // yields text, that text is written, and only otherwise does a full config_to_toml render
    // replace the file.
    if (auto before = read_config_file(**old_text)) text = detail::edit_root_keys(**old_text, *before, file);
  }
  if (!text) text = config_to_toml(file);
  // Equal text means nothing to do, so the file is not rewritten.
  if (*old_text && **old_text == *text) return {};
  auto written = write_state_file(path, *text);
  if (!written) return std::unexpected(ConfigError::read(shown, written.error()));
  return {};
}

std::expected<void, ConfigError> update_config_file(const std::filesystem::path& path,
                                                    const std::function<void(ConfigFile&)>& change) {
  const std::string shown = support::utf8::decode_lossy(path.native());
  // Directories made here get mode 0700, readable only by their owner.
  if (auto made = support::create_directories(path.parent_path(), 0700); !made)
    return std::unexpected(ConfigError::read(shown, made.error().code));
  // The lock is held until return, so loading, changing and saving form one step for every writer
  // that takes the same lock.
  auto lock = support::lock_beside(path);
  if (!lock) return std::unexpected(ConfigError::read(shown + ".lock", lock.error()));
  // People keep this file in a dotfiles checkout behind a link; the atomic
  // replace would swap the link for a plain file, so write at its target.
  std::filesystem::path target = path;
  std::error_code ec;
  if (std::filesystem::is_symlink(path, ec)) {
    // canonical resolves every link in the chain, so a link to a link still yields the final file.
    target = std::filesystem::canonical(path, ec);
    if (ec) return std::unexpected(ConfigError::read(shown, ec));
  }
  // Every writer of this file holds the lock, so a temporary file beside it
  // now is one a killed vesk left behind.
  if (auto swept = support::remove_abandoned_temp_files(target); !swept) {
    support::logging::logger("vesk_config::writer")->warn("could not clear an abandoned write error={}", swept.error().message);
  }
  // Loading after the lock is taken makes change see the latest text on disk, not what was there
  // before another writer finished.
  auto file = load_config_file(target);
  if (!file) return std::unexpected(std::move(file.error()));
  change(*file);
  return save_config_file(target, *file);
}

}  // namespace vesk::config
