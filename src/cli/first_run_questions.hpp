// The four kinds of question the first-run dialogue asks: a free-text answer
// (ask), a numbered menu (choose), the description of a new endpoint
// (declare) and the offer to store an API key (store_key). They read and
// write only through the Terminal; the menus' lines and the outcome of the
// dialogue are the caller's (first_run.cpp).
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "cli/error.hpp"
#include "cli/first_run_terminal.hpp"
#include "config-types/provider_declaration.hpp"
#include "credentials/credential_store.hpp"

namespace vesk::cli::first_run {

enum class Echo { shown, hidden };

// Prints "{label} [{default}]: " (or "{label}: " without a default) and
// reads one line: the trimmed answer, the default for a blank line, none at
// end of input. A hidden answer is read without echo.
std::optional<std::string> ask(Terminal& terminal, std::string_view label, std::string_view default_answer,
                               Echo echo = Echo::shown);

// The prompt of a menu whose entry lines the caller has printed:
// "{label} [1-{count}, default {default_label}]: ". Gives the zero-based index
// of the entry, `default_index` for a blank line, none at end of input. Any
// answer that is not a number from 1 to `count` is refused and asked again.
std::optional<std::size_t> choose(Terminal& terminal, std::string_view label, std::size_t count,
                                  std::string_view default_label, std::size_t default_index);

// Asks for a new endpoint: a name not among `taken`, its address, its wire
// format and the variable holding its key (required with `needs_key`), and a
// default model. None when the input ends before the declaration is complete.
std::optional<config_types::ProviderDeclaration> declare(Terminal& terminal, const std::set<std::string, std::less<>>& taken,
                                                         bool needs_key);

// The variable suggested for a new endpoint's key: "my-gpu.box" gives
// "MY_GPU_BOX_API_KEY".
std::string suggested_key_variable(std::string_view name);

// Offers to store a pasted key under `credential` (read without echo). True
// when the dialogue may go on (stored, or left for the person to export),
// false at end of input; an error when the store refuses the key.
Result<bool> store_key(Terminal& terminal, credentials::CredentialStore& store,
                       const credentials::CredentialRef& credential, std::string_view variable);

}  // namespace vesk::cli::first_run
