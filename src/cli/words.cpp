/*
 * Turns command-line words into the approval and sandbox enumerations by exact comparison, one
 * candidate after another. Anything unmatched becomes an error string naming the accepted words.
 */
#include "cli/words.hpp"

#include <fmt/core.h>

namespace vesk::cli {

std::expected<ApprovalPolicy, std::string> parse_approval(std::string_view text) {
  if (text == "on-request") return ApprovalPolicy::on_request;
  if (text == "accept-edits") return ApprovalPolicy::accept_edits;
  if (text == "auto") return ApprovalPolicy::auto_;
  // This word is accepted but left out of the list of expected words in the error text below.
  if (text == "on-failure") return ApprovalPolicy::on_failure;
  if (text == "never") return ApprovalPolicy::never;
  return std::unexpected(fmt::format(
      "unknown approval policy `{}`; expected on-request, accept-edits, auto, or never (`on-failure` is accepted "
      "for compatibility)",
      text));
}

std::expected<SandboxMode, std::string> parse_sandbox_mode(std::string_view text) {
  // Both spellings map to one mode, so "read-only" and "read_only" parse alike, while "Read-Only"
  // does not.
  if (text == "read_only" || text == "read-only") return SandboxMode::read_only;
  if (text == "workspace_write" || text == "workspace-write") return SandboxMode::workspace_write;
  if (text == "danger_full_access" || text == "danger-full-access") return SandboxMode::danger_full_access;
  return std::unexpected(
      fmt::format("`{}` is not a sandbox mode; use read_only, workspace_write, or danger_full_access", text));
}

}  // namespace vesk::cli
