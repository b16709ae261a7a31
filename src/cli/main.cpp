// vesk's process entry; everything it does is in cli/entry.cpp.
#include "cli/entry.hpp"

int main(int argc, char** argv) { return vesk::cli::run_entry(argc, argv); }
