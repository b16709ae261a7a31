/*
 * Turns the model's path text into an absolute path and judges what a write there needs.
 * resolve_in joins the text to the root and normalises it lexically, then optionally confines it
 * to the root. write_approval runs resolve_in with confinement, checks the lexical components for
 * protected names, and then checks the target again with links followed from the realpath'd root.
 * write_approval_all folds those verdicts over several paths. really_inside and cap stand apart:
 * the first canonicalises the nearest existing ancestor, and the second trims long texts at a
 * UTF-8 boundary.
 */
#include "tools/file_paths.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "support/entry_status.hpp"
#include "support/utf8.hpp"
#include "tools/beneath.hpp"
#include "tools/path_pieces.hpp"

namespace vesk::tools::files {

namespace {

// realpath with a null buffer allocates the result, which is copied and freed here; on failure
// (for instance a missing entry) ok is false and the text is empty.
std::string canonical(const paths::AbsPath& path, bool& ok) {
  char* real = ::realpath(path.c_str(), nullptr);
  ok = real != nullptr;
  if (!real) return {};
  std::string out(real);
  std::free(real);
  return out;
}

}  // namespace

tool::ToolError outside_workspace(std::string_view path, const paths::AbsPath& root) {
  return tool::ToolError::denied(fmt::format("{} resolves outside the workspace root {}", path, root));
}

std::expected<paths::AbsPath, tool::ToolError> resolve_in(const paths::AbsPath& root, std::string_view path,
                                                          bool confine) {
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(tool::ToolError::custom("bad_path", fmt::format("{}: path contains a NUL byte", path)));
  }
  std::string start;
  // An absolute text ignores the root entirely; an empty text resolves to the root itself.
  if (!path.empty() && path.front() == '/') {
    start = path;
  } else {
    start = root.str();
    if (!path.empty()) {
      start += '/';
      start += path;
    }
  }
  // ".." climbs over the component before it, so "a/../b" under "/w" gives the pieces w and b,
  // which become "/w/b".
  const std::vector<std::string_view> parts = path_pieces(start, DotDot::climbs);
  std::string text;
  for (std::string_view part : parts) {
    text += '/';
    text += part;
  }
  // No pieces at all, as for "/", still needs the root slash.
  if (text.empty()) text = "/";
  auto resolved = paths::AbsPath::from_bytes(std::move(text));
  if (!resolved) {
    return std::unexpected(tool::ToolError::custom("bad_path", fmt::format("{}: {}", path, resolved.error())));
  }
  // Comparing whole pieces rather than text keeps "/w2/a" from passing as inside "/w".
  if (confine && !pieces_start_with(parts, path_pieces(root.view(), DotDot::climbs))) {
    return std::unexpected(outside_workspace(path, root));
  }
  return std::move(*resolved);
}

std::string display(const paths::AbsPath& root, const paths::AbsPath& path) {
  auto rel = path.strip_root(root);
  if (!rel) return path.str();
  if (rel->empty()) return ".";
  return rel->str();
}

bool is_protected_name(std::string_view component) {
  for (std::string_view name : kProtectedNames) {
    if (component == name) return true;
  }
  return false;
}

bool has_protected_component(std::string_view relative) {
  return std::ranges::any_of(path_pieces(relative, DotDot::kept), is_protected_name);
}

tool::ApprovalRequirement write_approval(const paths::AbsPath& root, std::string_view path) {
  using tool::ApprovalRequirement;
  bool ok = false;
  const std::string canonical_root = canonical(root, ok);
  // Every failure up to the relative path gives ByPolicy, so an unresolvable root or a path
  // outside the workspace is never auto-allowed.
  if (!ok) return ApprovalRequirement::ByPolicy;
  auto canonical_abs = paths::AbsPath::from_bytes(canonical_root);
  if (!canonical_abs) return ApprovalRequirement::ByPolicy;
  auto resolved = resolve_in(root, path, true);
  if (!resolved) return ApprovalRequirement::ByPolicy;
  auto rel = resolved->strip_root(root);
  if (!rel) return ApprovalRequirement::ByPolicy;
  // The lexical check comes first, so a protected name in the text needs a person even if the link
  // walk would fail.
  if (has_protected_component(rel->view())) return ApprovalRequirement::NeedsPerson;
  // Where the write would really land: a link inside the workspace may lead
  // into a protected directory, or out of the workspace altogether.
  auto real = real_target(*canonical_abs, rel->view());
  // The write itself refuses such a link; a person still hears of it first.
  if (!real) return real.error().enters_protected() ? ApprovalRequirement::NeedsPerson : ApprovalRequirement::ByPolicy;
  // A link can hide a protected directory behind an innocent name, so the resolved target is
  // checked again.
  if (has_protected_component(*real)) return ApprovalRequirement::NeedsPerson;
  return ApprovalRequirement::AutoAllowed;
}

tool::ApprovalRequirement write_approval_all(const paths::AbsPath& root, std::span<const std::string> paths) {
  using tool::ApprovalRequirement;
  // With nothing to judge, nothing is auto-allowed.
  if (paths.empty()) return ApprovalRequirement::ByPolicy;
  ApprovalRequirement out = ApprovalRequirement::AutoAllowed;
  for (const std::string& path : paths) {
    const ApprovalRequirement one = write_approval(root, path);
    // NeedsPerson is the strictest verdict, so no later path can change the outcome.
    if (one == ApprovalRequirement::NeedsPerson) return one;
    if (one != ApprovalRequirement::AutoAllowed) out = ApprovalRequirement::ByPolicy;
  }
  return out;
}

bool really_inside(const paths::AbsPath& canonical_root, const paths::AbsPath& path) {
  paths::AbsPath candidate = path;
  for (;;) {
    // realpath needs an existing entry, so a file about to be created is judged by the deepest
    // directory that already exists.
    if (support::entry_exists(candidate.str())) {
      bool ok = false;
      const std::string real = canonical(candidate, ok);
      if (!ok) return false;
      return pieces_start_with(path_pieces(real, DotDot::climbs), path_pieces(canonical_root.view(), DotDot::climbs));
    }
    std::optional<paths::AbsPath> parent = candidate.parent();
    // Past "/" with nothing existing, the path cannot be shown to be inside.
    if (!parent) return false;
    candidate = std::move(*parent);
  }
}

Capped cap(std::string text, std::string_view note) {
  if (text.size() <= kCapBytes) return Capped{std::move(text), false};
  // With 65535 'a' then "€" (3 bytes), byte 65536 is a continuation byte, so cut steps back to
  // 65535, the lead byte, and the whole "€" goes.
  std::size_t cut = kCapBytes;
  // Step back over at most three continuation bytes to a character boundary.
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++i) --cut;
  text.resize(cut);
  text += "\n\u2026 ";
  text += note;
  return Capped{std::move(text), true};
}

}  // namespace vesk::tools::files
