// vesk's process entry. The command line, composition and front ends are
// wired in here as they land; until then the program only knows its version.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
    std::puts("vesk 0.1.37");
    return 0;
  }
  std::fputs("vesk: the command line is not built yet; try `vesk --version`\n", stderr);
  return 1;
}
