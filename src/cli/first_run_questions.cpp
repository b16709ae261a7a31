/*
 * Implements the first-run questions on top of a Terminal. Every answer goes through read_answer,
 * which picks the echoed or hidden read, passes the line through decode_lossy and trims it, and
 * turns end of input into none. ask adds the default for a blank answer, and choose loops until it
 * gets a number in range. declare chains ask and choose to fill a ProviderDeclaration field by
 * field and gives none as soon as a required question meets end of input. store_key asks for the
 * key hidden and hands a non-blank one to the credential store.
 */
#include "cli/first_run_questions.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <system_error>

#include <fmt/format.h>

#include "support/utf8.hpp"

namespace vesk::cli::first_run {
namespace {

struct WireChoice {
  config_types::WireFormat wire;
  std::string_view label;
};

// Menu order is the numbering the person sees: entry i is printed as i+1 and choose's index maps
// straight back here, so index 0 must stay chat_completions to match the default declare passes.
constexpr std::array<WireChoice, 3> kWireChoices = {{
    {config_types::WireFormat::chat_completions, "chat_completions (OpenAI-compatible: Ollama, vLLM, most gateways)"},
    {config_types::WireFormat::responses, "responses (OpenAI)"},
    {config_types::WireFormat::messages, "messages (Anthropic)"},
}};

std::optional<std::string> read_answer(Terminal& terminal, std::string_view prompt, Echo echo) {
  std::optional<std::string> line;
  if (echo == Echo::hidden) {
    line = terminal.read_secret(prompt);
  } else {
    terminal.write(prompt);
    line = terminal.read_line();
  }
  // End of input is passed up as none before decoding, so callers can tell it apart from a blank
  // line, which arrives as an empty string.
  if (!line) return std::nullopt;
  const std::string text = support::utf8::decode_lossy(*line);
  return std::string(support::utf8::trim_white_space(text));
}

// "+3" and "03" are 3; signs other than one leading "+", other characters
// and values beyond 64 bits are refused.
std::optional<std::uint64_t> parse_entry_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  // The digit loop above has already refused signs, spaces and letters, so only overflow is left
  // for from_chars to refuse: "18446744073709551616" (2^64) yields result_out_of_range.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string> ask(Terminal& terminal, std::string_view label, std::string_view default_answer,
                               Echo echo) {
  const std::string prompt =
      default_answer.empty() ? fmt::format("{}: ", label) : fmt::format("{} [{}]: ", label, default_answer);
  auto answer = read_answer(terminal, prompt, echo);
  if (!answer) return std::nullopt;
  // A blank answer gives the default even when the default is empty, so without a default the
  // caller gets an empty string and decides whether to ask again.
  if (answer->empty()) return std::string(default_answer);
  return answer;
}

std::optional<std::size_t> choose(Terminal& terminal, std::string_view label, std::size_t count,
                                  std::string_view default_label, std::size_t default_index) {
  for (;;) {
    auto answer = read_answer(terminal, fmt::format("{} [1-{}, default {}]: ", label, count, default_label),
                              Echo::shown);
    if (!answer) return std::nullopt;
    // default_index is returned as given, without a check against count, so the caller must keep
    // it below count.
    if (answer->empty()) return default_index;
    // The range check runs on the 64-bit value before the cast, so a huge number cannot wrap into
    // range; with count 4, "3" returns index 2.
    if (auto number = parse_entry_number(*answer); number && *number >= 1 && *number <= count) {
      return static_cast<std::size_t>(*number - 1);
    }
    terminal.write(fmt::format("Enter a number between 1 and {}.\n", count));
  }
}

std::string suggested_key_variable(std::string_view name) {
  std::string out;
  // Works byte by byte: ASCII letters are upper-cased, while digits and capitals are kept. Every
  // other character becomes one underscore, so "über 漢" gives "_BER__" before the suffix.
  for (unsigned char c : name) {
    if (c >= 'a' && c <= 'z') {
      out.push_back(static_cast<char>(c - 'a' + 'A'));
    } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out.push_back(static_cast<char>(c));
    } else if ((c & 0xC0) != 0x80) {
      // One "_" per character: the continuation bytes of a multi-byte
      // character add none.
      out.push_back('_');
    }
  }
  // The suggestion is not checked here: a name that starts with a digit, such as "3d", yields
  // "3D_API_KEY", which CredentialRef::make refuses, and declare then asks again.
  return fmt::format("{}_API_KEY", out);
}

std::optional<config_types::ProviderDeclaration> declare(Terminal& terminal, const std::set<std::string, std::less<>>& taken,
                                                         bool needs_key) {
  config_types::ProviderDeclaration declaration;
  terminal.write("\n");

  for (;;) {
    auto name = ask(terminal, "Short name (e.g. `nvidia`, `ollama`)", "");
    if (!name) return std::nullopt;
    if (name->empty()) {
      terminal.write("A name is needed to select this endpoint later.\n");
    } else if (taken.contains(*name)) {
      terminal.write(fmt::format("`{}` is already a provider — pick another name.\n", *name));
    } else {
      declaration.name = std::move(*name);
      break;
    }
  }

  for (;;) {
    auto address = ask(terminal, "Base URL (e.g. `http://localhost:11434/v1`)", "");
    if (!address) return std::nullopt;
    if (!address->empty()) {
      declaration.base_url = std::move(*address);
      break;
    }
    terminal.write("An address is needed.\n");
  }

  terminal.write("\n");
  for (std::size_t i = 0; i < kWireChoices.size(); ++i) {
    terminal.write(fmt::format("  {}) {}\n", i + 1, kWireChoices[i].label));
  }
  auto wire = choose(terminal, "Wire format", kWireChoices.size(), "chat_completions", 0);
  if (!wire) return std::nullopt;
  declaration.wire = kWireChoices[*wire].wire;

  // Without needs_key the suggestion stays empty, so a blank answer means no credential. With
  // needs_key a blank answer takes the suggestion, which is never empty and is still validated
  // below.
  std::string suggestion;
  if (needs_key) {
    suggestion = suggested_key_variable(declaration.name);
    terminal.write("\nThe variable your key is read from — it is not stored in config.toml.\n");
  } else {
    terminal.write("\nLeave blank if this endpoint needs no credential.\n");
  }
  for (;;) {
    auto variable = ask(terminal, "Credential variable (e.g. `NVIDIA_API_KEY`)", suggestion);
    if (!variable) return std::nullopt;
    if (variable->empty()) break;
    // A refused variable prints the reference's error message and repeats the question with the
    // same suggestion, so a refused suggestion keeps being offered until a valid name is typed.
    if (auto credential = credentials::CredentialRef::make(*variable); !credential) {
      terminal.write(fmt::format("{}\n", credential.error().message()));
      continue;
    }
    declaration.env_key = std::move(*variable);
    break;
  }

  // The declaration is complete without a default model, also at end of input.
  if (auto model = ask(terminal, "Default model", ""); model && !model->empty()) {
    declaration.default_model = std::move(*model);
  }
  return declaration;
}

Result<bool> store_key(Terminal& terminal, credentials::CredentialStore& store,
                       const credentials::CredentialRef& credential, std::string_view variable) {
  terminal.write(fmt::format("\nPaste the key, or press Enter to export {} yourself later.\n", variable));
  auto key = ask(terminal, "API key", "", Echo::hidden);
  if (!key) return false;
  if (key->empty()) return true;
  if (auto saved = store.save(credential, *key); !saved) {
    // The context names only the variable; the key text is not put into it.
    return std::unexpected(to_error(saved.error()).context(fmt::format("storing {}", variable)));
  }
  terminal.write("Stored.\n");
  return true;
}

}  // namespace vesk::cli::first_run
