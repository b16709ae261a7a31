// The enumerated settings of the configuration files and their words: the one
// vocabulary that the configuration readers, the settings writer, the command
// line and the editor server share. Files spell every word with underscores;
// hyphenated forms ("on-request") belong to other surfaces and are refused here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace vesk::config_types {

// When a tool call needs the person's approval. `auto_` is the word "auto".
enum class ApprovalPolicy : std::uint8_t { on_request, accept_edits, auto_, on_failure, never };
// How shell commands are confined.
enum class SandboxMode : std::uint8_t { workspace_write, read_only, danger_full_access };
// The request and stream format spoken with a provider.
enum class WireFormat : std::uint8_t { chat_completions, responses, messages };
// The processing tier asked of the vendor; `fast` is also read from "priority".
enum class ServiceTier : std::uint8_t { fast, flex };
// The lifetime of the vendor's prompt cache that requests ask for.
enum class PromptCacheTtl : std::uint8_t { off, five_minutes, one_hour };
// Whether a provider offers its hosted web search, and how far it may reach.
enum class WebSearchMode : std::uint8_t { disabled, cached, indexed, live };
// How much search context the hosted search gathers.
enum class SearchContextSize : std::uint8_t { low, medium, high };

// The words of one enumeration. `accepted` lists the words a file may hold, in
// the order the word error names them; `member_of[i]` is the member that
// `accepted[i]` gives; `written[m]` is the word written for member m.
template <class E>
struct Vocabulary;

template <>
struct Vocabulary<ApprovalPolicy> {
  static constexpr std::string_view name = "ApprovalPolicy";
  static constexpr std::array<std::string_view, 5> accepted = {"on_request", "accept_edits", "auto",
                                                               "on_failure", "never"};
  static constexpr std::array<std::uint8_t, 5> member_of = {0, 1, 2, 3, 4};
  static constexpr std::array<std::string_view, 5> written = accepted;
};

template <>
struct Vocabulary<SandboxMode> {
  static constexpr std::string_view name = "SandboxMode";
  static constexpr std::array<std::string_view, 3> accepted = {"workspace_write", "read_only",
                                                               "danger_full_access"};
  static constexpr std::array<std::uint8_t, 3> member_of = {0, 1, 2};
  static constexpr std::array<std::string_view, 3> written = accepted;
};

template <>
struct Vocabulary<WireFormat> {
  static constexpr std::string_view name = "WireFormat";
  static constexpr std::array<std::string_view, 3> accepted = {"chat_completions", "responses", "messages"};
  static constexpr std::array<std::uint8_t, 3> member_of = {0, 1, 2};
  static constexpr std::array<std::string_view, 3> written = accepted;
};

template <>
struct Vocabulary<ServiceTier> {
  static constexpr std::string_view name = "ServiceTier";
  static constexpr std::array<std::string_view, 3> accepted = {"fast", "priority", "flex"};
  static constexpr std::array<std::uint8_t, 3> member_of = {0, 0, 1};
  static constexpr std::array<std::string_view, 2> written = {"fast", "flex"};
};

template <>
struct Vocabulary<PromptCacheTtl> {
  static constexpr std::string_view name = "PromptCacheTtl";
  static constexpr std::array<std::string_view, 3> accepted = {"off", "5m", "1h"};
  static constexpr std::array<std::uint8_t, 3> member_of = {0, 1, 2};
  static constexpr std::array<std::string_view, 3> written = accepted;
};

template <>
struct Vocabulary<WebSearchMode> {
  static constexpr std::string_view name = "WebSearchMode";
  static constexpr std::array<std::string_view, 4> accepted = {"disabled", "cached", "indexed", "live"};
  static constexpr std::array<std::uint8_t, 4> member_of = {0, 1, 2, 3};
  static constexpr std::array<std::string_view, 4> written = accepted;
};

template <>
struct Vocabulary<SearchContextSize> {
  static constexpr std::string_view name = "SearchContextSize";
  static constexpr std::array<std::string_view, 3> accepted = {"low", "medium", "high"};
  static constexpr std::array<std::uint8_t, 3> member_of = {0, 1, 2};
  static constexpr std::array<std::string_view, 3> written = accepted;
};

// The word a configuration file holds for `value` ("on_request", "5m", "fast").
template <class E>
constexpr std::string_view config_word(E value) {
  return Vocabulary<E>::written[static_cast<std::size_t>(value)];
}

// "`a`", "`a` or `b`", or "one of `a`, `b`, `c`": how a word or key list is
// named in the unknown-variant and unknown-field messages.
std::string expected_list(std::span<const std::string_view> names);

// "unknown variant `{text}`, expected {expected_list(words)}".
std::string unknown_variant_message(std::string_view text, std::span<const std::string_view> words);

// The member whose word equals `text` byte for byte (case, white space and
// hyphens matter), or the unknown-variant message.
template <class E>
std::expected<E, std::string> match_word(std::string_view text) {
  const auto& accepted = Vocabulary<E>::accepted;
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    if (accepted[i] == text) return static_cast<E>(Vocabulary<E>::member_of[i]);
  }
  return std::unexpected(unknown_variant_message(text, accepted));
}

// The hyphenated forms that the command line, the editor protocol and the
// project-layer messages show: "on-request", "accept-edits", "auto",
// "on-failure", "never"; "workspace-write", "read-only", "danger-full-access".
std::string_view hyphenated_word(ApprovalPolicy policy);
std::string_view hyphenated_word(SandboxMode mode);

// Strictness of a sandbox mode, strictest first: read_only 0, workspace_write 1,
// danger_full_access 2.
int strictness(SandboxMode mode);

}  // namespace vesk::config_types
