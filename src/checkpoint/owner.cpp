/*
 * Maps session names to owner names that can stand in refs and file names, and reads the owner
 * back out of a snapshot ref name.
 */
#include "checkpoint/owner.hpp"

#include "support/utf8.hpp"

namespace vesk::checkpoint {

std::string ref_safe(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  std::size_t pos = 0;
  while (pos < name.size()) {
    const unsigned char c = static_cast<unsigned char>(name[pos]);
    // Only ASCII letters, digits and underscore are copied through unchanged.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') {
      out.push_back(static_cast<char>(c));
      ++pos;
      continue;
    }
    out.push_back('-');
    // One hyphen per character, not per byte; a stray byte counts as one.
    if (auto decoded = support::utf8::decode_at(name, pos)) {
      pos += decoded->length;
    } else {
      // An undecodable byte run is skipped as a whole by the length invalid_run_length gives, so
      // it yields a single hyphen.
      pos += support::utf8::invalid_run_length(name, pos);
    }
  }
  // An empty input gives "session", so the owner part of refs and file names is never empty.
  if (out.empty()) out = "session";
  return out;
}

std::optional<std::string> ref_owner(std::string_view ref_name) {
  if (!ref_name.starts_with(kSnapshotRefPrefix)) return std::nullopt;
  std::string_view rest = ref_name.substr(kSnapshotRefPrefix.size());
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  // Up to the next slash, or all of rest when there is none: refs/vesk/snapshots/abc/0123 gives
  // abc.
  return std::string(rest.substr(0, rest.find('/')));
}

}  // namespace vesk::checkpoint
