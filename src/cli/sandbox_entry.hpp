// The hidden sandbox launcher: what `vesk __vesk-sandbox …` runs around bwrap
// for every confined command: it holds the placeholders of the run, checks
// the mounts before the command may start, watches the protected entries and
// vesk itself, and stops the run when either changes. The process entry calls
// it before anything else (no parser, logger or threads) and exits with its
// result.
#pragma once

namespace vesk::cli {

// `argv` is the whole process argument vector: argv[1] is `__vesk-sandbox`
// and the launcher's own arguments start at argv[2]. Returns only on failure,
// after printing "vesk: sandbox launcher: <why>" on standard error, with the
// exit status 126.
int run_sandbox_launcher(int argc, char** argv);

}  // namespace vesk::cli
