// vesk's process entry. The command line, composition and front ends are
// wired in here as they land; until then the program only knows its version.
#include <cstdio>
#include <cstring>

#include "support/process.hpp"

int main(int argc, char** argv) {
  // A peer that goes away must show up as a write error, not end the program.
  vesk::support::ignore_sigpipe();
  if (argc == 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
    std::puts("vesk 0.1.37");
    return 0;
  }
  std::fputs("vesk: the command line is not built yet; try `vesk --version`\n", stderr);
  return 1;
}
