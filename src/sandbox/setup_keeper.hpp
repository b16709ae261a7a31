// The keeper of a run's set-up: while the launcher sets a run up, a fork of
// it in a session of its own keeps the run's placeholders, so that a
// launcher killed before its watcher takes over (with the run's process
// group, say) still leaves nothing behind: the keeper ends what was started
// of the sandbox and then releases them, as the watcher would have.
//
// It holds what a killed launcher would otherwise let go of: the write end of
// bwrap's block pipe (whose end of file would let the init run the command)
// and the read end of bwrap's info descriptor (where bwrap tells of an init
// the launcher may have died before passing on). The launcher tells it of
// these, and of bwrap and its init, over a socket; the end of that socket
// without the word that the set-up is over is how it learns the launcher is
// gone.
//
//   std::optional<SetupKeeper> keeper = SetupKeeper::start(holds);
//   if (keeper) keeper->hold_back(block_write, info_read);  // before bwrap starts
//   if (keeper) keeper->follow(bwrap_pidfd, init_pidfd);     // once both are known
//   keeper.reset();                                         // the watcher took over
#pragma once

#include <optional>
#include <utility>

#include "support/unique_fd.hpp"

namespace vesk::sandbox {

class Holds;

class SetupKeeper {
 public:
  // Started once the placeholders are held; none when it cannot start (the
  // run goes on, as one whose launcher is never killed).
  static std::optional<SetupKeeper> start(Holds& holds);

  SetupKeeper(SetupKeeper&&) noexcept = default;
  SetupKeeper& operator=(SetupKeeper&&) noexcept = default;
  // Its end: the launcher is done with the set-up, one way or the other
  // (the watcher took over, or the launcher releases the placeholders).
  ~SetupKeeper();

  // Before bwrap starts: the launcher's ends of bwrap's block pipe and of
  // its info descriptor. Holding the first, the keeper keeps a launcher
  // killed early from letting the init go on; from the second it learns of
  // an init the launcher died before telling of, and ends it.
  void hold_back(int block, int info) const;

  // bwrap and its init (pidfds, -1 for none), as soon as they are known.
  void follow(int bwrap, int init) const;

 private:
  explicit SetupKeeper(support::UniqueFd told) : told_(std::move(told)) {}
  void tell(char word, int first, int second) const;
  support::UniqueFd told_;
};

}  // namespace vesk::sandbox
