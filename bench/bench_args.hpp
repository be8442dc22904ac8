#pragma once
// The arguments of a bench that takes none: its usage on --help, a refusal of anything else.
#include <cstdio>
#include <string>

namespace movra::bench {

// -1 when the bench may run; else the exit status (its usage printed).
inline int no_arguments(int argc, char** argv, const char* name) {
  if (argc <= 1) return -1;
  const std::string a = argv[1];
  const bool help = argc == 2 && (a == "--help" || a == "-h");
  std::fprintf(help ? stdout : stderr, "usage: %s  (takes no arguments)\n", name);
  return help ? 0 : 2;
}

}  // namespace movra::bench
