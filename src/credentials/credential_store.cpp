/*
 * Validates credential names, tests values for blankness and asks a store whether it holds a name,
 * passing a read failure on rather than folding it into absence.
 */
#include "credentials/credential_store.hpp"

#include "support/utf8.hpp"

namespace vesk::credentials {

namespace {
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

std::expected<CredentialRef, StoreError> CredentialRef::make(std::string_view text) {
  // Only ASCII bytes pass. "1ABC" fails at its first byte, "MY-KEY" at the dash, and any byte of a
  // multibyte character fails too.
  bool ok = !text.empty() && (is_ascii_letter(text[0]) || text[0] == '_');
  for (std::size_t i = 1; ok && i < text.size(); ++i) {
    ok = is_ascii_letter(text[i]) || is_ascii_digit(text[i]) || text[i] == '_';
  }
  if (!ok) return std::unexpected(StoreError{StoreError::InvalidRef{std::string(text)}});
  return CredentialRef(std::string(text));
}

bool is_blank(std::string_view value) {
  // Bytes that are not UTF-8 are not white space, so such a value is not blank.
  return support::utf8::trim_white_space(value).empty();
}

std::expected<bool, StoreError> holds(const CredentialStore& store, const CredentialRef& name) {
  auto value = store.load(name);
  if (!value) return std::unexpected(std::move(value.error()));
  // True only when load returned a value, and load gives nullopt for blank values, so a blank
  // value counts as not held.
  return value->has_value();
}

}  // namespace vesk::credentials
