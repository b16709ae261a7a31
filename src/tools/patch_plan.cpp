#include "tools/patch_plan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>
#include <utility>

#include "support/json_writer.hpp"
#include "support/stop_point.hpp"
#include "support/utf8.hpp"
#include "tools/beneath.hpp"
#include "tools/file_paths.hpp"
#include "tools/patch_hunks.hpp"

namespace vesk::tools::apply_patch {
namespace {

using paths::AbsPath;
using tool::ToolError;

std::unexpected<ToolError> fail(std::string_view kind, std::string message) {
  return std::unexpected(ToolError::custom(kind, std::move(message)));
}

// Where a change to `path` really lands. A link that leads out of the
// workspace is refused like a path that does so by its text, and so is one
// that leads into a protected directory.
std::expected<AbsPath, ToolError> locate(PatchFiles& files, const AbsPath& path, bool follow_last,
                                         std::string_view path_text, const AbsPath& root, std::string_view display) {
  auto located = files.locate(path, follow_last);
  if (located) return std::move(*located);
  if (located.error().outside) return std::unexpected(files::outside_workspace(path_text, root));
  if (!located.error().protected_path.empty()) {
    return std::unexpected(files::protected_denial(path_text, located.error().protected_path));
  }
  return fail("write_failed", fmt::format("{}: {}", display, located.error().code.message()));
}

struct Planner {
  PatchFiles& files;
  const AbsPath& root;

  struct Resolved {
    AbsPath path;
    std::string display;
  };

  std::expected<Resolved, ToolError> resolve(std::string_view text) const {
    auto path = files::resolve_in(root, text, true);
    if (!path) return std::unexpected(std::move(path.error()));
    std::string shown = files::display(root, *path);
    return Resolved{std::move(*path), std::move(shown)};
  }

  std::expected<Step, ToolError> operator()(const Section::Add& add) const {
    auto path = resolve(add.path);
    if (!path) return std::unexpected(std::move(path.error()));
    if (files.exists(path->path)) return fail("bad_patch", fmt::format("{}: already exists", path->display));
    auto target = locate(files, path->path, true, add.path, root, path->display);
    if (!target) return std::unexpected(std::move(target.error()));
    Step step;
    step.change = {path->display, ChangeKind::Added, std::nullopt, line_diff("", add.contents)};
    step.write_path = std::move(path->path);
    step.write_target = std::move(*target);
    step.contents = add.contents;
    return step;
  }

  std::expected<Step, ToolError> operator()(const Section::Delete& del) const {
    auto path = resolve(del.path);
    if (!path) return std::unexpected(std::move(path.error()));
    auto text = read(files, path->path, path->display);
    if (!text) return std::unexpected(std::move(text.error()));
    // The entry itself goes: a link is removed, not what it points to.
    auto target = locate(files, path->path, false, del.path, root, path->display);
    if (!target) return std::unexpected(std::move(target.error()));
    Step step;
    step.change = {path->display, ChangeKind::Deleted, std::nullopt, line_diff(*text, "")};
    step.remove_path = std::move(path->path);
    step.remove_target = std::move(*target);
    return step;
  }

  std::expected<Step, ToolError> operator()(const Section::Update& update) const {
    auto path = resolve(update.path);
    if (!path) return std::unexpected(std::move(path.error()));
    auto old_text = read(files, path->path, path->display);
    if (!old_text) return std::unexpected(std::move(old_text.error()));
    auto new_text = apply_hunks(*old_text, update.hunks, path->display);
    if (!new_text) return std::unexpected(std::move(new_text.error()));

    Step step;
    step.change = {path->display, ChangeKind::Updated, std::nullopt, line_diff(*old_text, *new_text)};
    std::string_view write_text = update.path;
    AbsPath write_path = path->path;
    if (update.move_to) {
      auto moved = resolve(*update.move_to);
      if (!moved) return std::unexpected(std::move(moved.error()));
      if (moved->path != path->path && files.exists(moved->path)) {
        return fail("bad_patch", fmt::format("{}: already exists", moved->display));
      }
      step.change.moved_to = moved->display;
      write_text = *update.move_to;
      write_path = std::move(moved->path);
    }
    const std::string& write_display = step.change.moved_to ? *step.change.moved_to : path->display;
    auto target = locate(files, write_path, true, write_text, root, write_display);
    if (!target) return std::unexpected(std::move(target.error()));
    if (write_path != path->path) {
      auto source = locate(files, path->path, false, update.path, root, path->display);
      if (!source) return std::unexpected(std::move(source.error()));
      // Two names for one file: writing it and then taking the old name away
      // would lose the new text, so it is an update in place.
      if (*source != *target) step.remove_target = std::move(*source);
    }
    if (step.remove_target) {
      step.remove_path = path->path;
    } else {
      step.replaced_text = *old_text;
      step.keep = files.ownership(path->path);
    }
    step.write_path = std::move(write_path);
    step.write_target = std::move(*target);
    step.contents = std::move(*new_text);
    return step;
  }
};

// What commit has done so far, to be undone in reverse on failure.
struct Done {
  enum class Kind { MadeDirectory, Created, Replaced, MovedAside };
  Kind kind;
  AbsPath path;
  std::string display;
  std::optional<AbsPath> aside;  // MovedAside: where the file waits
  const Step* step = nullptr;    // Replaced: the text and owner to put back
};

class Committer {
 public:
  explicit Committer(PatchFiles& files) : files_(files) {}

  // The new text of a step, written and synced under no name yet, its
  // directories made.
  std::expected<std::unique_ptr<StagedFile>, std::error_code> stage(const Step& step) {
    if (auto made = make_parents(*step.write_target); !made) return std::unexpected(made.error());
    return files_.stage(*step.write_target, step.contents, step.keep);
  }

  std::expected<void, std::error_code> place(const Step& step, StagedFile& staged) {
    const std::string& display = step.change.moved_to ? *step.change.moved_to : step.change.path;
    // A file that was not there at planning must not be clobbered if it has
    // appeared since: only a replacement may rename over something.
    const bool replacing = step.replaced_text.has_value();
    if (auto placed = files_.place(staged, replacing); !placed) return placed;
    changed_in(*step.write_target);
    done_.push_back(
        {replacing ? Done::Kind::Replaced : Done::Kind::Created, *step.write_target, display, std::nullopt, &step});
    return {};
  }

  std::expected<void, std::error_code> remove(const Step& step) {
    // Moved aside, not unlinked, until the whole patch has gone through.
    auto aside = files_.move_aside(*step.remove_target);
    if (!aside) return std::unexpected(aside.error());
    changed_in(*step.remove_target);
    done_.push_back({Done::Kind::MovedAside, *step.remove_target, step.change.path, std::move(*aside), &step});
    return {};
  }

  // Drops the files that were moved aside; the patch stands.
  void finish() {
    for (const Done& d : done_) {
      if (d.kind == Done::Kind::MovedAside) (void)files_.remove_file(*d.aside);
    }
    done_.clear();
  }

  // Each directory whose names the patch changed, synced: until then a power
  // cut could bring back the old names even though every file was synced.
  // The first that fails, with its reason.
  std::expected<void, std::pair<AbsPath, std::error_code>> sync() {
    for (const AbsPath& dir : changed_dirs_) {
      if (auto synced = files_.sync_directory(dir); !synced) return std::unexpected(std::pair(dir, synced.error()));
    }
    return {};
  }

  // Puts everything back, newest first; gives what could not be.
  std::vector<std::string> undo() {
    std::vector<std::string> stuck;
    for (auto it = done_.rbegin(); it != done_.rend(); ++it) {
      if (!undo_one(*it)) stuck.push_back(it->display);
    }
    done_.clear();
    return stuck;
  }

 private:
  std::expected<void, std::error_code> make_parents(const AbsPath& target) {
    std::vector<AbsPath> missing;
    for (auto dir = target.parent(); dir && !files_.exists(*dir); dir = dir->parent()) missing.push_back(*dir);
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      auto made = files_.make_directory(*it);
      if (!made) {
        if (made.error() == std::errc::file_exists) continue;
        return made;
      }
      changed_in(*it);
      done_.push_back({Done::Kind::MadeDirectory, *it, it->str(), std::nullopt, nullptr});
    }
    return {};
  }

  bool undo_one(const Done& d) {
    switch (d.kind) {
      case Done::Kind::MadeDirectory:
        return files_.remove_directory(d.path).has_value();
      case Done::Kind::Created:
        return files_.remove_file(d.path).has_value();
      case Done::Kind::MovedAside:
        return files_.rename(*d.aside, d.path, false).has_value();
      case Done::Kind::Replaced: {
        auto staged = files_.stage(d.path, *d.step->replaced_text, d.step->keep);
        return staged && files_.place(**staged, true).has_value();
      }
    }
    return false;
  }

  void changed_in(const AbsPath& entry) {
    if (auto dir = entry.parent()) changed_dirs_.insert(std::move(*dir));
  }

  PatchFiles& files_;
  std::vector<Done> done_;
  std::set<AbsPath> changed_dirs_;
};

}  // namespace

std::string_view kind_word(ChangeKind kind) {
  switch (kind) {
    case ChangeKind::Added:
      return "added";
    case ChangeKind::Updated:
      return "updated";
    case ChangeKind::Deleted:
      return "deleted";
  }
  return "updated";
}

void write_json(vesk::support::json::Writer& w, const FileChange& change) {
  namespace json = vesk::support::json;
  w.begin_object();
  json::write_field(w, "path", change.path);
  json::write_field(w, "kind", kind_word(change.kind));
  json::write_optional_field(w, "moved_to", change.moved_to);
  w.key("diff");
  write_json(w, change.diff);
  w.end_object();
}

std::expected<std::string, ToolError> read(PatchFiles& files, const AbsPath& path, std::string_view display) {
  auto text = files.read(path);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) {
      return fail("file_not_found", fmt::format("{}: no such file", display));
    }
    return fail("read_failed", fmt::format("{}: {}", display, text.error().message()));
  }
  if (!vesk::support::utf8::is_valid(*text)) return fail("read_failed", fmt::format("{}: not valid UTF-8", display));
  return std::move(*text);
}

std::expected<std::vector<Step>, ToolError> plan(PatchFiles& files, const AbsPath& workspace_root,
                                                 std::span<const Section> sections) {
  const Planner planner{files, workspace_root};
  std::vector<Step> steps;
  steps.reserve(sections.size());
  // Every place an earlier section changes. A second section on one of them
  // would be planned against the file as it was and silently undo the first.
  std::vector<AbsPath> claimed;
  for (const Section& section : sections) {
    auto step = std::visit(planner, section.value);
    if (!step) return std::unexpected(std::move(step.error()));
    const auto collides = [&](const std::optional<AbsPath>& target) {
      return target && std::find(claimed.begin(), claimed.end(), *target) != claimed.end();
    };
    if (collides(step->write_target) || collides(step->remove_target)) {
      const std::string& named =
          collides(step->write_target) && step->change.moved_to ? *step->change.moved_to : step->change.path;
      return fail("bad_patch", fmt::format("{}: named in more than one section", named));
    }
    if (step->write_target) claimed.push_back(*step->write_target);
    if (step->remove_target) claimed.push_back(*step->remove_target);
    steps.push_back(std::move(*step));
  }
  return steps;
}

std::expected<std::vector<FileChange>, ToolError> commit(PatchFiles& files, std::vector<Step> steps) {
  Committer committer(files);
  std::vector<std::unique_ptr<StagedFile>> staged(steps.size());
  auto failed = [&](const Step& step, const std::error_code& error) {
    std::string message = fmt::format("{}: {}", step.change.path, error.message());
    // Unplaced files go first: nothing of theirs may keep a made directory.
    staged.clear();
    const std::vector<std::string> stuck = committer.undo();
    if (!stuck.empty()) message += fmt::format("; could not put back {}", fmt::join(stuck, ", "));
    return fail("write_failed", std::move(message));
  };
  // Every new text is written and synced before the first rename, so that
  // the renames follow one another with nothing slow between them: a kill
  // while the texts are written leaves every file as it was, and only one
  // in the short pass of renames can leave the patch part applied.
  std::vector<bool> waits(steps.size(), false);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (!steps[i].write_target) continue;
    auto made = committer.stage(steps[i]);
    // A file where its directory goes that an earlier section removes: it
    // can only be written once the pass has come that far.
    if (!made && made.error() == std::errc::not_a_directory) {
      waits[i] = true;
      continue;
    }
    if (!made) return failed(steps[i], made.error());
    staged[i] = std::move(*made);
  }
  vesk::support::stop_point("patch-staged");
  std::vector<FileChange> changes;
  changes.reserve(steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    // The new file first: a failed write never costs the old one.
    std::expected<void, std::error_code> result;
    if (waits[i]) {
      auto made = committer.stage(step);
      if (!made) return failed(step, made.error());
      staged[i] = std::move(*made);
    }
    if (staged[i]) result = committer.place(step, *staged[i]);
    if (result && step.remove_target) result = committer.remove(step);
    if (!result) return failed(step, result.error());
    staged[i].reset();
    vesk::support::stop_point("patch-placed");
    changes.push_back(step.change);
  }
  committer.finish();
  // Not undone: every file has the patch, only its survival of a power cut
  // is in doubt, and that is what the model is told.
  if (auto synced = committer.sync(); !synced) {
    const auto& [dir, error] = synced.error();
    return fail("write_failed", fmt::format("the patch is applied, but {} could not be synced: {}", dir.str(),
                                            error.message()));
  }
  return changes;
}

}  // namespace vesk::tools::apply_patch
