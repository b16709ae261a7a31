// One confined run as the launcher carries it out, from its arguments to
// its end: `vesk __vesk-sandbox --hold-dir P --hold-file Q --watch R … --
// bwrap …` (launcher.hpp parses them and tables who starts, owns and kills
// whom). It holds a placeholder at each protected path that does not exist
// yet, so bwrap has something to bind read-only there, watches the entries
// the sandbox has read-only mounts on (entry_watch.hpp) and every entry on
// the way to a mount, checks that no mount path goes through a link
// (mount_check.hpp), runs bwrap with the command held back until every mount
// is made (the mount stage's too, mount_stage.hpp), lets it go only when
// nothing watched changed meanwhile (the run is refused otherwise), ends the
// run the moment a watched entry is replaced from outside (saying why on the
// run's standard error, with what changed in the protected entries since the
// run began), and has the placeholders removed once no process of the
// sandbox is left.
//
// Two processes in sessions of their own see to the run when the launcher
// cannot: the keeper (setup_keeper.hpp) while it is set up, holding what
// would otherwise let bwrap's init go on, and the watcher (run_watcher.hpp)
// from when the command is let go, which does the watching and the removal.
// So a run killed together with its process group (a timeout, a cancelled
// turn) or with vesk, at any point, still leaves nothing behind; the
// launcher waits for the watcher, so a run that ends by itself has tidied up
// before its end is seen. The watcher also follows the process that started
// the launcher, and ends the run when it ends (the parent-death signal would
// follow the starting thread instead).
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sandbox/placeholders.hpp"

namespace vesk::sandbox {

struct HoldRequest {
  std::filesystem::path path;
  PlaceholderKind kind;
};

// The protected entries whose changes the person is shown, and which of them
// git reads as configuration beyond those named so (protected_content.hpp).
struct ShownContent {
  std::vector<std::filesystem::path> paths;
  std::vector<std::filesystem::path> git_configs;
};

// Binds left to the launcher's mount stage (mount_stage.hpp), made once
// bwrap's are: the `--bind`/`--ro-bind` words, in order.
struct LateMounts {
  std::vector<std::string> words;
};

// `program` is bwrap and its arguments; `watches` the entries it mounts on,
// of which `shown` are protected entries whose changes the person is shown
// when a change to a watched entry ends the run, or comes as it ends, or
// (with a second name) is written through another name
// (protected_content.hpp); what the run's watcher tells goes to `report`
// (standard error, or a descriptor of its own that bwrap is not given).
// Never returns on success: the process ends as bwrap ended (killed, when
// the watcher stopped it). Otherwise the failure's text.
std::string run_holding(const std::vector<HoldRequest>& requests, std::vector<std::filesystem::path> watches,
                        const ShownContent& shown, int report, std::span<char* const> program,
                        std::optional<LateMounts> late = std::nullopt);

}  // namespace vesk::sandbox
