// vesk's process entry; everything it does is in cli/entry.cpp.
#include "cli/entry.hpp"

// GnuTLS comes into the process only as a dependency of libcurl's own
// dependencies (RTMP and LDAP, protocols vesk never enables), yet by default it
// initialises itself the moment it is loaded: its crypto back-ends, random
// generator and system priorities, a megabyte of memory and milliseconds on the
// way to the first request. GnuTLS asks this hook, which the binary exports,
// before doing so; those libraries call its explicit initialisation themselves
// on the rare path that uses it.
extern "C" int _gnutls_global_init_skip() { return 1; }

int main(int argc, char** argv) { return vesk::cli::run_entry(argc, argv); }
