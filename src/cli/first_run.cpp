#include "cli/first_run.hpp"

namespace vesk::cli::first_run {

Result<Outcome> maybe_run(config::Config&, const Composed&) { return Outcome::unchanged; }

}  // namespace vesk::cli::first_run
