// A stand-in for the vesk binary in tests: answers `__vesk-sandbox` exactly
// as vesk does.
#include <cstring>

#include "sandbox/launcher.hpp"

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "__vesk-sandbox") == 0) return vesk::sandbox::run_launcher(argc, argv);
  return 2;
}
