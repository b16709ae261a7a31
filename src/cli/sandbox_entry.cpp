#include "cli/sandbox_entry.hpp"

#include <cstdio>

namespace vesk::cli {

int run_sandbox_launcher(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::fputs("vesk: sandbox launcher: the sandbox launcher is not built yet\n", stderr);
  return 126;
}

}  // namespace vesk::cli
