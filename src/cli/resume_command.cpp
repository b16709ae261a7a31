// `vesk resume`: lists what can be resumed, or finds one stored session (by
// a piece of its id, as the newest of this directory, or in the full-screen
// picker), rebuilds what it needs and continues it in the interactive
// interface.
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/commands.hpp"
#include "cli/interactive.hpp"
#include "cli/resume_list.hpp"
#include "cli/resume_subagents.hpp"
#include "core/rollout.hpp"
#include "core/session_list.hpp"
#include "core/store.hpp"
#include "protocol/session.hpp"
#include "tui/session_picker.hpp"

namespace vesk::cli::commands {
namespace {

// Said on standard error and kept with the start-up notices, which the
// interface shows once it has the screen.
void tell_moved(Invocation& invocation, const protocol::SessionId& id, const std::string& recorded) {
  const std::string text = fmt::format("vesk: session {} ran in {}, which is gone; it continues in {}",
                                       id.to_string(), recorded, invocation.working_dir.string());
  std::fputs((text + "\n").c_str(), stderr);
  std::fflush(stderr);
  if (invocation.composed) invocation.composed->notices.push_back(text);
}

// The directory a session lives in now: the one it recorded, or, when that is
// gone, the last one it continued in that is still there (each opening
// records where it ran). None when it ran nowhere that is left.
std::optional<std::string> lives_in(const core::SessionSummary& session) {
  if (!session.cwd || !resume_list::directory_gone(*session.cwd)) return session.cwd;
  static constexpr std::string_view kStarts[] = {"session_start"};
  auto starts = core::read_log_kinds_from(session.log, 0, kStarts);
  if (!starts) return std::nullopt;
  for (auto at = starts->rbegin(); at != starts->rend(); ++at) {
    const auto* start = std::get_if<protocol::events::SessionStart>(&at->event);
    if (start && !resume_list::directory_gone(start->cwd)) return resume_list::canonical_text(start->cwd);
  }
  return std::nullopt;
}

// A session whose recorded directory is gone is listed where it continued,
// so `--last` and `--list` there find it.
void follow_moves(std::span<core::SessionSummary> sessions) {
  for (auto& s : sessions) {
    if (s.cwd && resume_list::directory_gone(*s.cwd)) {
      if (auto now = lives_in(s)) s.cwd = std::move(now);
    }
  }
}

// The session works where it ran: its workspace root, the project
// configuration there and the composition built on it are those of its
// recorded directory, as if it had been resumed from there. When that
// directory is gone the conversation still opens, in the directory it was
// resumed from.
Result<void> reopen(Invocation& invocation, const protocol::SessionId& id,
                    std::optional<conversation::ApprovalsPair> approvals) {
  const paths::AbsPath home = invocation.config.layout.home;
  auto log_path = core::session_path(home, id);
  if (!log_path) return std::unexpected(to_error(log_path.error()));
  auto summary = core::summarize(core::LogPath{*log_path, id});
  if (!summary) return std::unexpected(to_error(summary.error()));
  if (!approvals) approvals = conversation::approvals();
  const std::optional<std::string> dir_now = lives_in(*summary);
  const bool moved_away = summary->cwd && !dir_now;
  if (moved_away) tell_moved(invocation, id, *summary->cwd);
  if (dir_now) {
    auto moved = move_to(invocation, std::filesystem::path(*dir_now), approvals->approvals);
    if (!moved) {
      return std::unexpected(std::move(moved.error())
                                 .context(fmt::format("opening {}, where session {} ran", *dir_now, id.to_string())));
    }
  }
  if (invocation.composed && invocation.composed->subagents) {
    if (auto restored = restore_subagents(home, *log_path, *invocation.composed->subagents); !restored) {
      return restored;
    }
  } else if (auto events = core::read_log_kinds_from(*log_path, 0, {}); !events) {
    return std::unexpected(to_error(events.error()));
  }
  auto stored = core::load_session(home, id);
  if (!stored) {
    return std::unexpected(to_error(stored.error()).context(fmt::format("reading the log for session {}", id.to_string())));
  }

  note_instructions_outside(invocation);
  config::Config config = invocation.config;
  if (stored->model && !invocation.model_given) config.selection.model = *stored->model;
  if (stored->reasoning_effort && !invocation.effort_given) config.reasoning_effort = *stored->reasoning_effort;
  if (stored->approval_policy) config.approval_policy = *stored->approval_policy;
  const std::filesystem::path dir = dir_now ? std::filesystem::path(*dir_now) : invocation.working_dir;
  return interactive_session(invocation, config, dir, std::move(*approvals), &*stored);
}

std::vector<tui::session_picker::ResumeChoice> choices(const std::vector<core::SessionSummary>& sessions) {
  std::vector<tui::session_picker::ResumeChoice> out;
  out.reserve(sessions.size());
  for (const auto& s : sessions) out.push_back({s.updated_at, s.summary, s.cwd, s.id, s.turns});
  return out;
}

}  // namespace

Result<void> resume(Invocation& invocation, const ResumeArgs& args,
                    std::optional<conversation::ApprovalsPair> approvals) {
  const paths::AbsPath home = invocation.config.layout.home;
  auto all = core::list_recent(home, std::numeric_limits<std::size_t>::max());
  if (!all) return std::unexpected(to_error(all.error()));
  // `-C` may name the directory a session ran in another way (relative, with
  // a trailing "/", through a link) than the absolute path it recorded.
  resume_list::canonicalize_dirs(*all);
  follow_moves(*all);
  const std::string here = resume_list::canonical_text(invocation.working_dir);

  if (args.list) {
    const bool stored_anywhere = !all->empty();
    std::vector<core::SessionSummary> visible = std::move(*all);
    if (!args.all) std::erase_if(visible, [&](const auto& s) { return !resume_list::belongs(s, here); });
    std::string text = resume_list::table(visible, core::sessions_dir(home).str(), here);
    if (visible.empty() && stored_anywhere && !args.all) text += resume_list::kOtherDirectories;
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return {};
  }

  if (args.session) {
    auto found = core::find_session(home, *args.session);
    if (!found) return std::unexpected(to_error(found.error()));
    if (const auto* one = std::get_if<core::SessionLookup::Found>(&found->value)) {
      return reopen(invocation, one->session.id, std::move(approvals));
    }
    if (const auto* several = std::get_if<core::SessionLookup::Ambiguous>(&found->value)) {
      return std::unexpected(Error(resume_list::several_matches(*args.session, several->sessions)));
    }
    return std::unexpected(
        Error(fmt::format("no session starts with `{}`; `vesk resume --list` shows what there is", *args.session)));
  }

  if (args.last) {
    for (const auto& s : *all) {
      if (resume_list::belongs(s, here)) return reopen(invocation, s.id, std::move(approvals));
    }
    return std::unexpected(Error(fmt::format("no session to resume under {}", here)));
  }

  auto picked = tui::session_picker::pick_session(choices(*all), here, args.all);
  if (!picked) return std::unexpected(Error(picked.error().message));
  if (!*picked) return {};
  return reopen(invocation, **picked, std::move(approvals));
}

}  // namespace vesk::cli::commands
