// Readers of the configuration file's own records: the top level and the
// nested tables it holds.

#include "config/config_reader.hpp"

#include "config/toml_reader.hpp"
#include "config/word_reader.hpp"

namespace vesk::config {

using detail::read_enum;
using toml::defaulted;
using toml::optional;

// Parses the text and hands the root value to the record reader below, so a syntax fault and a
// fault in a record come back through the same Read result and callers see one error type either
// way.
toml::Read<ConfigFile> read_config_document(std::string_view text) {
  return toml::read_document(text, [](const toml::Value& root) { return read_config_file(root); });
}

// Keeps the parsed record on success and otherwise flattens the error into its rendered text,
// which holds the line, column and caret block whenever the error still carries the document.
std::expected<ConfigFile, std::string> read_config_file(std::string_view text) {
  auto file = read_config_document(text);
  if (!file) return std::unexpected(file.error().render());
  return std::move(*file);
}

// Each entry binds a key to a member of out and the reader for its value; read_record fills out in
// place and done pairs its verdict with the record. The entries' order is the order an unknown-key
// message lists the expected keys in, so it has to follow the struct's declaration. providers and
// dir use defaulted because a map or vector has no absent state: an empty table and a missing key
// both leave them empty.
toml::Read<ConfigFile> read_config_file(const toml::Value& value) {
  ConfigFile out;
  auto text = toml::read_string;
  return toml::done(
      toml::read_record(
          value, "ConfigFile",
          {
              optional("provider", out.provider, text),
              optional("model", out.model, text),
              optional("approval_policy", out.approval_policy, read_enum<ApprovalPolicy>),
              optional("require_plan_approval", out.require_plan_approval, toml::read_bool),
              optional("sandbox_mode", out.sandbox_mode, read_enum<SandboxMode>),
              optional("sandbox_workspace_write", out.sandbox_workspace_write, read_sandbox_workspace_write_file),
              optional("instructions", out.instructions, text),
              optional("max_output_tokens", out.max_output_tokens, toml::read_u32),
              optional("reasoning_effort", out.reasoning_effort, text),
              optional("compaction", out.compaction, read_compaction_file),
              optional("checkpoints", out.checkpoints, read_checkpoint_file),
              optional("plugins", out.plugins, read_plugins_file),
              optional("subagents", out.subagents, read_subagents_file),
              optional("background", out.background, read_background_file),
              optional("memory", out.memory, read_memory_file),
              optional("skills", out.skills, read_skills_file),
              optional("guardian", out.guardian, read_guardian_file),
              optional("model_catalog_ttl_seconds", out.model_catalog_ttl_seconds, toml::read_u64),
              defaulted("providers", out.providers, toml::map_of(read_provider_declaration)),
              defaulted("dir", out.dir, toml::list_of(read_directory_override)),
          }),
      std::move(out));
}

// All three keys are defaulted, so given as an array ([true]) the trailing positions may be left
// off. Each root must be an absolute path as written; it is not normalized and duplicates are
// kept.
toml::Read<SandboxWorkspaceWriteFile> read_sandbox_workspace_write_file(const toml::Value& value) {
  SandboxWorkspaceWriteFile out;
  return toml::done(
      toml::read_record(value, "SandboxWorkspaceWriteFile",
                        {
                            defaulted("auto_approve_bash", out.auto_approve_bash, toml::read_bool),
                            defaulted("network_access", out.network_access, toml::read_bool),
                            defaulted("writable_roots", out.writable_roots, toml::list_of(toml::read_abs_path)),
                        }),
      std::move(out));
}

// keep_recent_messages is read at the usize width into a 64-bit field. trigger_percent is checked
// only against its u8 width, so 300 is refused but 101 passes here.
toml::Read<CompactionFile> read_compaction_file(const toml::Value& value) {
  CompactionFile out;
  return toml::done(toml::read_record(value, "CompactionFile",
                                      {
                                          optional("trigger_percent", out.trigger_percent, toml::read_u8),
                                          optional("keep_recent_messages", out.keep_recent_messages, toml::read_usize),
                                          optional("context_window", out.context_window, toml::read_u32),
                                      }),
                    std::move(out));
}

// Every key is defaulted, so checkpoints = [] is accepted and [false] fills enabled alone. Records
// whose keys are optional need all three positions in their array form.
toml::Read<CheckpointFile> read_checkpoint_file(const toml::Value& value) {
  CheckpointFile out;
  return toml::done(toml::read_record(value, "CheckpointFile",
                                      {
                                          defaulted("enabled", out.enabled, toml::read_bool),
                                          defaulted("keep_days", out.keep_days, toml::read_u32),
                                          defaulted("max_tree_mb", out.max_tree_mb, toml::read_u32),
                                      }),
                    std::move(out));
}

// The three timeouts are plain u64 millisecond counts; a float, even an integral one like 1e3, is
// refused rather than converted.
toml::Read<PluginsFile> read_plugins_file(const toml::Value& value) {
  PluginsFile out;
  return toml::done(
      toml::read_record(value, "PluginsFile",
                        {
                            optional("hook_timeout_millis", out.hook_timeout_millis, toml::read_u64),
                            optional("mcp_startup_timeout_millis", out.mcp_startup_timeout_millis, toml::read_u64),
                            optional("mcp_call_timeout_millis", out.mcp_call_timeout_millis, toml::read_u64),
                        }),
      std::move(out));
}

// max_concurrent is a u8, so 0xff reads as 255 and 0x100 is refused with the value 256 in the
// message.
toml::Read<SubagentsFile> read_subagents_file(const toml::Value& value) {
  SubagentsFile out;
  return toml::done(
      toml::read_record(value, "SubagentsFile",
                        {
                            optional("max_concurrent", out.max_concurrent, toml::read_u8),
                            optional("timeout_millis", out.timeout_millis, toml::read_u64),
                            optional("collect_timeout_millis", out.collect_timeout_millis, toml::read_u64),
                        }),
      std::move(out));
}

// max_concurrent has the same u8 width as in the subagent record; output_bytes is a u64 count with
// no bound here.
toml::Read<BackgroundFile> read_background_file(const toml::Value& value) {
  BackgroundFile out;
  return toml::done(toml::read_record(value, "BackgroundFile",
                                      {
                                          optional("max_concurrent", out.max_concurrent, toml::read_u8),
                                          optional("output_bytes", out.output_bytes, toml::read_u64),
                                          optional("kill_grace_millis", out.kill_grace_millis, toml::read_u64),
                                      }),
                    std::move(out));
}

// dir must already be absolute: a leading tilde is not expanded, and an empty string is refused
// too.
toml::Read<MemoryFile> read_memory_file(const toml::Value& value) {
  MemoryFile out;
  return toml::done(toml::read_record(value, "MemoryFile",
                                      {
                                          optional("dir", out.dir, toml::read_abs_path),
                                          optional("summary_max_bytes", out.summary_max_bytes, toml::read_u32),
                                          optional("entry_max_bytes", out.entry_max_bytes, toml::read_u32),
                                      }),
                    std::move(out));
}

// A single non-string element refuses the whole list, with the key path ending at disabled.
toml::Read<SkillsFile> read_skills_file(const toml::Value& value) {
  SkillsFile out;
  return toml::done(toml::read_record(value, "SkillsFile",
                                      {
                                          defaulted("disabled", out.disabled, toml::list_of(toml::read_string)),
                                      }),
                    std::move(out));
}

// reasoning_effort is taken as free text, so " HIGH " keeps its spaces and case. All four keys are
// optional, so the array form needs four positions.
toml::Read<GuardianFile> read_guardian_file(const toml::Value& value) {
  GuardianFile out;
  auto text = toml::read_string;
  return toml::done(toml::read_record(value, "GuardianFile",
                                      {
                                          optional("enabled", out.enabled, toml::read_bool),
                                          optional("provider", out.provider, text),
                                          optional("model", out.model, text),
                                          optional("reasoning_effort", out.reasoning_effort, text),
                                      }),
                    std::move(out));
}

}  // namespace vesk::config
